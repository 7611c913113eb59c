// The update server's HTTP and HTTPS client: one plain and one TLS session, an optional HTTP
// proxy, one request at a time. Every failure is logged and answered with the empty text.
#pragma once

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/SharedPtr.h>
#include <Poco/URI.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

class ZVClientSession {
public:
    ZVClientSession();
    virtual ~ZVClientSession();

    ZVClientSession(const ZVClientSession&) = delete;
    ZVClientSession& operator=(const ZVClientSession&) = delete;

    void initSslSession();

    // Points the session that fits the address's scheme at its host; opens no connection.
    void connectToHost(const Poco::URI& uri, int seconds);
    // The most an answer may hold unless the caller gives a limit of its own (more or less):
    // server input is held whole.
    static constexpr std::uint64_t kMaxAnswerSize = 1 << 20;

    // GET without a body, POST of a protocol-buffer body otherwise. Returns the answer body, or
    // the empty text on any failure, an answer longer than maxAnswerSize included. An address
    // that is not a URI raises Poco::SyntaxException.
    std::string requestQuery(const std::string& address, const std::string& token,
                             const std::string& body, std::uint64_t maxAnswerSize = kMaxAnswerSize);

    // As requestQuery (a GET), but the body of a 200 answer goes to sink as it arrives instead of
    // into memory. True when an accepted, not empty answer came whole; the sink may hold part of
    // an answer that failed.
    bool requestInto(const std::string& address, const std::string& token, std::ostream& sink,
                     std::uint64_t maxAnswerSize);

    void set_proxyhost(const std::string& host) { _proxyHost = host; }
    void set_proxyport(int port) { _proxyPort = static_cast<std::uint16_t>(port); }
    void set_proxyusername(const std::string& userName) { _proxyUserName = userName; }
    void set_proxypassword(const std::string& password) { _proxyPassword = password; }

    std::string host() const { return _host; }

private:
    std::string query(const std::string& address, const std::string& token, const std::string& body,
                      std::uint64_t maxAnswerSize, std::ostream* sink, bool& delivered);
    Poco::Net::HTTPClientSession& sessionFor(const Poco::URI& uri, bool* secure = nullptr);

    // Entry 0: plain HTTP; entry 1: HTTPS.
    std::vector<Poco::SharedPtr<Poco::Net::HTTPClientSession>> _sessions;
    std::string _host;
    std::string _proxyHost;
    std::string _proxyUserName;
    std::string _proxyPassword;
    std::uint16_t _proxyPort = 80;
};
