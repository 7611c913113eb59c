#include "Messages.h"

#include <stdexcept>

#include "UpCommon.pb.h"
#include "UpUpdate.pb.h"

namespace UpdateServerTest {

namespace pb = Zanvo::AntiVirus::UpdateServer::Service::Protobuf;

namespace {
// Walks the scenario's fields of one message; a name nobody asked for is a scenario typo.
class Fields {
public:
    Fields(const std::string& message, const Poco::JSON::Object& fields)
        : _message(message), _fields(fields) {}

    template <typename Set>
    void string(const std::string& name, Set set) {
        if (_fields.has(name)) {
            set(_fields.getValue<std::string>(name));
        }
        _known.push_back(name);
    }
    template <typename Set>
    void int32(const std::string& name, Set set) {
        if (_fields.has(name)) {
            set(_fields.getValue<int>(name));
        }
        _known.push_back(name);
    }
    void finish() const {
        for (const auto& [name, value] : _fields) {
            (void)value;
            bool known = false;
            for (const auto& k : _known) {
                known = known || k == name;
            }
            if (!known) {
                throw std::runtime_error(_message + " has no field '" + name + "'");
            }
        }
    }

private:
    std::string _message;
    const Poco::JSON::Object& _fields;
    std::vector<std::string> _known;
};

template <typename Message>
std::string serialize(const Message& message) {
    std::string bytes;
    message.SerializeToString(&bytes);
    return bytes;
}
}  // namespace

const std::map<std::string, ReplyEncoder>& replyEncoders() {
    static const std::map<std::string, ReplyEncoder> encoders = {
        {"ErrorResult",
         [](const Poco::JSON::Object& json) {
             pb::ErrorResult message;
             Fields fields("ErrorResult", json);
             fields.int32("error", [&](int v) { message.set_error(v); });
             fields.string("message", [&](const std::string& v) { message.set_message(v); });
             fields.finish();
             return serialize(message);
         }},
        {"RegionResult",
         [](const Poco::JSON::Object& json) {
             pb::RegionResult message;
             Fields fields("RegionResult", json);
             fields.int32("error", [&](int v) { message.set_error(v); });
             fields.string("name", [&](const std::string& v) { message.set_name(v); });
             fields.finish();
             return serialize(message);
         }},
    };
    return encoders;
}

const std::map<std::string, RequestDecoder>& requestDecoders() {
    // Keyed by request path, e.g. "/api/update/info".
    static const std::map<std::string, RequestDecoder> decoders = {};
    return decoders;
}

std::string encodeReply(const std::string& message, const Poco::JSON::Object& fields) {
    const auto found = replyEncoders().find(message);
    if (found == replyEncoders().end()) {
        throw std::runtime_error("unknown message '" + message + "'");
    }
    return found->second(fields);
}

}  // namespace UpdateServerTest
