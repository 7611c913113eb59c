#include "Scenario.h"

#include <Poco/FileStream.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/StreamCopier.h>

#include <set>
#include <stdexcept>

#include "Messages.h"
#include "Routes.h"
#include "harness/Base64Text.h"

namespace UpdateServerTest {

namespace {
void onlyKeys(const Poco::JSON::Object& object, const std::set<std::string>& keys,
              const std::string& what) {
    for (const auto& [name, value] : object) {
        (void)value;
        if (keys.count(name) == 0) {
            throw std::runtime_error(what + ": unknown key '" + name + "'");
        }
    }
}

std::string readFile(const std::string& path) {
    Poco::FileInputStream in(path, std::ios::in | std::ios::binary);
    std::string text;
    Poco::StreamCopier::copyToString(in, text);
    return text;
}

bool matches(const std::string& path, const std::string& pattern, bool prefix) {
    return prefix ? path.compare(0, pattern.size(), pattern) == 0 : path == pattern;
}
}  // namespace

Scenario::Scenario(Scenario&& other) noexcept
    : _listeners(std::move(other._listeners)), _routes(std::move(other._routes)) {}

Scenario& Scenario::operator=(Scenario&& other) noexcept {
    _listeners = std::move(other._listeners);
    _routes = std::move(other._routes);
    return *this;
}

Answer Scenario::parseAnswer(const Poco::JSON::Object& answerJson) {
    onlyKeys(answerJson,
             {"status",   "contentType",  "body",         "bodyBase64",       "bodyFile",
              "message",  "fields",       "delayMs",      "trickleMs",        "contentLength",
              "framing",  "encoded",      "cutAfter",     "stallAfter",       "endless",
              "interims", "trickleBytes", "trickleAfter", "transferEncoding", "flood"},
             "answer");
    Answer answer;
    answer.status = answerJson.optValue<int>("status", 200);
    if (answerJson.has("message")) {
        Poco::JSON::Object none;
        Poco::JSON::Object::Ptr fields = answerJson.getObject("fields");
        answer.body =
            encodeReply(answerJson.getValue<std::string>("message"), fields ? *fields : none);
        answer.contentType = "application/x-protobuf";
    } else if (answerJson.has("bodyFile")) {
        answer.body = readFile(answerJson.getValue<std::string>("bodyFile"));
        answer.contentType = "application/octet-stream";
    } else if (answerJson.has("bodyBase64")) {
        answer.body = fromBase64(answerJson.getValue<std::string>("bodyBase64"));
        answer.contentType = "application/octet-stream";
    } else {
        answer.body = answerJson.optValue<std::string>("body", "");
    }
    if (answerJson.has("contentType")) {
        // null sends no Content-Type header at all.
        if (answerJson.isNull("contentType")) {
            answer.hasContentType = false;
        } else {
            answer.contentType = answerJson.getValue<std::string>("contentType");
        }
    }
    answer.delayMs = answerJson.optValue<long>("delayMs", 0);
    answer.trickleMs = answerJson.optValue<long>("trickleMs", 0);
    answer.trickleBytes = answerJson.optValue<long>("trickleBytes", 1);
    if (answer.trickleBytes < 1) {
        throw std::runtime_error("answer: trickleBytes must be at least 1");
    }
    answer.trickleAfter = answerJson.optValue<long>("trickleAfter", 0);
    answer.transferEncoding = answerJson.optValue<std::string>("transferEncoding", "");
    const std::string flood = answerJson.optValue<std::string>("flood", "");
    if (flood == "nocolon") {
        answer.flood = Flood::NoColon;
    } else if (flood == "spaces") {
        answer.flood = Flood::Spaces;
    } else if (flood == "cr") {
        answer.flood = Flood::CarriageReturns;
    } else if (!flood.empty()) {
        throw std::runtime_error("answer: unknown flood '" + flood + "'");
    }
    answer.contentLength = answerJson.optValue<long>("contentLength", -1);
    const std::string framing = answerJson.optValue<std::string>("framing", "length");
    if (framing == "chunked") {
        answer.framing = Framing::Chunked;
    } else if (framing == "close") {
        answer.framing = Framing::Close;
    } else if (framing != "length") {
        throw std::runtime_error("answer: unknown framing '" + framing + "'");
    }
    answer.encoded = answerJson.optValue<bool>("encoded", false);
    answer.cutAfter = answerJson.optValue<long>("cutAfter", -1);
    answer.stallAfter = answerJson.optValue<long>("stallAfter", -1);
    answer.endless = answerJson.optValue<bool>("endless", false);
    answer.interims = answerJson.optValue<long>("interims", 0);
    if (answer.encoded && answer.framing != Framing::Chunked) {
        throw std::runtime_error("answer: only a chunked body can be encoded");
    }
    if (answer.endless && (answer.framing == Framing::Length || answer.body.empty())) {
        throw std::runtime_error("answer: an endless body needs a body and no length");
    }
    if (!answer.transferEncoding.empty() && answer.framing != Framing::Chunked) {
        throw std::runtime_error("answer: transferEncoding needs the chunked framing");
    }
    if (answer.contentLength >= 0 && answer.framing != Framing::Length) {
        throw std::runtime_error("answer: contentLength needs the length framing");
    }
    return answer;
}

Scenario Scenario::fromText(const std::string& text) {
    Poco::JSON::Parser parser;
    Poco::JSON::Object::Ptr root = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
    onlyKeys(*root, {"listen", "routes"}, "scenario");
    Scenario scenario;

    Poco::JSON::Array::Ptr listen = root->getArray("listen");
    if (!listen || listen->size() == 0) {
        throw std::runtime_error("scenario: 'listen' names no address");
    }
    for (std::size_t i = 0; i < listen->size(); ++i) {
        Poco::JSON::Object::Ptr answerJson = listen->getObject(static_cast<unsigned>(i));
        if (!answerJson) {
            throw std::runtime_error("scenario: every 'listen' entry is an object");
        }
        onlyKeys(*answerJson, {"address", "tls", "cert", "key", "relayTo", "relayTrickleMs"},
                 "listen");
        Listener listener;
        listener.address = answerJson->getValue<std::string>("address");
        listener.tls = answerJson->optValue<bool>("tls", true);
        listener.relayTo = answerJson->optValue<std::string>("relayTo", "");
        listener.relayTrickleMs = answerJson->optValue<long>("relayTrickleMs", 0);
        listener.certFile = answerJson->optValue<std::string>("cert", "");
        listener.keyFile = answerJson->optValue<std::string>("key", "");
        scenario._listeners.push_back(listener);
    }

    Poco::JSON::Array::Ptr routes = root->getArray("routes");
    for (std::size_t i = 0; routes && i < routes->size(); ++i) {
        Poco::JSON::Object::Ptr answerJson = routes->getObject(static_cast<unsigned>(i));
        if (!answerJson) {
            throw std::runtime_error("scenario: every 'routes' entry is an object");
        }
        onlyKeys(*answerJson, {"path", "pathPrefix", "host", "method", "answers", "answer"},
                 "route");
        Route route;
        if (answerJson->has("pathPrefix")) {
            route.path = answerJson->getValue<std::string>("pathPrefix");
            route.prefix = true;
        } else {
            route.path = answerJson->getValue<std::string>("path");
        }
        route.host = answerJson->optValue<std::string>("host", "");
        route.method = answerJson->optValue<std::string>("method", "");
        if (answerJson->has("answer")) {
            route.answers.push_back(parseAnswer(*answerJson->getObject("answer")));
        }
        Poco::JSON::Array::Ptr answers = answerJson->getArray("answers");
        for (std::size_t a = 0; answers && a < answers->size(); ++a) {
            route.answers.push_back(parseAnswer(*answers->getObject(static_cast<unsigned>(a))));
        }
        if (route.answers.empty()) {
            throw std::runtime_error("route " + route.path + ": no answer");
        }
        scenario._routes.push_back(std::move(route));
    }
    return scenario;
}

Scenario Scenario::fromFile(const std::string& path) {
    return fromText(readFile(path));
}

Answer Scenario::answerFor(const std::string& method, const std::string& host,
                           const std::string& path) {
    std::lock_guard<std::mutex> lock(_mutex);
    for (Route& route : _routes) {
        if (!matches(path, route.path, route.prefix) ||
            (!route.host.empty() && route.host != host) ||
            (!route.method.empty() && route.method != method)) {
            continue;
        }
        const Answer& answer = route.answers[route.next];
        if (route.next + 1 < route.answers.size()) {
            ++route.next;
        }
        return answer;
    }
    for (const BuiltinRoute& route : builtinRoutes()) {
        if (matches(path, route.path, route.prefix)) {
            return route.answer;
        }
    }
    return unknownAddress(path);
}

}  // namespace UpdateServerTest
