// The update protocol's messages as the test server builds and reads them, by name, from the
// scenario's JSON fields. The generated classes are lite (no reflection), so each message has
// its own small encoder; add one here for every reply a scenario may name.
#pragma once

#include <Poco/JSON/Object.h>

#include <functional>
#include <map>
#include <string>

namespace UpdateServerTest {

// Encodes a reply message from its fields; throws std::runtime_error on an unknown field.
using ReplyEncoder = std::function<std::string(const Poco::JSON::Object& fields)>;
const std::map<std::string, ReplyEncoder>& replyEncoders();

// Decodes a request body sent to a path into JSON fields for the request record; returns null
// when the body does not parse.
using RequestDecoder = std::function<Poco::JSON::Object::Ptr(const std::string& body)>;
const std::map<std::string, RequestDecoder>& requestDecoders();

std::string encodeReply(const std::string& message, const Poco::JSON::Object& fields);

}  // namespace UpdateServerTest
