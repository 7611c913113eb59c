#include "ZVClientSession.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/InvalidCertificateHandler.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/PrivateKeyPassphraseHandler.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <exception>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <vector>

#include <sys/socket.h>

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
constexpr std::size_t kReadBlockSize = 8192;
// Interim answers (100 Continue) skipped before the answer: none is due to an HTTP/1.0 request,
// so a few pass; more, each well within the time-out, could hold the run for ever.
constexpr int kMaxInterimAnswers = 8;

const char* okOrEmpty(const std::string& body) {
    return body.empty() ? "Empty" : "OK";
}

// One step of a request (connecting, the proxy's tunnel, the TLS handshake, sending, receiving)
// ends at one point in time, however the bytes come: a peer that sends a byte now and then, each
// within a time-out of its own, would hold the run for ever.
class Deadline {
public:
    explicit Deadline(Poco::Timespan budget) : _budget(budget) {}
    void extend(Poco::Timespan more) { _budget += more; }
    Poco::Timespan left() const { return _budget - Poco::Timespan(_start.elapsed()); }

private:
    Poco::Timestamp _start;
    Poco::Timespan _budget;
};

// Waits, within the deadline, until the socket can go on in the direction asked for.
void waitFor(Poco::Net::StreamSocket& socket, int mode, const Deadline& deadline,
             const char* what) {
    const Poco::Timespan left = deadline.left();
    if (left <= 0 || !socket.poll(left, mode)) {
        throw Poco::TimeoutException(what);
    }
}

// The direction a non-blocking TLS or TCP call that did not go on waits for.
int waitMode(int result, int otherwise) {
    if (result == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ) {
        return Poco::Net::Socket::SELECT_READ;
    }
    if (result == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE) {
        return Poco::Net::Socket::SELECT_WRITE;
    }
    return otherwise;
}

// Every byte out within the deadline, over a socket that never blocks.
void sendAll(Poco::Net::StreamSocket& socket, const std::string& bytes, const Deadline& deadline) {
    const char* const what = "the request goes out too slowly";
    for (std::size_t sent = 0; sent < bytes.size();) {
        if (deadline.left() <= 0) {
            throw Poco::TimeoutException(what);
        }
        int result = 0;
        try {
            result = socket.sendBytes(
                bytes.data() + sent,
                static_cast<int>(std::min<std::size_t>(bytes.size() - sent, kReadBlockSize * 8)),
                MSG_NOSIGNAL);
        } catch (const Poco::TimeoutException&) {
            result = -1;
        }
        if (result > 0) {
            sent += static_cast<std::size_t>(result);
            continue;
        }
        waitFor(socket, waitMode(result, Poco::Net::Socket::SELECT_WRITE), deadline, what);
    }
}

// One answer read from the connection itself: its header by POCO's parser, at most
// kMaxHeaderSize bytes of it however its lines look (interim answers included), its body in the
// framing the header names, since POCO's own body streams take a connection that ends early, or
// a TLS error, for the end of the body. The whole answer has one deadline, the time-out, which
// only an answer past kSmallAnswerSize extends, by one second for every kFloorBytesPerSecond
// past it; and no wait for more is longer than the time-out. Waits happen only in our polls:
// the socket never blocks, so every receive comes back at once, over TLS also with a record not
// yet whole.
class AnswerReader : public std::streambuf {
public:
    AnswerReader(Poco::Net::StreamSocket& socket, Poco::Timespan timeout, std::uint64_t limit,
                 std::ostream* sink = nullptr)
        : _socket(socket),
          _secure(dynamic_cast<Poco::Net::SecureStreamSocketImpl*>(_socket.impl()) != nullptr),
          _timeout(timeout),
          _limit(limit),
          _sink(sink),
          _buffer(kReadBlockSize),
          _deadline(timeout) {
        setg(_buffer.data(), _buffer.data(), _buffer.data());
        _end = _buffer.data();
    }
    AnswerReader(const AnswerReader&) = delete;
    AnswerReader& operator=(const AnswerReader&) = delete;

