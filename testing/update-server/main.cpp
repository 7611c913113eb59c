// The test update server: speaks the update protocol over HTTPS (and plain HTTP where a
// listener asks for it) as a scenario file says, and records every request it receives.
//
//   zanvo-update-server --scenario FILE --record FILE --cert FILE --key FILE
//
// Prints "ready" on standard output once every listener accepts connections; ends on SIGTERM
// or SIGINT.
#include <Poco/Event.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberFormatter.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RequestLog.h"
#include "Scenario.h"

namespace {

using namespace UpdateServerTest;

Poco::Event stopping(Poco::Event::EVENT_MANUALRESET);

struct Server {
    Scenario scenario;
    std::unique_ptr<RequestLog> log;
};

std::string targetHost(const Poco::Net::HTTPServerRequest& request, const Poco::URI& target) {
    if (!target.getHost().empty()) {
        return target.getHost();
    }
    std::string host = request.getHost();
    const auto colon = host.rfind(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

void sendAll(Poco::Net::StreamSocket& socket, const char* data, std::size_t size) {
    while (size > 0) {
        const int sent =
            socket.sendBytes(data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

// Writes a body onto the connection itself, counting its bytes, so that it can go out slowly,
// stop short (the connection dropped without TLS close_notify, as by someone on the path) or
// stall (nothing more sent while the connection stays open).
class BodyWriter {
public:
    BodyWriter(Poco::Net::StreamSocket& socket, const Answer& answer)
        : _socket(socket),
          _answer(answer),
          _end(answer.cutAfter >= 0 ? answer.cutAfter : answer.stallAfter) {}

    // Body bytes; false once the body has ended short.
    bool data(const char* bytes, std::size_t size) {
        if (_end >= 0 && _sent + size > static_cast<std::size_t>(_end)) {
            sendBody(bytes, static_cast<std::size_t>(_end) - _sent);
            endShort();
            return false;
        }
        sendBody(bytes, size);
        return !stopping.tryWait(0);
    }
    // Framing bytes, not counted.
    void framing(const std::string& text) { sendAll(_socket, text.data(), text.size()); }
    // Before the end of the body: false when it ends short here.
    bool complete() {
        if (_end < 0) {
            return true;
        }
        endShort();
        return false;
    }

private:
    void sendBody(const char* bytes, std::size_t size) {
        if (_answer.trickleMs <= 0) {
            sendAll(_socket, bytes, size);
            _sent += size;
            return;
        }
        // Paced over the whole body, whatever pieces it is handed in: trickleAfter bytes at
        // once, then trickleBytes each trickleMs.
        const std::size_t after = static_cast<std::size_t>(_answer.trickleAfter);
        const std::size_t step = static_cast<std::size_t>(_answer.trickleBytes);
        while (size > 0) {
            const std::size_t piece =
                std::min(size, _sent < after ? after - _sent : step - (_sent - after) % step);
            sendAll(_socket, bytes, piece);
            bytes += piece;
            size -= piece;
            _sent += piece;
            if (_sent >= after && (_sent - after) % step == 0 &&
                stopping.tryWait(_answer.trickleMs)) {
                throw Poco::Exception("stopping");
            }
        }
    }
    void endShort() {
        if (_answer.cutAfter >= 0) {
            ::shutdown(_socket.impl()->sockfd(), SHUT_RDWR);
            return;
        }
        // Held until the client gives up or the server stops.
        while (!stopping.tryWait(50) &&
               !_socket.poll(Poco::Timespan(0),
                             Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR)) {
        }
    }

    Poco::Net::StreamSocket& _socket;
    const Answer& _answer;
    const long _end;
    std::size_t _sent = 0;
};

// A header without end, trickleBytes each trickleMs, until the client leaves.
void sendFlood(Poco::Net::StreamSocket& socket, const Answer& answer) {
    std::string start, pattern;
    switch (answer.flood) {
        case Flood::NoColon:
            start = "HTTP/1.1 200 OK\r\n";
            pattern = "a header line without a colon\r\n";
            break;
        case Flood::Spaces:
            start = "HTTP/1.1";
            pattern = " ";
            break;
        default:
            pattern = "\r";
            break;
    }
    std::string piece;
    while (piece.size() < static_cast<std::size_t>(answer.trickleBytes)) {
        piece += pattern;
    }
    try {
        sendAll(socket, start.data(), start.size());
        while (!stopping.tryWait(answer.trickleMs)) {
            sendAll(socket, piece.data(), piece.size());
        }
    } catch (const Poco::Exception&) {
        // The client went.
    }
}

// The header and the body of an answer of its own framing, pace or length, after its interim
// answers.
void sendShaped(Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerResponse& response,
                const Answer& answer) {
    const std::size_t kChunk = 4096;
    if (answer.flood != Flood::None) {
        sendFlood(socket, answer);
        return;
    }
    response.setKeepAlive(false);
    if (answer.framing == Framing::Length) {
        response.setContentLength64(answer.contentLength >= 0
                                        ? answer.contentLength
                                        : static_cast<Poco::Int64>(answer.body.size()));
    } else if (answer.framing == Framing::Chunked) {
        response.setChunkedTransferEncoding(true);
        if (!answer.transferEncoding.empty()) {
            response.set(Poco::Net::HTTPMessage::TRANSFER_ENCODING, answer.transferEncoding);
        }
    }
    std::ostringstream header;
    response.write(header);
    const std::string head = header.str();
    try {
        const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
        for (long i = 0; i < answer.interims; ++i) {
            sendAll(socket, interim.data(), interim.size());
        }
        sendAll(socket, head.data(), head.size());
        BodyWriter writer(socket, answer);
        const bool chunks = answer.framing == Framing::Chunked && !answer.encoded;
        do {
            for (std::size_t at = 0; at < answer.body.size(); at += kChunk) {
                const std::size_t size = std::min(kChunk, answer.body.size() - at);
                if (chunks) {
                    writer.framing(Poco::NumberFormatter::formatHex(size) + "\r\n");
                }
                if (!writer.data(answer.body.data() + at, size)) {
                    return;
                }
                if (chunks) {
                    writer.framing("\r\n");
                }
            }
        } while (answer.endless);
        if (writer.complete() && chunks) {
            writer.framing("0\r\n\r\n");
        }
    } catch (const Poco::Exception&) {
        // The client went, or the server stops.
    }
}

// Someone on the path of a listener: every connection goes on to another address, the client's
// bytes at once, the server's one at a time, trickleMs apart (each well within a client's time-out
// of one receive, so only a bound on the whole step ends it).
class Relay {
public:
    explicit Relay(const Listener& listener)
        : _listener(Poco::Net::SocketAddress(listener.address), 64),
          _to(listener.relayTo),
          _trickleMs(listener.relayTrickleMs),
          _thread([this] { accept(); }) {}
    ~Relay() { _thread.join(); }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

private:
    void accept() {
        std::vector<std::thread> connections;
        while (!stopping.tryWait(0)) {
            if (_listener.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ)) {
                Poco::Net::StreamSocket client = _listener.acceptConnection();
                connections.emplace_back([this, client] { relay(client); });
            }
        }
        for (std::thread& connection : connections) {
            connection.join();
        }
    }

    void relay(Poco::Net::StreamSocket client) {
        try {
            Poco::Net::StreamSocket server(_to);
            std::thread upstream([&] { pump(client, server, 0); });
            pump(server, client, _trickleMs);
            ::shutdown(client.impl()->sockfd(), SHUT_RDWR);
            ::shutdown(server.impl()->sockfd(), SHUT_RDWR);
            upstream.join();
        } catch (const Poco::Exception&) {
        }
    }

    static void pump(Poco::Net::StreamSocket& from, Poco::Net::StreamSocket& to, long trickleMs) {
        try {
            char bytes[4096];
            while (!stopping.tryWait(0)) {
                if (!from.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ)) {
                    continue;
                }
                const int received = from.receiveBytes(bytes, sizeof(bytes));
                if (received <= 0) {
                    break;
                }
                if (trickleMs <= 0) {
                    sendAll(to, bytes, static_cast<std::size_t>(received));
                    continue;
                }
                for (int i = 0; i < received; ++i) {
                    sendAll(to, bytes + i, 1);
                    if (stopping.tryWait(trickleMs)) {
                        return;
                    }
                }
            }
            ::shutdown(to.impl()->sockfd(), SHUT_WR);
        } catch (const Poco::Exception&) {
            // Either side went.
        }
    }

    Poco::Net::ServerSocket _listener;
    const Poco::Net::SocketAddress _to;
    const long _trickleMs;
    std::thread _thread;
};

class Handler : public Poco::Net::HTTPRequestHandler {
public:
    Handler(Server& server, const Listener& listener) : _server(server), _listener(listener) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        ReceivedRequest received;
        received.local = _listener.address;
        received.tls = _listener.tls;
        // A proxy's tunnel request has no body; its stream would wait for the connection's end.
        if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_CONNECT) {
            Poco::StreamCopier::copyToString(request.stream(), received.body);
        }
        const Poco::URI target(request.getURI());
        received.host = targetHost(request, target);
        received.path = target.getPath();
        _server.log->write(request, received);

        const Answer answer =
            _server.scenario.answerFor(request.getMethod(), received.host, received.path);
        if (answer.delayMs > 0 && stopping.tryWait(answer.delayMs)) {
            return;
        }
        response.setStatusAndReason(
            static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.status));
        if (answer.hasContentType) {
            response.setContentType(answer.contentType);
        }
        if (answer.shaped()) {
            sendShaped(static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket(), response,
                       answer);
            return;
        }
        response.sendBuffer(answer.body.data(), answer.body.size());
    }

private:
    Server& _server;
    const Listener& _listener;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    Factory(Server& server, const Listener& listener) : _server(server), _listener(listener) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest&) override {
        return new Handler(_server, _listener);
    }

private:
    Server& _server;
    const Listener& _listener;
};

