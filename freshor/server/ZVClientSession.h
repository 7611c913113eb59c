// The update server's HTTP and HTTPS client: one plain and one TLS session, an optional HTTP
// proxy, one request at a time. Every failure is logged and answered with the empty text.
#pragma once

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/SharedPtr.h>
#include <Poco/URI.h>

#include <cstddef>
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
    // The most an answer's header may hold, interim answers included, however its lines look.
    static constexpr std::size_t kMaxHeaderSize = 64 << 10;
    // An answer up to this size arrives whole within the time-out; a longer one (a list, a
    // download) gets one second more for every kFloorBytesPerSecond past it, so it fails when it
    // moves slower than that.
    static constexpr std::uint64_t kSmallAnswerSize = 1 << 20;
    static constexpr std::uint64_t kFloorBytesPerSecond = 32 << 10;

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
    void pointAt(Poco::Net::HTTPClientSession& session, const Poco::URI& uri, int seconds);

    // Entry 0: plain HTTP; entry 1: HTTPS.
    std::vector<Poco::SharedPtr<Poco::Net::HTTPClientSession>> _sessions;
    std::string _host;
    int _seconds = 60;  // of the last connectToHost
    std::string _proxyHost;
    std::string _proxyUserName;
    std::string _proxyPassword;
    std::uint16_t _proxyPort = 80;
};