    // Reads the header, after the interim answers, into response.
    void readHeader(Poco::Net::HTTPResponse& response) {
        std::istream header(this);
        header.exceptions(std::ios::badbit);
        for (int interims = 0;; ++interims) {
            response.clear();
            response.read(header);
            if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_CONTINUE) {
                break;
            }
            if (interims == kMaxInterimAnswers) {
                throw Poco::Net::MessageException("interim answers without end");
            }
        }
        _inHeader = false;
    }
    // Whether bytes past the header have come.
    bool pastHeader() const { return gptr() < _end; }

    // Reads the header into response and returns the body, or, for a 200 answer with a sink,
    // writes the body to the sink as it arrives and returns the empty text.
    std::string read(Poco::Net::HTTPResponse& response) {
        readHeader(response);
        std::string body;
        const int status = static_cast<int>(response.getStatus());
        if (status != Poco::Net::HTTPResponse::HTTP_OK && _sink != nullptr) {
            // Only a success goes to the sink; what else comes is held, and no larger than usual.
            _sink = nullptr;
            _limit = std::min<std::uint64_t>(_limit, ZVClientSession::kMaxAnswerSize);
        }
        if (status < 200 || status == Poco::Net::HTTPResponse::HTTP_NO_CONTENT ||
            status == Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED) {
            return body;
        }
        if (chunked(response)) {
            readChunks(body);
        } else if (response.hasContentLength()) {
            const Poco::Int64 length = response.getContentLength64();
            if (length < 0 || static_cast<std::uint64_t>(length) > _limit) {
                throw Poco::Net::MessageException("the answer announces " + std::to_string(length) +
                                                  " bytes, more than " + allowed());
            }
            if (_sink == nullptr) {
                body.reserve(static_cast<std::size_t>(length));
            }
            if (take(body, static_cast<std::size_t>(length)) < static_cast<std::size_t>(length)) {
                throw Poco::Net::MessageException("the answer ended before its announced length");
            }
        } else {
            // Over TLS a close without close_notify fails the receive; over plain HTTP a
            // connection that ends early cannot be told from the end of the body.
            take(body, std::numeric_limits<std::size_t>::max());
        }
        return body;
    }

    // The body's bytes so far, wherever they went.
    std::uint64_t bodySize() const { return _bodySize; }

protected:
    int_type underflow() override {
        return fill() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
    }

private:
    // Whether the body is chunked: chunked must be the last transfer coding, and no other one
    // but identity (none at all) may come before it, since this client decodes no other.
    static bool chunked(const Poco::Net::HTTPResponse& response) {
        std::vector<std::string> codings;
        for (const auto& [name, value] : response) {
            if (Poco::icompare(name, Poco::Net::HTTPMessage::TRANSFER_ENCODING) != 0) {
                continue;
            }
            const Poco::StringTokenizer named(
                value, ",",
                Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
            for (const std::string& coding : named) {
                if (Poco::icompare(coding, Poco::Net::HTTPMessage::IDENTITY_TRANSFER_ENCODING) !=
                    0) {
                    codings.push_back(coding);
                }
            }
        }
        if (codings.empty()) {
            return false;
        }
        if (codings.size() > 1 ||
            Poco::icompare(codings.back(), Poco::Net::HTTPMessage::CHUNKED_TRANSFER_ENCODING) !=
                0) {
            throw Poco::Net::MessageException("a transfer coding this client does not decode: " +
                                              codings.front());
        }
        return true;
    }

    void readChunks(std::string& body) {
        for (;;) {
            const std::string line = readLine();
            const std::string digits = line.substr(0, line.find_first_of("; \t"));
            Poco::UInt64 size = 0;
            if (digits.empty() || !Poco::NumberParser::tryParseHex64(digits, size)) {
                throw Poco::Net::MessageException("a chunk without a valid size");
            }
            if (size == 0) {
                break;
            }
            if (size > _limit - _bodySize) {
                throw Poco::Net::MessageException("the answer is longer than " + allowed());
            }
            if (take(body, static_cast<std::size_t>(size)) < size || !readLine().empty()) {
                throw Poco::Net::MessageException("a chunk that does not match its size");
            }
        }
        // The trailer, up to its empty line.
        std::size_t trailer = 0;
        for (std::string line = readLine(); !line.empty(); line = readLine()) {
            trailer += line.size();
            if (trailer > kReadBlockSize) {
                throw Poco::Net::MessageException("a trailer without end");
            }
        }
    }

    std::string allowed() const { return "the " + std::to_string(_limit) + " bytes allowed"; }

    // Appends up to n bytes, fewer only at the connection's end; more than the limit fails.
    std::size_t take(std::string& body, std::size_t n) {
        std::size_t taken = 0;
        while (taken < n && fill()) {
            const std::size_t size =
                std::min(n - taken, static_cast<std::size_t>(egptr() - gptr()));
            if (size > _limit - _bodySize) {
                throw Poco::Net::MessageException("the answer is longer than " + allowed());
            }
            if (_sink == nullptr) {
                body.append(gptr(), size);
            } else if (!_sink->write(gptr(), static_cast<std::streamsize>(size))) {
                throw Poco::WriteFileException("the answer cannot be stored");
            }
            _bodySize += size;
            gbump(static_cast<int>(size));
            taken += size;
        }
        return taken;
    }

    // One line of the chunked framing, without its line end; the connection's end fails.
    std::string readLine() {
        std::string line;
        for (;;) {
            if (!fill()) {
                throw Poco::Net::MessageException("the answer ended before its last chunk");
            }
            const char c = *gptr();
            gbump(1);
            if (c == '\n') {
                break;
            }
            line.push_back(c);
            if (line.size() > kReadBlockSize) {
                throw Poco::Net::MessageException("a chunk line without end");
            }
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        return line;
    }

    // Bytes to read, receiving more when none are left; false at the connection's end. While
    // the header is read, no more than its limit is ever handed out.
    bool fill() {
        if (gptr() < egptr()) {
            return true;
        }
        if (egptr() == _end && !receive()) {
            return false;
        }
        std::size_t size = static_cast<std::size_t>(_end - egptr());
        if (_inHeader) {
            if (_headerLeft == 0) {
                throw Poco::Net::MessageException("an answer header longer than " +
                                                  std::to_string(ZVClientSession::kMaxHeaderSize) +
                                                  " bytes");
            }
            size = std::min(size, _headerLeft);
            _headerLeft -= size;
        }
        setg(eback(), gptr(), gptr() + size);
        return true;
    }

    // Receives into the empty buffer; false at the connection's end.
    bool receive() {
        const char* const what = "the answer arrives too slowly";
        for (;;) {
            const Poco::Timespan left = _deadline.left();
            if (left <= 0) {
                throw Poco::TimeoutException(what);
            }
            int received = 0;
            try {
                received = _socket.receiveBytes(_buffer.data(), static_cast<int>(_buffer.size()));
            } catch (const Poco::TimeoutException&) {
                // Over plain TCP a time-out is the connection's failure.
                if (!_secure) {
                    throw;
                }
                received = Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ;
            }
            if (received >= 0) {
                setg(_buffer.data(), _buffer.data(), _buffer.data());
                _end = _buffer.data() + received;
                credit(static_cast<std::uint64_t>(received));
                return received > 0;
            }
            // Nothing there yet; TLS may have to send before it can go on.
            if (!_socket.poll(std::min(left, _timeout),
                              waitMode(received, Poco::Net::Socket::SELECT_READ))) {
                throw Poco::TimeoutException(what);
            }
        }
    }

    // Past the small answer's size, every byte earns the time it takes at the floor rate.
    void credit(std::uint64_t received) {
        const std::uint64_t before = _received;
        _received += received;
        const std::uint64_t small = ZVClientSession::kSmallAnswerSize;
        if (_received <= small) {
            return;
        }
        const std::uint64_t past = _received - std::max(before, small);
        _deadline.extend(Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(
            past * Poco::Timespan::SECONDS / ZVClientSession::kFloorBytesPerSecond)));
    }

    Poco::Net::StreamSocket _socket;
    const bool _secure;
    const Poco::Timespan _timeout;
    std::uint64_t _limit;
    std::ostream* _sink;
    std::vector<char> _buffer;
    char* _end = nullptr;  // of the bytes received, some of which a header may not hand out yet
    Deadline _deadline;
    std::uint64_t _received = 0;
    std::uint64_t _bodySize = 0;
    bool _inHeader = true;
    std::size_t _headerLeft = ZVClientSession::kMaxHeaderSize;
};

