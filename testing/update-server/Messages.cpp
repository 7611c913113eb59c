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
        {"UpdateInfoResult",
         [](const Poco::JSON::Object& json) {
             pb::UpdateInfoResult m;
             Fields f("UpdateInfoResult", json);
             f.int32("error", [&](int v) { m.set_error(v); });
             f.string("token", [&](const std::string& v) { m.set_token(v); });
             f.string("upgradesetupurl", [&](const std::string& v) { m.set_upgradesetupurl(v); });
             f.int32("srvmesstextid", [&](int v) { m.set_srvmesstextid(v); });
             f.int32("updateactioncontentid", [&](int v) { m.set_updateactioncontentid(v); });
             f.string("version", [&](const std::string& v) { m.set_version(v); });
             f.string("downloaduri", [&](const std::string& v) { m.set_downloaduri(v); });
             f.string("shadatadownloaduri",
                      [&](const std::string& v) { m.set_shadatadownloaduri(v); });
             f.string("shaconfigfile", [&](const std::string& v) { m.set_shaconfigfile(v); });
             f.int32("guinewscounter", [&](int v) { m.set_guinewscounter(v); });
             f.int32("featureflags", [&](int v) { m.set_featureflags(v); });
             f.int32("netmonmetricscount", [&](int v) { m.set_netmonmetricscount(v); });
             f.string("lastguinewsdate", [&](const std::string& v) { m.set_lastguinewsdate(v); });
             f.finish();
             return serialize(m);
         }},
        {"ConfirmUpdateResult",
         [](const Poco::JSON::Object& json) {
             pb::ConfirmUpdateResult m;
             Fields f("ConfirmUpdateResult", json);
             f.int32("error", [&](int v) { m.set_error(v); });
             f.finish();
             return serialize(m);
         }},
    };
    return encoders;
}

namespace {
// Present fields only, so a test sees what the client left out.
Poco::JSON::Object::Ptr clientFields(const pb::ClientIdentifier& c) {
    Poco::JSON::Object::Ptr o = new Poco::JSON::Object;
    if (c.has_clientid())
        o->set("clientid", c.clientid());
    if (c.has_computername())
        o->set("computername", c.computername());
    if (c.has_operatingsystem())
        o->set("operatingsystem", c.operatingsystem());
    if (c.has_operatingsystemversion())
        o->set("operatingsystemversion", c.operatingsystemversion());
    if (c.has_productname())
        o->set("productname", c.productname());
    if (c.has_productversion())
        o->set("productversion", c.productversion());
    if (c.has_isolanguagecode())
        o->set("isolanguagecode", c.isolanguagecode());
    return o;
}

Poco::JSON::Object::Ptr decodeUpdateInfo(const std::string& body) {
    pb::UpdateInfo m;
    if (!m.ParseFromString(body)) {
        return nullptr;
    }
    Poco::JSON::Object::Ptr o = new Poco::JSON::Object;
    // The credentials are recorded as present or not, never as text.
    if (m.has_username())
        o->set("username", m.username().empty() ? "" : "<set>");
    if (m.has_password())
        o->set("password", m.password().empty() ? "" : "<set>");
    if (m.has_component())
        o->set("component", m.component());
    if (m.has_language())
        o->set("language", m.language());
    if (m.has_computerid())
        o->set("computerid", m.computerid());
    if (m.has_currentversion())
        o->set("currentversion", m.currentversion());
    if (m.has_clientidentifier())
        o->set("clientidentifier", clientFields(m.clientidentifier()));
    return o;
}

Poco::JSON::Object::Ptr decodeConfirmUpdate(const std::string& body) {
    pb::ConfirmUpdate m;
    if (!m.ParseFromString(body)) {
        return nullptr;
    }
    Poco::JSON::Object::Ptr o = new Poco::JSON::Object;
    if (m.has_component())
        o->set("component", m.component());
    if (m.has_version())
        o->set("version", m.version());
    if (m.has_computerid())
        o->set("computerid", m.computerid());
    if (m.has_clientidentifier())
        o->set("clientidentifier", clientFields(m.clientidentifier()));
    return o;
}
}  // namespace

const std::map<std::string, RequestDecoder>& requestDecoders() {
    // Keyed by request path, e.g. "/api/update/info".
    static const std::map<std::string, RequestDecoder> decoders = {
        {"/api/update/info", decodeUpdateInfo},
        {"/api/update/confirm", decodeConfirmUpdate},
    };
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
