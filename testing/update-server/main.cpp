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
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <string>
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

class Handler : public Poco::Net::HTTPRequestHandler {
public:
    Handler(Server& server, const Listener& listener) : _server(server), _listener(listener) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        ReceivedRequest received;
        received.local = _listener.address;
        received.tls = _listener.tls;
        Poco::StreamCopier::copyToString(request.stream(), received.body);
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
        if (answer.contentLength >= 0) {
            // A length that the body does not match: the connection ends after the body.
            response.setContentLength(answer.contentLength);
            response.send().write(answer.body.data(),
                                  static_cast<std::streamsize>(answer.body.size()));
            return;
        }
        if (answer.trickleMs > 0) {
            response.setContentLength(static_cast<std::streamsize>(answer.body.size()));
            std::ostream& out = response.send();
            for (char c : answer.body) {
                out.put(c).flush();
                if (!out || stopping.tryWait(answer.trickleMs)) {
                    return;
                }
            }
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
    try {
        server.scenario = Scenario::fromFile(scenarioFile);
        server.log = std::make_unique<RequestLog>(recordFile);
        Poco::Net::initializeSSL();
        for (const Listener& listener : server.scenario.listeners()) {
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
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "zanvo-update-server: " << e.what() << "\n";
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
    Poco::Net::uninitializeSSL();
    return 0;
}