// The TLS handshake over a socket that never blocks, within the deadline; then the certificate
// must name the host.
void handshake(Poco::Net::SecureStreamSocket& socket, const Deadline& deadline) {
    for (;;) {
        int result = 0;
        try {
            result = socket.completeHandshake();
        } catch (const Poco::TimeoutException&) {
            result = Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ;
        }
        if (result > 0) {
            break;
        }
        if (result == 0) {
            throw Poco::Net::SSLConnectionUnexpectedlyClosedException();
        }
        waitFor(socket, waitMode(result, Poco::Net::Socket::SELECT_READ), deadline,
                "the TLS handshake takes too long");
    }
    socket.verifyPeerCertificate();
}

// Asks the proxy for a tunnel to host and port: the request and the proxy's answer within one
// deadline, the answer through the same bounded reader as the server's.
void tunnel(Poco::Net::StreamSocket& socket, const Poco::Net::HTTPClientSession& session,
            Poco::Timespan timeout) {
    const std::string target = session.getHost() + ":" + std::to_string(session.getPort());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_CONNECT, target,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("Proxy-Connection", "keep-alive");
    request.setHost(session.getHost(), session.getPort());
    if (!session.getProxyUsername().empty()) {
        Poco::Net::HTTPBasicCredentials(session.getProxyUsername(), session.getProxyPassword())
            .proxyAuthenticate(request);
    }
    std::ostringstream header;
    request.write(header);
    const Deadline exchange(timeout);
    sendAll(socket, header.str(), exchange);
    Poco::Net::HTTPResponse answer;
    AnswerReader reader(socket, exchange.left(), 0);
    reader.readHeader(answer);
    if (answer.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
        throw Poco::Net::HTTPException("Cannot establish proxy connection", answer.getReason());
    }
    // The server speaks first only after our handshake.
    if (reader.pastHeader()) {
        throw Poco::Net::MessageException("the proxy sent more than its answer");
    }
}

