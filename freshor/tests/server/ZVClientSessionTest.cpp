// Runs inside the sandbox against the real test update server (and a real tinyproxy), with the
// names of session-hosts. Listeners: 127.0.0.2 with a valid certificate (HTTPS on 443, plain
// HTTP on 80), 127.0.0.3 with a certificate of an untrusted authority, 127.0.0.4 with a
// certificate for another host name; nothing listens on 127.0.0.5.
#include "ZVClientSession.h"

#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Pipe.h>
#include <Poco/Process.h>
#include <Poco/String.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>
#include <easylogging++.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Base64Text.h"
#include "UpCommon.pb.h"
#include "UpdateServerProcess.h"
#include "UpdateServerUri.h"

using UpdateServerTest::RecordedRequest;
using UpdateServerTest::TestCertificates;
using UpdateServerTest::UpdateServerProcess;
using Zanvo::AntiVirus::UpdateServer::Service::UpdateServerUri;
namespace pb = Zanvo::AntiVirus::UpdateServer::Service::Protobuf;

namespace {

const std::string kHost = "n127-0-0-2.update.zanvo.test";
const std::string kUntrustedHost = "n127-0-0-3.update.zanvo.test";
const std::string kWrongNameHost = "n127-0-0-4.update.zanvo.test";
// The name that 127.0.0.4's certificate is valid for.
const std::string kOtherNameHost = "wrong-host.zanvo.test";
const std::string kSilentHost = "n127-0-0-5.update.zanvo.test";
// The most an answer may hold when the caller allows nothing else.
const std::uint64_t kLimit = ZVClientSession::kMaxAnswerSize;
const std::string kExceptionLine =
    "ZVClientSession::requestQuery() Exception while requestQuery with exception ";

std::string https(const std::string& host, const std::string& path = "") {
    return "https://" + host + path;
}

std::string errorResultBytes(int code, const std::string& text) {
    pb::ErrorResult error;
    error.set_error(code);
    error.set_message(text);
    std::string bytes;
    error.SerializeToString(&bytes);
    return bytes;
}

// Content types a 200 answer may carry, for the acceptance table.
struct TypeCase {
    const char* contentType;  // nullptr: no Content-Type header
    bool acceptedWithToken;
};
const TypeCase kTypeCases[] = {
    {"application/x-protobuf", true},
    {"application/octet-stream", true},
    {"application/json", true},
    {"application/json; charset=utf-8", true},
    {"text/plain, application/json", true},
    {"application/x-protobuf; charset=binary", false},
    {"application/octet-stream; name=x", false},
    {"Application/X-Protobuf", false},
    {"text/xml", false},
    {"application/xml", false},
    {nullptr, false},
};

// Error answers, for the error-log table.
struct ErrorCase {
    const char* path;
    int status;
    const char* contentType;
    std::string body;
    std::vector<std::string> lines;  // the error lines after the "HTTP state" line
};
const std::vector<ErrorCase>& errorCases() {
    static const std::vector<ErrorCase> cases = {
        {"/error/result",
         404,
         "application/x-protobuf",
         errorResultBytes(5706, "no such user"),
         {"HTTP state [404] : [OK]", "Result error [5706]:no such user"}},
        {"/error/negative",
         403,
         "application/x-protobuf",
         errorResultBytes(-1, ""),
         {"HTTP state [403] : [OK]", "Result error [-1]:"}},
        {"/error/garbage",
         404,
         "application/x-protobuf",
         "\xff\xff\xff",
         {"HTTP state [404] : [OK]"}},
        {"/error/typed",
         500,
         "application/x-protobuf; charset=binary",
         errorResultBytes(7, "typed"),
         {"HTTP state [500] : [OK]"}},
        {"/error/text",
         500,
         "text/plain",
         errorResultBytes(7, "text"),
         {"HTTP state [500] : [OK]"}},
        {"/error/empty", 503, nullptr, "", {"HTTP state [503] : [Empty]"}},
        // An empty body is a well-formed message with no field present.
        {"/error/redirect",
         302,
         "application/x-protobuf",
         "",
         {"HTTP state [302] : [Empty]", "Result error [0]:"}},
    };
    return cases;
}

// Bodies that end whole, cut (the connection dropped, over TLS without close_notify) or stalled
// (nothing more sent), in each framing; the answer expected over TLS and over plain HTTP.
const char* const kFramedBody = "0123456789";
struct FramingCase {
    const char* framing;
    const char* what;
    long cutAfter;
    long stallAfter;
    const char* overTls;  // "" for a failed receive
    const char* overPlain;
};
const FramingCase kFramingCases[] = {
    {"length", "whole", -1, -1, kFramedBody, kFramedBody},
    {"length", "cut", 4, -1, "", ""},
    {"length", "stalled", -1, 4, "", ""},
    {"chunked", "whole", -1, -1, kFramedBody, kFramedBody},
    {"chunked", "cut inside a chunk", 4, -1, "", ""},
    {"chunked", "cut before the last chunk", 10, -1, "", ""},
    {"chunked", "stalled", -1, 4, "", ""},
    {"close", "whole", -1, -1, kFramedBody, kFramedBody},
    // Over plain HTTP the end of the connection is all there is to tell the body's end.
    {"close", "cut", 4, -1, "", "0123"},
    {"close", "cut after the whole body", 10, -1, "", kFramedBody},
    {"close", "stalled", -1, 4, "", ""},
};

// Chunked bodies as they go on the wire (written for the scenario's JSON), and the answer
// expected ("" for a failed receive).
struct WireCase {
    const char* wire;
    const char* answer;
};
const WireCase kWireCases[] = {
    {"4;name=value\\r\\nwiki\\r\\n5\\r\\npedia\\r\\n0\\r\\nX-Trailer: t\\r\\n\\r\\n", "wikipedia"},
    {"A\\r\\n0123456789\\r\\n0\\r\\n\\r\\n", kFramedBody},
    {"x\\r\\nwiki\\r\\n0\\r\\n\\r\\n", ""},
    {"\\r\\nwiki\\r\\n0\\r\\n\\r\\n", ""},
    {"3\\r\\nwiki\\r\\n0\\r\\n\\r\\n", ""},
    {"4\\r\\nwiki\\r\\n0\\r\\n", ""},
    {"FFFFFFFFFFFF\\r\\nwiki\\r\\n0\\r\\n\\r\\n", ""},
};

// Interim answers (100 Continue) before the answer, and the answer expected ("" for a failed
// receive). A server could send them without end, each well within the time-out, so only a few
// are skipped.
struct InterimCase {
    long interims;
    const char* answer;
};
const InterimCase kInterimCases[] = {{1, kFramedBody}, {1000000, ""}};

// Headers without end, sent as fast as the client takes them.
const char* const kFloods[] = {"nocolon", "spaces", "cr"};

// Answers longer than a small one: the first MiB at once, then so many bytes each so many
// milliseconds, above or below the floor rate.
const std::uint64_t kSmall = ZVClientSession::kSmallAnswerSize;
struct FloorCase {
    const char* path;
    std::size_t size;
    long bytes;
    long ms;
    bool passes;
};
const FloorCase kFloorCases[] = {
    {"/floor/above", 2 << 20, 64 << 10, 100, true},                  // 640 KiB/s
    {"/floor/below", (1 << 20) + (200 << 10), 1 << 10, 100, false},  // 10 KiB/s
};

// A body the server writes in one go, so over TLS it travels in one record.
const std::size_t kRecordBody = 4000;

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out + "\"";
}

