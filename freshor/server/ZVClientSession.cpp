#include "ZVClientSession.h"

#include <Poco/Buffer.h>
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
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <exception>
#include <istream>
#include <limits>
#include <ostream>
#include <streambuf>
#include <vector>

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

// One answer read from the connection itself: its header by POCO's parser, its body in the
// framing the header names, since POCO's own body streams take a connection that ends early, or
// a TLS error, for the end of the body. Every 8 KiB block must arrive within the time-out: a
// server that sends a byte now and then, each within the time-out of one receive, would hold the
// run for ever. Waits happen only in our polls, bounded by the block's time left, so every
// receive comes back to the deadline. POCO's TLS receive polls by itself (its inner socket stays
// blocking whatever we set) for the socket's receive time-out, again for each piece of a record
// until the record is whole; with that time-out at zero it never waits, and a record not yet
// whole is a time-out exception that only means "nothing more yet". (A timer that shuts the
// socket down would bound it too, but needs a signal handler for the whole process.)
class AnswerReader : public std::streambuf {
public:
    AnswerReader(Poco::Net::HTTPClientSession& session, std::uint64_t limit, std::ostream* sink)
        : _socket(session.socket()),
          _secure(dynamic_cast<Poco::Net::SecureStreamSocketImpl*>(_socket.impl()) != nullptr),
          _timeout(session.getTimeout()),
          _limit(limit),
          _sink(sink),
          _buffer(kReadBlockSize) {
        // Whatever the session has read ahead comes first.
        Poco::Buffer<char> buffered(0);
        session.drainBuffer(buffered);
        if (buffered.size() > _buffer.size()) {
            _buffer.resize(buffered.size());
        }
        std::copy(buffered.begin(), buffered.end(), _buffer.begin());
        setg(_buffer.data(), _buffer.data(), _buffer.data() + buffered.size());
        _socket.setBlocking(false);
        _socket.setReceiveTimeout(0);
    }
    ~AnswerReader() override {
        // The time-out first: a socket left non-blocking fails fast, one left blocking without a
        // time-out would wait for ever.
        try {
            _socket.setReceiveTimeout(_timeout);
            _socket.setBlocking(true);
        } catch (...) {
        }
    }
    AnswerReader(const AnswerReader&) = delete;
    AnswerReader& operator=(const AnswerReader&) = delete;

    // Reads the header into response and returns the body, or, for a 200 answer with a sink,
    // writes the body to the sink as it arrives and returns the empty text.
    std::string read(Poco::Net::HTTPResponse& response) {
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
        if (response.getChunkedTransferEncoding()) {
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

    // Bytes in the buffer, receiving more when it is empty; false at the connection's end.
    bool fill() {
        if (gptr() < egptr()) {
            return true;
        }
        for (;;) {
            const Poco::Timespan left = _timeout - Poco::Timespan(_blockStart.elapsed());
            if (left <= 0) {
                throw Poco::TimeoutException("the answer arrives too slowly");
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
                setg(_buffer.data(), _buffer.data(), _buffer.data() + received);
                _blockReceived += static_cast<std::size_t>(received);
                if (_blockReceived >= kReadBlockSize) {
                    _blockReceived = 0;
                    _blockStart.update();
                }
                return received > 0;
            }
            // Nothing there yet; TLS may have to send before it can go on.
            const int mode = received == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE
                                 ? Poco::Net::Socket::SELECT_WRITE
                                 : Poco::Net::Socket::SELECT_READ;
            if (!_socket.poll(left, mode)) {
                throw Poco::TimeoutException("the answer arrives too slowly");
            }
        }
    }

    Poco::Net::StreamSocket _socket;
    const bool _secure;
    const Poco::Timespan _timeout;
    std::uint64_t _limit;
    std::ostream* _sink;
    std::vector<char> _buffer;
    Poco::Timestamp _blockStart;
    std::size_t _blockReceived = 0;
    std::uint64_t _bodySize = 0;
};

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
        }
        // A GET's header too may wait in the request stream.
        out.flush();

        Poco::Net::HTTPResponse response;
        AnswerReader reader(session, maxAnswerSize, sink);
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
