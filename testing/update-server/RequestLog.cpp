#include "RequestLog.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <sstream>
#include <stdexcept>

#include "Messages.h"
#include "harness/Base64Text.h"

namespace UpdateServerTest {

RequestLog::RequestLog(const std::string& path) : _out(path, std::ios::out | std::ios::app) {
    if (!_out) {
        throw std::runtime_error("cannot write the request record " + path);
    }
}

void RequestLog::write(const Poco::Net::HTTPServerRequest& request,
                       const ReceivedRequest& received) {
    Poco::JSON::Object record(Poco::JSON_PRESERVE_KEY_ORDER);
    record.set("local", received.local);
    record.set("tls", received.tls);
    record.set("method", request.getMethod());
    record.set("target", request.getURI());
    record.set("version", request.getVersion());
    record.set("host", received.host);
    record.set("path", received.path);
    Poco::JSON::Array headers;
    for (const auto& [name, value] : request) {
        Poco::JSON::Array pair;
        pair.add(name);
        pair.add(value);
        headers.add(pair);
    }
    record.set("headers", headers);
    record.set("body", toBase64(received.body));
    const auto decoder = requestDecoders().find(received.path);
    if (decoder != requestDecoders().end() && !received.body.empty()) {
        Poco::JSON::Object::Ptr decoded = decoder->second(received.body);
        if (decoded) {
            record.set("decoded", decoded);
        }
    }
    std::ostringstream line;
    record.stringify(line);
    std::lock_guard<std::mutex> lock(_mutex);
    _out << line.str() << '\n';
    _out.flush();
}

}  // namespace UpdateServerTest