int usage() {
    std::cerr
        << "usage: zanvo-update-server --scenario FILE --record FILE --cert FILE --key FILE\n";
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenarioFile, recordFile, certFile, keyFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--scenario") {
            scenarioFile = argv[i + 1];
        } else if (option == "--record") {
            recordFile = argv[i + 1];
        } else if (option == "--cert") {
            certFile = argv[i + 1];
        } else if (option == "--key") {
            keyFile = argv[i + 1];
        } else {
            return usage();
        }
    }
    if (argc % 2 == 0 || scenarioFile.empty() || recordFile.empty()) {
        return usage();
    }

    // Handle termination on this thread only; a client that hangs up must not kill us.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Server server;
    std::vector<std::unique_ptr<Poco::Net::HTTPServer>> listeners;
    std::vector<std::unique_ptr<Relay>> relays;
    try {
        server.scenario = Scenario::fromFile(scenarioFile);
        server.log = std::make_unique<RequestLog>(recordFile);
        Poco::Net::initializeSSL();
        for (const Listener& listener : server.scenario.listeners()) {
            if (!listener.relayTo.empty()) {
                relays.push_back(std::make_unique<Relay>(listener));
                continue;
            }
            const Poco::Net::SocketAddress address(listener.address);
            Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
            params->setMaxThreads(32);
            std::unique_ptr<Poco::Net::ServerSocket> socket;
            if (listener.tls) {
                const std::string cert = listener.certFile.empty() ? certFile : listener.certFile;
                const std::string key = listener.keyFile.empty() ? keyFile : listener.keyFile;
                if (cert.empty() || key.empty()) {
                    std::cerr << "zanvo-update-server: " << listener.address
                              << " needs a certificate and a key\n";
                    stopping.set();
                    return 64;
                }
                Poco::Net::Context::Ptr context = new Poco::Net::Context(
                    Poco::Net::Context::SERVER_USE, key, cert, "", Poco::Net::Context::VERIFY_NONE);
                socket = std::make_unique<Poco::Net::SecureServerSocket>(address, 64, context);
            } else {
                socket = std::make_unique<Poco::Net::ServerSocket>(address, 64);
            }
            listeners.push_back(std::make_unique<Poco::Net::HTTPServer>(
                new Factory(server, listener), *socket, params));
            listeners.back()->start();
        }
    } catch (const Poco::Exception& e) {
        std::cerr << "zanvo-update-server: " << e.displayText() << "\n";
        stopping.set();
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "zanvo-update-server: " << e.what() << "\n";
        stopping.set();
        return 1;
    }
    std::cout << "ready" << std::endl;

    int signal = 0;
    sigwait(&signals, &signal);
    stopping.set();
    for (auto& listener : listeners) {
        listener->stopAll(true);
    }
    listeners.clear();
    relays.clear();
    Poco::Net::uninitializeSSL();
    return 0;
}