std::string contentTypeJson(const char* type) {
    return type ? jsonText(type) : "null";
}

std::string scenario() {
    std::ostringstream s;
    s << R"({"listen": [
          {"address": "127.0.0.2:443"},
          {"address": "127.0.0.2:80", "tls": false},
          {"address": "127.0.0.3:443", "cert": "@CERTS@/untrusted.pem", "key": "@CERTS@/untrusted.key"},
          {"address": "127.0.0.4:443", "cert": "@CERTS@/wrong-host.pem", "key": "@CERTS@/wrong-host.key"}],
        "routes": [
          {"path": "/echo", "answer": {"contentType": "application/x-protobuf", "body": "answer"}},
          {"path": "/empty", "answer": {"contentType": "application/x-protobuf", "body": ""}},
          {"path": "/slow", "answer": {"body": "late", "delayMs": 5000}},
          {"path": "/cut", "answer": {"body": "half", "contentLength": 8}},
          {"path": "/trickle", "answer": {"body": ")"
      << std::string(100, 't') << R"(", "trickleMs": 100}},
          {"path": "/record", "answer": {"body": ")"
      << std::string(kRecordBody, 'r') << R"("}})";
    for (std::size_t i = 0; i < std::size(kTypeCases); ++i) {
        s << ",\n{\"path\": \"/type/" << i
          << "\", \"answer\": {\"contentType\": " << contentTypeJson(kTypeCases[i].contentType)
          << ", \"body\": \"typed\"}}";
    }
    for (const FramingCase& c : kFramingCases) {
        s << ",\n{\"path\": \"/framing/" << (&c - kFramingCases)
          << "\", \"answer\": {\"framing\": \"" << c.framing << "\", \"body\": \"" << kFramedBody
          << "\", \"cutAfter\": " << c.cutAfter << ", \"stallAfter\": " << c.stallAfter << "}}";
    }
    for (const WireCase& c : kWireCases) {
        s << ",\n{\"path\": \"/wire/" << (&c - kWireCases)
          << "\", \"answer\": {\"framing\": \"chunked\", \"encoded\": true, \"body\": \"" << c.wire
          << "\"}}";
    }
    for (const InterimCase& c : kInterimCases) {
        s << ",\n{\"path\": \"/interims/" << c.interims << "\", \"answer\": {\"body\": \""
          << kFramedBody << "\", \"interims\": " << c.interims << "}}";
    }
    for (const char* framing : {"length", "chunked", "close"}) {
        for (std::uint64_t size : {kLimit, kLimit + 1}) {
            s << ",\n{\"path\": \"/size/" << framing << "/" << size
              << "\", \"answer\": {\"framing\": \"" << framing << "\", \"body\": \""
              << std::string(size, 'x') << "\"}}";
        }
    }
    for (const char* flood : kFloods) {
        s << ",\n{\"path\": \"/flood/" << flood << "\", \"answer\": {\"flood\": \"" << flood
          << "\", \"trickleBytes\": 65536}}";
    }
    for (const FloorCase& c : kFloorCases) {
        s << ",\n{\"path\": \"" << c.path << "\", \"answer\": {\"body\": \""
          << std::string(c.size, 'f') << "\", \"trickleAfter\": " << kSmall
          << ", \"trickleBytes\": " << c.bytes << ", \"trickleMs\": " << c.ms << "}}";
    }
    for (const char* framing : {"chunked", "close"}) {
        s << ",\n{\"path\": \"/endless/" << framing << "\", \"answer\": {\"framing\": \"" << framing
          << "\", \"body\": \"" << std::string(1000, 'e') << "\", \"endless\": true}}";
    }
    for (const ErrorCase& c : errorCases()) {
        s << ",\n{\"path\": \"" << c.path << "\", \"answer\": {\"status\": " << c.status
          << ", \"contentType\": " << contentTypeJson(c.contentType) << ", \"bodyBase64\": \""
          << UpdateServerTest::toBase64(c.body) << "\"}}";
    }
    s << "]}";
    return s.str();
}

class ZVClientSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        _certificates = std::make_unique<TestCertificates>(UpdateServerTest::makeTempDir("certs"));
        // The test authority is the system's only trusted one, through SSL_CERT_FILE.
        _certificates->trust();
        _server = std::make_unique<UpdateServerProcess>(scenario(), *_certificates,
                                                        UpdateServerTest::makeTempDir("server"));
        _logFile = UpdateServerTest::makeTempDir("log") + "/test.log";
        el::Configurations log;
        log.setToDefault();
        log.setGlobally(el::ConfigurationType::Filename, _logFile);
        log.setGlobally(el::ConfigurationType::ToFile, "true");
        log.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
        log.setGlobally(el::ConfigurationType::Format, "%msg");
        log.setGlobally(el::ConfigurationType::LogFlushThreshold, "1");
        el::Loggers::reconfigureLogger("default", log);
        el::Loggers::setVerboseLevel(9);
        _session = std::make_unique<ZVClientSession>();
    }

    void TearDown() override {
        _session.reset();
        _server.reset();
    }

    std::string query(const std::string& host, const std::string& path,
                      const std::string& token = "", const std::string& body = "",
                      int seconds = 10) {
        const std::string address = https(host, path);
        _session->connectToHost(Poco::URI(address), seconds);
        return _session->requestQuery(address, token, body);
    }

    std::vector<std::string> logLines() const {
        el::Loggers::flushAll();
        std::ifstream in(_logFile);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // Log lines since the mark, without the level-9 traces.
    std::vector<std::string> errorLines(std::size_t mark = 0) const {
        std::vector<std::string> lines = logLines();
        std::vector<std::string> errors;
        for (std::size_t i = mark; i < lines.size(); ++i) {
            if (lines[i].rfind("ZVClientSession::requestQuery() HTTP[", 0) != 0 &&
                lines[i].rfind("ZVClientSession::requestQuery() incoming data: ", 0) != 0 &&
                lines[i].rfind("ZVClientSession::requestQuery() state ", 0) != 0) {
                errors.push_back(lines[i]);
            }
        }
        return errors;
    }

    bool exceptionLogged(std::size_t mark) const {
        for (const std::string& line : errorLines(mark)) {
            if (line.rfind(kExceptionLine, 0) == 0 && line.size() > kExceptionLine.size()) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<TestCertificates> _certificates;
    std::unique_ptr<UpdateServerProcess> _server;
    std::string _logFile;
    std::unique_ptr<ZVClientSession> _session;
};

std::ptrdiff_t headerIndex(const RecordedRequest& request, const std::string& name) {
    const auto found =
        std::find_if(request.headers.begin(), request.headers.end(),
                     [&](const auto& header) { return Poco::icompare(header.first, name) == 0; });
    return found == request.headers.end() ? -1 : found - request.headers.begin();
}

// GET without a body, POST with one; the headers as the server received them.
TEST_F(ZVClientSessionTest, RequestQuery_HeadersAndMethodAsReceived) {
    struct Case {
        std::string token;
        std::string body;
    };
    const std::string bytes("\x08\x00\xff\r\n\x12\x01x", 8);
    const Case cases[] = {{"", ""}, {"tok/en+=;1", ""}, {"", bytes}, {"T", bytes}};
    for (const Case& c : cases) {
        EXPECT_EQ(query(kHost, "/echo", c.token, c.body), "answer");
    }
    const std::vector<RecordedRequest> requests = _server->requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Case& c = cases[i];
        const RecordedRequest& r = requests[i];
        SCOPED_TRACE("token '" + c.token + "', body of " + std::to_string(c.body.size()));
        EXPECT_EQ(r.method, c.body.empty() ? "GET" : "POST");
        EXPECT_EQ(r.version, "HTTP/1.0");
        EXPECT_EQ(r.target, https(kHost, "/echo"));
        EXPECT_EQ(r.header("User-Agent"), "ZANVO Agent/1.0");
        EXPECT_EQ(r.header("Accept"), "application/x-protobuf, */*");
        EXPECT_EQ(r.hasHeader("X-App-Token"), !c.token.empty());
        EXPECT_EQ(r.header("X-App-Token"), c.token);
        EXPECT_EQ(r.hasHeader("Content-Type"), !c.body.empty());
        EXPECT_EQ(r.hasHeader("Content-Length"), !c.body.empty());
        EXPECT_EQ(r.body, c.body);
        // The order in which the client sets them.
        EXPECT_LT(headerIndex(r, "User-Agent"), headerIndex(r, "Accept"));
        if (!c.body.empty()) {
            EXPECT_EQ(r.header("Content-Type"), "application/x-protobuf");
            EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
            EXPECT_LT(headerIndex(r, "User-Agent"), headerIndex(r, "Content-Type"));
            EXPECT_LT(headerIndex(r, "Content-Type"), headerIndex(r, "Accept"));
            EXPECT_LT(headerIndex(r, "Accept"), headerIndex(r, "Content-Length"));
        }
        if (!c.token.empty()) {
            EXPECT_LT(headerIndex(r, "Accept"), headerIndex(r, "X-App-Token"));
        }
    }
}

TEST_F(ZVClientSessionTest, RequestQuery_Traces) {
    EXPECT_EQ(query(kHost, "/echo"), "answer");
    EXPECT_EQ(query(kHost, "/empty"), "");
    const std::string address = https(kHost, "/echo");
    const std::string empty = https(kHost, "/empty");
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "ZVClientSession::requestQuery() HTTP[S] query: " + address,
                              "ZVClientSession::requestQuery() incoming data: OK",
                              "ZVClientSession::requestQuery() state 200",
                              "ZVClientSession::requestQuery() HTTP[S] query: " + empty,
                              "ZVClientSession::requestQuery() incoming data: Empty",
                              "ZVClientSession::requestQuery() state 200",
                          }));
}

