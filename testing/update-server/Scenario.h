// What the test update server answers: its listeners and its routes, read from a scenario file.
#pragma once

#include <Poco/JSON/Object.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace UpdateServerTest {

// How the end of a body is told: by its Content-Length, by the last chunk of a chunked body, or
// by the end of the connection.
enum class Framing { Length, Chunked, Close };

// A header that never ends, sent in pieces: lines without a colon after the status line, white
// space without end after "HTTP/1.1", or carriage returns without a line feed before it all.
enum class Flood { None, NoColon, Spaces, CarriageReturns };

// One answer as it goes on the wire.
struct Answer {
    int status = 200;
    bool hasContentType = true;
    std::string contentType = "text/plain";
    std::string body;
    long delayMs = 0;
    Framing framing = Framing::Length;
    bool encoded = false;     // a chunked body already written in chunks: sent as it stands
    long trickleMs = 0;       // when set, the body goes out trickleBytes at a time, this far apart
    long contentLength = -1;  // when set, the length announced instead of the body's own
    long cutAfter = -1;       // when set, the connection is dropped after this many body bytes
    long stallAfter = -1;     // when set, nothing more is sent after this many body bytes
    bool endless = false;     // the body is sent again and again, never ending
    long interims = 0;        // interim answers (100 Continue) sent before the answer
    long trickleBytes = 1;
    long trickleAfter = 0;         // body bytes sent at once before the trickle begins
    std::string transferEncoding;  // with chunked: sent as Transfer-Encoding instead of "chunked"
    Flood flood = Flood::None;     // sent in place of the answer, trickleBytes each trickleMs

    // Whether the body goes out through the server's own writer rather than POCO's response.
    bool shaped() const {
        return framing != Framing::Length || trickleMs > 0 || contentLength >= 0 || cutAfter >= 0 ||
               stallAfter >= 0 || interims > 0 || flood != Flood::None;
    }
};

struct Route {
    std::string path;  // exact path, or a prefix when prefix is true
    bool prefix = false;
    std::string host;             // empty: any host
    std::string method;           // empty: any method
    std::vector<Answer> answers;  // handed out in order; the last one repeats
    std::size_t next = 0;
};

struct Listener {
    std::string address;  // "127.0.0.2:443"
    bool tls = true;
    // When set, no server: every connection is relayed to this address, the server's bytes
    // relayTrickleMs apart one by one (someone on the path who slows the TLS handshake).
    std::string relayTo;
    long relayTrickleMs = 0;
    std::string certFile;  // empty: the server's default certificate
    std::string keyFile;
};

class Scenario {
public:
    // Throws std::runtime_error (or a POCO exception) on a malformed scenario, so a typo stops
    // the server at start rather than showing up as a puzzling answer.
    static Scenario fromFile(const std::string& path);
    static Scenario fromText(const std::string& text);

    Scenario() = default;
    Scenario(Scenario&& other) noexcept;
    Scenario& operator=(Scenario&& other) noexcept;

    const std::vector<Listener>& listeners() const { return _listeners; }
    // The next answer for a request: the scenario's first matching route, else the built-in
    // route table, else 404 with an error body.
    Answer answerFor(const std::string& method, const std::string& host, const std::string& path);

    static Answer parseAnswer(const Poco::JSON::Object& answerJson);

private:
    std::vector<Listener> _listeners;
    std::vector<Route> _routes;
    std::mutex _mutex;
};

}  // namespace UpdateServerTest