// A fresh connection for one request, to the session's host or through its proxy; it never
// blocks. Connecting, the tunnel and the handshake each have their own deadline.
Poco::Net::StreamSocket openConnection(const Poco::Net::HTTPClientSession& session, bool secure) {
    const Poco::Timespan timeout = session.getTimeout();
    if (session.getHost().empty()) {
        throw Poco::Net::HostNotFoundException("no host to connect to");
    }
    const bool proxy = !session.getProxyHost().empty();
    Poco::Net::StreamSocket socket;
    socket.connect(proxy ? Poco::Net::SocketAddress(session.getProxyHost(), session.getProxyPort())
                         : Poco::Net::SocketAddress(session.getHost(), session.getPort()),
                   timeout);
    // Before the TLS layer takes it: on a blocking socket it would shake hands at once, with a
    // wait of its own for every piece.
    socket.setBlocking(false);
    if (!secure) {
        return socket;
    }
    if (proxy) {
        tunnel(socket, session, timeout);
    }
    Poco::Net::SecureStreamSocket tls = Poco::Net::SecureStreamSocket::attach(
        socket, session.getHost(), Poco::Net::SSLManager::instance().defaultClientContext());
    handshake(tls, Deadline(timeout));
    return Poco::Net::StreamSocket(tls);
}

// A request sent with a token accepts only the update server's own answer types.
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

void ZVClientSession::pointAt(Poco::Net::HTTPClientSession& session, const Poco::URI& uri,
                              int seconds) {
    session.reset();
    session.setTimeout(Poco::Timespan(seconds, 0));
    session.setHost(uri.getHost());
    session.setPort(uri.getPort());
    if (!_proxyHost.empty()) {
        session.setProxyHost(_proxyHost);
        session.setProxyPort(_proxyPort);
        session.setProxyCredentials(_proxyUserName, _proxyPassword);
    }
}

void ZVClientSession::connectToHost(const Poco::URI& uri, int seconds) {
    _host = uri.getHost();
    _seconds = seconds;
    pointAt(sessionFor(uri), uri, seconds);
}

std::string ZVClientSession::requestQuery(const std::string& address, const std::string& token,
                                          const std::string& body, std::uint64_t maxAnswerSize) {
    bool delivered = false;
    return query(address, token, body, maxAnswerSize, nullptr, delivered);
}

bool ZVClientSession::requestInto(const std::string& address, const std::string& token,
                                  std::ostream& sink, std::uint64_t maxAnswerSize) {
    bool delivered = false;
    query(address, token, "", maxAnswerSize, &sink, delivered);
    return delivered;
}

std::string ZVClientSession::query(const std::string& address, const std::string& token,
                                   const std::string& body, std::uint64_t maxAnswerSize,
                                   std::ostream* sink, bool& delivered) {
    const Poco::URI uri(address);
    bool secure = false;
    Poco::Net::HTTPClientSession& session = sessionFor(uri, &secure);
    ZV_LOG_TRACE(9) << "ZVClientSession::requestQuery() HTTP[" << (secure ? "S" : " ")
                    << "] query: " << address;
    try {
        // An address of the other scheme than the host connected to (a plain list address
        // after the probe over TLS) goes to its own host, with the same time-out.
        if (session.getHost().empty() && !uri.getHost().empty()) {
            pointAt(session, uri, _seconds);
        }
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
        // One request per connection.
        request.setKeepAlive(false);
        request.setHost(session.getHost(), session.getPort());
        // Through a tunnel the proxy's credentials went with the tunnel's request.
        if (!secure && !session.getProxyHost().empty() && !session.getProxyUsername().empty()) {
            Poco::Net::HTTPBasicCredentials(session.getProxyUsername(), session.getProxyPassword())
                .proxyAuthenticate(request);
        }

        Poco::Net::StreamSocket connection = openConnection(session, secure);
        std::ostringstream header;
        request.write(header);
        sendAll(connection, header.str() + body, Deadline(session.getTimeout()));

        Poco::Net::HTTPResponse response;
        AnswerReader reader(connection, session.getTimeout(), maxAnswerSize, sink);
        std::string answer = reader.read(response);
        const bool hasBody = reader.bodySize() > 0;

        ZV_LOG_TRACE(9) << "ZVClientSession::requestQuery() incoming data: "
                        << (hasBody ? "OK" : "Empty") << "\n";
        const int status = static_cast<int>(response.getStatus());
        ZV_LOG_TRACE(9) << "ZVClientSession::requestQuery() state " << status;

        const std::string contentType = response.getContentType();
        if (status == Poco::Net::HTTPResponse::HTTP_OK) {
            if (acceptedContentType(token, contentType)) {
                delivered = hasBody;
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