// "http" exactly selects the plain session; every other scheme the TLS one.
TEST_F(ZVClientSessionTest, Scheme_SelectsSession) {
    struct Case {
        std::string address;
        bool tls;
        const char* trace;
    };
    const Case cases[] = {
        {"http://" + kHost + "/echo", false, "HTTP[ ]"},
        {"https://" + kHost + "/echo", true, "HTTP[S]"},
        {"zanvo://" + kHost + ":443/echo", true, "HTTP[S]"},
    };
    for (const Case& c : cases) {
        _session->connectToHost(Poco::URI(c.address), 10);
        EXPECT_EQ(_session->requestQuery(c.address, "", ""), "answer") << c.address;
        EXPECT_EQ(_session->host(), kHost);
    }
    const std::vector<RecordedRequest> requests = _server->requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    const std::vector<std::string> lines = logLines();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].tls, cases[i].tls) << cases[i].address;
        EXPECT_EQ(requests[i].target, cases[i].address);
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            std::string("ZVClientSession::requestQuery() ") + cases[i].trace +
                                " query: " + cases[i].address),
                  lines.end())
            << cases[i].address;
    }
}

// With a token only the update server's own types pass; without one anything does.
TEST_F(ZVClientSessionTest, ContentType_AcceptedByToken) {
    for (std::size_t i = 0; i < std::size(kTypeCases); ++i) {
        const TypeCase& c = kTypeCases[i];
        const std::string path = "/type/" + std::to_string(i);
        const std::string type = c.contentType ? c.contentType : "";
        SCOPED_TRACE("content type '" + type + "'");

        std::size_t mark = logLines().size();
        EXPECT_EQ(query(kHost, path), "typed");
        EXPECT_TRUE(errorLines(mark).empty());

        mark = logLines().size();
        EXPECT_EQ(query(kHost, path, "token"), c.acceptedWithToken ? "typed" : "");
        EXPECT_EQ(errorLines(mark),
                  c.acceptedWithToken
                      ? std::vector<std::string>{}
                      : std::vector<std::string>{"ZVClientSession::requestQuery() Content type: " +
                                                 type});
    }
}

TEST_F(ZVClientSessionTest, ErrorStatus_LoggedAndEmpty) {
    for (const ErrorCase& c : errorCases()) {
        SCOPED_TRACE(c.path);
        for (const std::string& token : {std::string(), std::string("token")}) {
            const std::size_t mark = logLines().size();
            EXPECT_EQ(query(kHost, c.path, token), "");
            EXPECT_EQ(errorLines(mark), c.lines);
        }
    }
}

// A refused certificate ends the request before anything reaches the server; the session is
// reset and serves a good host again right after.
TEST_F(ZVClientSessionTest, Tls_RefusedCertificate_EmptyAndLogged) {
    for (const std::string& host : {kUntrustedHost, kWrongNameHost}) {
        SCOPED_TRACE(host);
        const std::size_t mark = logLines().size();
        EXPECT_EQ(query(host, "/echo"), "");
        EXPECT_TRUE(exceptionLogged(mark));
        EXPECT_EQ(query(host, "/echo", "token", "body"), "");
        EXPECT_EQ(query(kHost, "/echo"), "answer");
    }
    const std::vector<RecordedRequest> requests = _server->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const RecordedRequest& request : requests) {
        EXPECT_EQ(request.local, "127.0.0.2:443");
    }
}

// Each host's certificate is checked against that host's own name, whatever host came first.
TEST_F(ZVClientSessionTest, Tls_NewHost_CheckedAgainstItsName) {
    struct Step {
        std::string host;
        bool passes;
    };
    const Step steps[] = {
        {kHost, true},          {kOtherNameHost, true}, {kWrongNameHost, false},
        {kOtherNameHost, true}, {kHost, true},          {kWrongNameHost, false},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(query(step.host, "/echo"), step.passes ? "answer" : "") << step.host;
    }
}

