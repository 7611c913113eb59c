#include "ZVClientSession.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/InvalidCertificateHandler.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/PrivateKeyPassphraseHandler.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <exception>
#include <istream>
#include <ostream>

#include "Log.h"
#include "UpCommon.pb.h"

namespace {
const char* const kUserAgent = "ZANVO Agent/1.0";
const char* const kAccept = "application/x-protobuf, */*";
const char* const kProtobufType = "application/x-protobuf";
const char* const kOctetStreamType = "application/octet-stream";
const char* const kJsonType = "application/json";
const char* const kTokenHeader = "X-App-Token";

const char* const kCipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";
constexpr int kVerificationDepth = 9;
constexpr std::streamsize kReadBlockSize = 8192;

const char* okOrEmpty(const std::string& body) {
    return body.empty() ? "Empty" : "OK";
}

// A request sent with a token accepts only the update server's own answer types.
// Reads the whole body in blocks. Every block must arrive within the time-out: a server that
// sends a byte now and then, each within the time-out of one receive, would hold the run for ever.
std::string readBody(std::istream& in, const Poco::Timespan& timeout) {
    std::string body;
    char block[kReadBlockSize];
    std::streamsize filled = 0;
    Poco::Timestamp blockStart;
    // peek waits for more data (one receive) when nothing is buffered.
    while (in.peek() != std::char_traits<char>::eof()) {
        filled += in.readsome(block + filled, kReadBlockSize - filled);
        if (filled == kReadBlockSize) {
            body.append(block, static_cast<std::size_t>(filled));
            filled = 0;
            blockStart.update();
        } else if (blockStart.isElapsed(timeout.totalMicroseconds())) {
            throw Poco::TimeoutException("the answer arrives too slowly");
        }
    }
    body.append(block, static_cast<std::size_t>(filled));
    return body;
}

bool acceptedContentType(const std::string& token, const std::string& contentType) {
    return token.empty() || contentType == kProtobufType || contentType == kOctetStreamType ||
           contentType.find(kJsonType) != std::string::npos;
}
}  // namespace

ZVClientSession::ZVClientSession() {
    Poco::Net::initializeSSL();
    // The server's chain must lead to one of the system's trusted authorities and name the
    // host connected to; strict mode also checks the name of a host on a loopback address.
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "",
                                                             "", Poco::Net::Context::VERIFY_STRICT,
                                                             kVerificationDepth, true, kCipherList);
    Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> reject =
        new Poco::Net::RejectCertificateHandler(false);
    Poco::Net::SSLManager::instance().initializeClient(nullptr, reject, context);
    _sessions.emplace_back(new Poco::Net::HTTPClientSession());
    _sessions.emplace_back();
    initSslSession();
}

ZVClientSession::~ZVClientSession() {
    if (!_sessions.at(1).isNull()) {
        Poco::Net::uninitializeSSL();
    }
}

void ZVClientSession::initSslSession() {
    Poco::SharedPtr<Poco::Net::HTTPClientSession>& secure = _sessions.at(1);
    if (secure.isNull()) {
        secure = new Poco::Net::HTTPSClientSession();
    }
}

Poco::Net::HTTPClientSession& ZVClientSession::sessionFor(const Poco::URI& uri, bool* secure) {
    const bool plain = uri.getScheme() == "http";
    if (secure != nullptr) {
        *secure = !plain;
    }
    return *_sessions[plain ? 0 : 1];
}

void ZVClientSession::connectToHost(const Poco::URI& uri, int seconds) {
    bool secure = false;
    Poco::Net::HTTPClientSession& session = sessionFor(uri, &secure);
    session.reset();
    session.setTimeout(Poco::Timespan(seconds, 0));
    _host = uri.getHost();
    session.setHost(_host);
    if (secure) {
        // The TLS socket keeps the name of its first host for the certificate check and the
        // server name indication; a new host must be checked against its own name.
        Poco::Net::SecureStreamSocket socket(session.socket());
        socket.setPeerHostName(_host);
    }
    session.setPort(uri.getPort());
    if (!_proxyHost.empty()) {
        session.setProxyHost(_proxyHost);
        session.setProxyPort(_proxyPort);
        session.setProxyCredentials(_proxyUserName, _proxyPassword);
    }
}

std::string ZVClientSession::requestQuery(const std::string& address, const std::string& token,
                                          const std::string& body) {
    const Poco::URI uri(address);
    bool secure = false;
    Poco::Net::HTTPClientSession& session = sessionFor(uri, &secure);
    ZV_LOG_TRACE(9) << "ZVClientSession::requestQuery() HTTP[" << (secure ? "S" : " ")
                    << "] query: " << address;
    try {
        Poco::Net::HTTPRequest request(
            body.empty() ? Poco::Net::HTTPRequest::HTTP_GET : Poco::Net::HTTPRequest::HTTP_POST,
            address);
        request.set("User-Agent", kUserAgent);
        if (!body.empty()) {
            request.setContentType(kProtobufType);
        }
        request.set("Accept", kAccept);
        if (!token.empty()) {
            request.set(kTokenHeader, token);
        }
        if (!body.empty()) {
            request.setContentLength(static_cast<std::streamsize>(body.size()));
        }

        std::ostream& out = session.sendRequest(request);
        if (!body.empty()) {
            out.write(body.data(), static_cast<std::streamsize>(body.size()));
            out.flush();
        }

        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        std::string answer = readBody(in, session.getTimeout());
        // A connection that ends early shows only as the end of the body.
        if (response.hasContentLength() &&
            static_cast<Poco::Int64>(answer.size()) < response.getContentLength64()) {
            throw Poco::Net::MessageException("the answer ended before its announced length");
        }

        ZV_LOG_TRACE(9) << "ZVClientSession::requestQuery() incoming data: " << okOrEmpty(answer)
                        << "\n";
        const int status = static_cast<int>(response.getStatus());
        ZV_LOG_TRACE(9) << "ZVClientSession::requestQuery() state " << status;

        const std::string contentType = response.getContentType();
        if (status == Poco::Net::HTTPResponse::HTTP_OK) {
            if (acceptedContentType(token, contentType)) {
                return answer;
            }
            ZV_LOG_ERRORLEVEL << "ZVClientSession::requestQuery() Content type: " << contentType;
            return "";
        }
        ZV_LOG_ERRORLEVEL << "HTTP state [" << status << "] : [" << okOrEmpty(answer) << "]";
        if (contentType == kProtobufType) {
            Zanvo::AntiVirus::UpdateServer::Service::Protobuf::ErrorResult error;
            if (error.ParseFromString(answer)) {
                ZV_LOG_ERRORLEVEL << "Result error [" << error.error() << "]:" << error.message();
            }
        }
        return "";
    } catch (const std::exception& e) {
        // POCO's own exceptions carry their text apart from what().
        const auto* poco = dynamic_cast<const Poco::Exception*>(&e);
        ZV_LOG_ERRORLEVEL
            << "ZVClientSession::requestQuery() Exception while requestQuery with exception "
            << (poco != nullptr ? poco->displayText() : std::string(e.what()));
    } catch (...) {
    }
    session.reset();
    return "";
}
