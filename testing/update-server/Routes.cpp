#include "Routes.h"

#include "Messages.h"

namespace UpdateServerTest {

namespace {
Answer messageAnswer(const std::string& message, const Poco::JSON::Object& fields,
                     int status = 200) {
    Answer answer;
    answer.status = status;
    answer.contentType = "application/x-protobuf";
    answer.body = encodeReply(message, fields);
    return answer;
}

Poco::JSON::Object fields(std::initializer_list<std::pair<std::string, Poco::Dynamic::Var>> list) {
    Poco::JSON::Object object;
    for (const auto& [name, value] : list) {
        object.set(name, value);
    }
    return object;
}
}  // namespace

const std::vector<BuiltinRoute>& builtinRoutes() {
    static const std::vector<BuiltinRoute> table = [] {
        std::vector<BuiltinRoute> routes;
        // Status probe: any non-empty body proves the server is there.
        Answer status;
        status.body = "OK";
        routes.push_back({"/api/status", false, status});
        // Region request: the server assigns europ.
        routes.push_back(
            {"/api/update/region", false,
             messageAnswer("RegionResult", fields({{"error", 0}, {"name", "europ"}}))});
        return routes;
    }();
    return table;
}

Answer unknownAddress(const std::string& path) {
    return messageAnswer("ErrorResult",
                         fields({{"error", 404}, {"message", "no such address: " + path}}), 404);
}

}  // namespace UpdateServerTest