TEST_F(ZVClientSessionTest, Failures_EmptyAndLogged) {
    // Nothing listens.
    std::size_t mark = logLines().size();
    EXPECT_EQ(query(kSilentHost, "/echo"), "");
    EXPECT_TRUE(exceptionLogged(mark));

    // An answer slower than the time-out.
    mark = logLines().size();
    const Poco::Timestamp start;
    EXPECT_EQ(query(kHost, "/slow", "", "", 1), "");
    // After the time-out, well before the answer comes.
    EXPECT_LT(start.elapsed(), Poco::Timestamp::TimeDiff(2000000));
    EXPECT_TRUE(exceptionLogged(mark));
    // The same host and session answer the next request on a fresh connection.
    EXPECT_EQ(_session->requestQuery(https(kHost, "/echo"), "", ""), "answer");

    // An answer that ends before the length it announced.
    mark = logLines().size();
    EXPECT_EQ(query(kHost, "/cut"), "");
    EXPECT_TRUE(exceptionLogged(mark));

    // An answer that keeps coming a byte at a time, each byte well within the time-out.
    mark = logLines().size();
    const Poco::Timestamp trickleStart;
    EXPECT_EQ(query(kHost, "/trickle", "", "", 1), "");
    EXPECT_LT(trickleStart.elapsed(), Poco::Timestamp::TimeDiff(2000000));
    EXPECT_TRUE(exceptionLogged(mark));

    // An address that is not a URI is the caller's problem.
    EXPECT_THROW(_session->requestQuery("https://[::1", "", ""), Poco::SyntaxException);
}

// Whatever the framing, an answer is returned only when it came whole: a cut or a stall is a
// failed receive, and a stall ends after the time-out, not later.
TEST_F(ZVClientSessionTest, Framing_OnlyWholeAnswersReturned) {
    const int kSeconds = 2;
    for (const FramingCase& c : kFramingCases) {
        for (const bool tls : {true, false}) {
            const std::string address = (tls ? "https://" : "http://") + kHost + "/framing/" +
                                        std::to_string(&c - kFramingCases);
            SCOPED_TRACE(std::string(c.framing) + ", " + c.what + (tls ? ", TLS" : ", plain"));
            const std::string expected = tls ? c.overTls : c.overPlain;
            const std::size_t mark = logLines().size();
            const Poco::Timestamp start;
            _session->connectToHost(Poco::URI(address), kSeconds);
            EXPECT_EQ(_session->requestQuery(address, "", ""), expected);
            EXPECT_EQ(exceptionLogged(mark), expected.empty());
            if (c.stallAfter >= 0) {
                // Polls wait whole milliseconds.
                const Poco::Timestamp::TimeDiff timeout = kSeconds * 1000000;
                EXPECT_GE(start.elapsed(), timeout - 10000);
                EXPECT_LT(start.elapsed(), timeout + 1000000);
            }
        }
    }
}

// Someone on the path between the client and one of the server's listeners (on 127.0.0.2, at a
// port of its own): the client's bytes go on at once, the server's one at a time, kTrickleMs
// apart, each well within the time-out of a receive. Over TLS only records long enough to hold
// the answer's body are slowed, so the handshake and the answer's header pass whole. It lets go
// after kHoldFor, so that a client waiting for the whole record fails late instead of hanging.
class TrickleRelay {
public:
    static constexpr long kTrickleMs = 50;
    static constexpr Poco::Timestamp::TimeDiff kHoldFor = 10000000;

    TrickleRelay(Poco::UInt16 serverPort, bool tls)
        : _listener(Poco::Net::SocketAddress("127.0.0.2", 0)),
          _server("127.0.0.2", serverPort),
          _tls(tls),
          _thread([this] { run(); }) {}
    ~TrickleRelay() {
        _stop.set();
        _thread.join();
    }
    TrickleRelay(const TrickleRelay&) = delete;
    TrickleRelay& operator=(const TrickleRelay&) = delete;

    Poco::UInt16 port() const { return _listener.address().port(); }

private:
    void run() {
        if (!readable(_listener)) {
            return;
        }
        Poco::Net::StreamSocket client = _listener.acceptConnection();
        Poco::Net::StreamSocket server(_server);
        std::thread upstream([&] {
            try {
                for (std::string bytes = some(client); !bytes.empty(); bytes = some(client)) {
                    send(server, bytes);
                }
            } catch (const Poco::Exception&) {
            }
            _stop.set();
        });
        try {
            downstream(server, client);
        } catch (const Poco::Exception&) {
        }
        _stop.set();
        upstream.join();
    }

    void downstream(Poco::Net::StreamSocket& server, Poco::Net::StreamSocket& client) {
        const Poco::Timestamp start;
        for (;;) {
            const std::string piece = _tls ? record(server) : some(server);
            if (piece.empty()) {
                return;
            }
            if (_tls && piece.size() < kRecordBody) {
                send(client, piece);
                continue;
            }
            for (const char c : piece) {
                send(client, std::string(1, c));
                if (_stop.tryWait(kTrickleMs) || start.elapsed() > kHoldFor) {
                    return;
                }
            }
        }
    }

    // One TLS record, header included; empty at the end.
    std::string record(Poco::Net::StreamSocket& socket) {
        std::string bytes = exactly(socket, 5);
        if (bytes.size() == 5) {
            const auto length = static_cast<std::size_t>(static_cast<unsigned char>(bytes[3]) << 8 |
                                                         static_cast<unsigned char>(bytes[4]));
            bytes += exactly(socket, length);
        }
        return bytes;
    }

    std::string exactly(Poco::Net::StreamSocket& socket, std::size_t n) {
        std::string bytes;
        while (bytes.size() < n) {
            const std::string more = some(socket, n - bytes.size());
            if (more.empty()) {
                return "";
            }
            bytes += more;
        }
        return bytes;
    }

    // What the socket has, at most n bytes; empty at its end or once the relay stops.
    std::string some(Poco::Net::StreamSocket& socket, std::size_t n = 4096) {
        if (!readable(socket)) {
            return "";
        }
        std::string bytes(n, '\0');
        bytes.resize(static_cast<std::size_t>(
            std::max(0, socket.receiveBytes(bytes.data(), static_cast<int>(n)))));
        return bytes;
    }

    bool readable(Poco::Net::Socket& socket) {
        while (!socket.poll(Poco::Timespan(0, 10000), Poco::Net::Socket::SELECT_READ)) {
            if (_stop.tryWait(0)) {
                return false;
            }
        }
        return true;
    }

    static void send(Poco::Net::StreamSocket& socket, const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            sent += static_cast<std::size_t>(socket.sendBytes(
                bytes.data() + sent, static_cast<int>(bytes.size() - sent), MSG_NOSIGNAL));
        }
    }

    Poco::Net::ServerSocket _listener;
    const Poco::Net::SocketAddress _server;
    const bool _tls;
    Poco::Event _stop{Poco::Event::EVENT_MANUALRESET};
    std::thread _thread;
};

// A relay hands the answer on a byte at a time: over TLS the bytes of one record, which POCO's
// TLS layer gathers inside one receive. The request still fails after the time-out, not once
// the record is whole.
TEST_F(ZVClientSessionTest, Relay_TrickledAnswer_FailsAfterTimeout) {
    struct Case {
        bool tls;
        const char* path;
        const char* answer;  // "" for a failed receive
    };
    const Case cases[] = {
        // Only short records: the relay passes them whole.
        {true, "/echo", "answer"},
        {true, "/record", ""},
        {false, "/record", ""},
    };
    const int kSeconds = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.tls ? ", TLS" : ", plain"));
        TrickleRelay relay(c.tls ? 443 : 80, c.tls);
        const std::string address =
            (c.tls ? "https://" : "http://") + kHost + ":" + std::to_string(relay.port()) + c.path;
        const std::size_t mark = logLines().size();
        const Poco::Timestamp start;
        _session->connectToHost(Poco::URI(address), kSeconds);
        EXPECT_EQ(_session->requestQuery(address, "", ""), c.answer);
        if (*c.answer == '\0') {
            EXPECT_TRUE(exceptionLogged(mark));
            const Poco::Timestamp::TimeDiff timeout = kSeconds * 1000000;
            EXPECT_GE(start.elapsed(), timeout - 10000);
            EXPECT_LT(start.elapsed(), timeout + 1000000);
        }
    }
}

TEST_F(ZVClientSessionTest, Chunked_WireAsSent) {
    for (const WireCase& c : kWireCases) {
        SCOPED_TRACE(c.wire);
        const std::size_t mark = logLines().size();
        EXPECT_EQ(query(kHost, "/wire/" + std::to_string(&c - kWireCases)), c.answer);
        EXPECT_EQ(exceptionLogged(mark), std::string(c.answer).empty());
    }
}

// An answer may be as long as the limit, not one byte longer, in every framing; an endless one
// fails at the limit too.
TEST_F(ZVClientSessionTest, Limit_AnswerUpToItsSize) {
    for (const char* framing : {"length", "chunked", "close"}) {
        for (std::uint64_t size : {kLimit, kLimit + 1}) {
            SCOPED_TRACE(std::string(framing) + ", " + std::to_string(size) + " bytes");
            const std::size_t mark = logLines().size();
            const std::string path = "/size/" + std::string(framing) + "/" + std::to_string(size);
            EXPECT_EQ(query(kHost, path).size(), size == kLimit ? size : 0u);
            const std::vector<std::string> errors = errorLines(mark);
            EXPECT_EQ(errors.empty(), size == kLimit);
            for (const std::string& line : errors) {
                EXPECT_EQ(line.rfind(kExceptionLine, 0), 0u) << line;
                EXPECT_NE(line.find("the 1048576 bytes allowed"), std::string::npos) << line;
            }
            // The caller's own limit.
            const std::string address = https(kHost, path);
            _session->connectToHost(Poco::URI(address), 10);
            EXPECT_EQ(_session->requestQuery(address, "", "", size).size(), size);
            EXPECT_EQ(_session->requestQuery(address, "", "", size - 1), "");
        }
    }
    for (const char* framing : {"chunked", "close"}) {
        SCOPED_TRACE(std::string("endless, ") + framing);
        const std::size_t mark = logLines().size();
        EXPECT_EQ(query(kHost, std::string("/endless/") + framing), "");
        EXPECT_TRUE(exceptionLogged(mark));
    }
}

// The same answers read into a sink: a whole 200 body goes there and nowhere else, the limit
// holds, an error answer's body stays out of it (and is still logged), and a sink that cannot
// take the bytes fails the request.
TEST_F(ZVClientSessionTest, RequestInto_OnlyWholeSuccessesGoToTheSink) {
    for (const FramingCase& c : kFramingCases) {
        const std::string address =
            "https://" + kHost + "/framing/" + std::to_string(&c - kFramingCases);
        if (c.stallAfter >= 0) {
            continue;  // the reader's time-outs are the same whatever takes the body
        }
        SCOPED_TRACE(std::string(c.framing) + ", " + c.what);
        std::ostringstream sink;
        _session->connectToHost(Poco::URI(address), 2);
        EXPECT_EQ(_session->requestInto(address, "", sink, kLimit), *c.overTls != '\0');
        if (*c.overTls != '\0') {
            EXPECT_EQ(sink.str(), c.overTls);
        }
    }
    for (const char* framing : {"length", "chunked", "close"}) {
        SCOPED_TRACE(framing);
        const std::string address =
            https(kHost, "/size/" + std::string(framing) + "/" + std::to_string(kLimit));
        _session->connectToHost(Poco::URI(address), 10);
        std::ostringstream whole;
        EXPECT_TRUE(_session->requestInto(address, "", whole, kLimit));
        EXPECT_EQ(whole.str(), std::string(kLimit, 'x'));
        std::ostringstream over;
        EXPECT_FALSE(_session->requestInto(address, "", over, kLimit - 1));
    }
    for (const ErrorCase& c : errorCases()) {
        SCOPED_TRACE(c.path);
        const std::size_t mark = logLines().size();
        std::ostringstream sink;
        _session->connectToHost(Poco::URI(https(kHost, c.path)), 10);
        EXPECT_FALSE(_session->requestInto(https(kHost, c.path), "", sink, kLimit));
        EXPECT_EQ(sink.str(), "");
        EXPECT_EQ(errorLines(mark), c.lines);
    }
    std::ostringstream broken;
    broken.setstate(std::ios::badbit);
    const std::size_t mark = logLines().size();
    _session->connectToHost(Poco::URI(https(kHost, "/echo")), 10);
    EXPECT_FALSE(_session->requestInto(https(kHost, "/echo"), "", broken, kLimit));
    ASSERT_TRUE(exceptionLogged(mark));
    EXPECT_NE(errorLines(mark).back().find("the answer cannot be stored"), std::string::npos);
    std::ostringstream empty;
    EXPECT_FALSE(_session->requestInto(https(kHost, "/empty"), "", empty, kLimit));
}

// A header is read up to its limit, however its lines look, and fails there, long before the
// time-out.
TEST_F(ZVClientSessionTest, EndlessHeader_FailsAtItsLimit) {
    for (const char* flood : kFloods) {
        for (const bool tls : {true, false}) {
            SCOPED_TRACE(std::string(flood) + (tls ? ", TLS" : ", plain"));
            const std::string address = (tls ? "https://" : "http://") + kHost + "/flood/" + flood;
            const std::size_t mark = logLines().size();
            const Poco::Timestamp start;
            _session->connectToHost(Poco::URI(address), 30);
            EXPECT_EQ(_session->requestQuery(address, "", ""), "");
            EXPECT_LT(start.elapsed(), 5000000);
            const std::vector<std::string> errors = errorLines(mark);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find("an answer header longer than 65536 bytes"), std::string::npos)
                << errors[0];
        }
    }
}

// Past its first MiB an answer earns time at the floor rate: one moving faster passes although
// it takes longer than the time-out, one moving slower fails soon after it, not once the
// server is done.
TEST_F(ZVClientSessionTest, LongAnswer_FailsBelowTheFloorRate) {
    const int kSeconds = 1;
    for (const FloorCase& c : kFloorCases) {
        SCOPED_TRACE(c.path);
        const std::string address = https(kHost, c.path);
        const std::size_t mark = logLines().size();
        const Poco::Timestamp start;
        _session->connectToHost(Poco::URI(address), kSeconds);
        EXPECT_EQ(_session->requestQuery(address, "", "", 4 << 20).size(), c.passes ? c.size : 0u);
        EXPECT_EQ(exceptionLogged(mark), !c.passes);
        if (c.passes) {
            EXPECT_GT(start.elapsed(), kSeconds * 1000000);
        } else {
            EXPECT_LT(start.elapsed(), 3 * kSeconds * 1000000);
        }
    }
}

TEST_F(ZVClientSessionTest, InterimAnswers_SkippedButNotWithoutEnd) {
    for (const InterimCase& c : kInterimCases) {
        for (const bool tls : {true, false}) {
            SCOPED_TRACE(std::to_string(c.interims) +
                         (tls ? " interims, TLS" : " interims, plain"));
            const std::string address =
                (tls ? "https://" : "http://") + kHost + "/interims/" + std::to_string(c.interims);
            const std::size_t mark = logLines().size();
            _session->connectToHost(Poco::URI(address), 10);
            EXPECT_EQ(_session->requestQuery(address, "", ""), c.answer);
            EXPECT_EQ(exceptionLogged(mark), *c.answer == '\0');
        }
    }
}

// The client's own TLS context: a second object installs it again and still verifies.
TEST_F(ZVClientSessionTest, SecondSession_StillVerifies) {
    _session.reset();
    ZVClientSession second;
    second.connectToHost(Poco::URI(https(kUntrustedHost)), 10);
    EXPECT_EQ(second.requestQuery(https(kUntrustedHost, "/echo"), "", ""), "");
    second.connectToHost(Poco::URI(https(kHost)), 10);
    EXPECT_EQ(second.requestQuery(https(kHost, "/echo"), "", ""), "answer");
}

// tinyproxy on 127.0.0.9:8888, started for one test.
class TinyProxy {
public:
    TinyProxy(const std::string& user, const std::string& password) {
        const std::string dir = UpdateServerTest::makeTempDir("proxy");
        _log = dir + "/tinyproxy.log";
        const std::string config = dir + "/tinyproxy.conf";
        {
            std::ofstream out(config);
            out << "Port 8888\nListen 127.0.0.9\nTimeout 30\nMaxClients 20\nLogLevel Info\n"
                << "LogFile \"" << _log << "\"\nConnectPort 443\n";
            if (!user.empty()) {
                out << "BasicAuth " << user << " " << password << "\n";
            }
        }
        _process = std::make_unique<Poco::ProcessHandle>(
            Poco::Process::launch("tinyproxy", {"-d", "-c", config}));
        // It offers no readiness signal of its own: wait until it accepts connections.
        const Poco::Timestamp start;
        while (true) {
            try {
                Poco::Net::StreamSocket probe(Poco::Net::SocketAddress("127.0.0.9", 8888));
                break;
            } catch (const Poco::Exception&) {
                if (start.elapsed() > 5000000) {
                    throw;
                }
                Poco::Thread::sleep(10);
            }
        }
    }
    ~TinyProxy() {
        ::kill(_process->id(), SIGTERM);
        _process->wait();
    }
    // The request lines tinyproxy handled ("CONNECT host:443 HTTP/1.0" and the like).
    std::vector<std::string> requests() const {
        std::ifstream in(_log);
        std::vector<std::string> lines;
        std::string line;
        const std::string marker = "): ";
        while (std::getline(in, line)) {
            const auto at = line.find("Request (file descriptor ");
            if (at != std::string::npos) {
                lines.push_back(line.substr(line.find(marker, at) + marker.size()));
            }
        }
        return lines;
    }

private:
    std::string _log;
    std::unique_ptr<Poco::ProcessHandle> _process;
};

TEST_F(ZVClientSessionTest, Proxy_CarriesRequest) {
    struct Case {
        std::string user, password;  // of the proxy
        std::string clientUser, clientPassword;
        bool passes;
    };
    const Case cases[] = {
        {"", "", "", "", true},
        {"zanvo", "s3cret", "zanvo", "s3cret", true},
        {"zanvo", "s3cret", "zanvo", "wrong", false},
        {"zanvo", "s3cret", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("proxy user '" + c.user + "', client user '" + c.clientUser + "'");
        TinyProxy proxy(c.user, c.password);
        ZVClientSession session;
        session.set_proxyhost("127.0.0.9");
        session.set_proxyport(65536 + 8888);  // cut to its low 16 bits
        session.set_proxyusername(c.clientUser);
        session.set_proxypassword(c.clientPassword);
        const std::size_t before = _server->requests().size();
        for (const std::string& address : {https(kHost, "/echo"), "http://" + kHost + "/echo"}) {
            session.connectToHost(Poco::URI(address), 10);
            EXPECT_EQ(session.requestQuery(address, "", ""), c.passes ? "answer" : "") << address;
        }
        const std::vector<std::string> handled = proxy.requests();
        ASSERT_EQ(handled.size(), 2u);
        EXPECT_EQ(handled[0].rfind("CONNECT " + kHost + ":443 ", 0), 0u) << handled[0];
        EXPECT_EQ(handled[1].rfind("GET http://" + kHost + "/echo ", 0), 0u) << handled[1];
        const std::vector<RecordedRequest> requests = _server->requests();
        if (c.passes) {
            ASSERT_EQ(requests.size(), before + 2);
            EXPECT_EQ(requests[before].target, https(kHost, "/echo"));
            EXPECT_TRUE(requests[before].tls);
            EXPECT_FALSE(requests[before + 1].tls);
        } else {
            EXPECT_EQ(requests.size(), before);
        }
        // The proxy's credentials never reach the log.
        for (const std::string& line : logLines()) {
            if (!c.clientPassword.empty()) {
                EXPECT_EQ(line.find(c.clientPassword), std::string::npos) << line;
            }
        }
    }
}

TEST_F(ZVClientSessionTest, NoProxyHost_NothingThroughProxy) {
    TinyProxy proxy("", "");
    _session->set_proxyport(8888);
    _session->set_proxyusername("zanvo");
    _session->set_proxypassword("s3cret");
    EXPECT_EQ(query(kHost, "/echo"), "answer");
    _session->set_proxyhost("");
    EXPECT_EQ(query(kHost, "/echo"), "answer");
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(_server->requests().size(), 2u);
}

}  // namespace
