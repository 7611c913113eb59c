#include "UpdateServerUri.h"

namespace Zanvo {
namespace AntiVirus {
namespace UpdateServer {
namespace Service {

const std::string UpdateServerUri::_status = "api/status";
const std::string UpdateServerUri::_auth = "api/auth";
const std::string UpdateServerUri::_login = "api/login";
const std::string UpdateServerUri::_update = "api/update";
const std::string UpdateServerUri::_common = "api/common";

namespace {
// Every address is HTTPS, whatever scheme the connection was made with.
const char* const kScheme = "https://";
}  // namespace

UpdateServerUri::UpdateServerUri(const std::string& host) : _host(host) {}

std::string UpdateServerUri::address(const std::string& basePath, const char* endpoint) const {
    return kScheme + _host + "/" + basePath + endpoint;
}

std::string UpdateServerUri::Base() const {
    return kScheme + _host;
}
std::string UpdateServerUri::ServerStatus() const {
    return address(_status);
}
std::string UpdateServerUri::AuthLogin() const {
    return address(_auth, "/login");
}
std::string UpdateServerUri::LoginInfo() const {
    return address(_login, "/info");
}
std::string UpdateServerUri::WelcomePageUrl() const {
    return address(_login, "/welcomepageurl");
}
std::string UpdateServerUri::UpdateVersion() const {
    return address(_update, "/version");
}
std::string UpdateServerUri::UpdateInfo() const {
    return address(_update, "/info");
}
std::string UpdateServerUri::UpdateCommonInfo() const {
    return address(_update, "/commoninfo");
}
std::string UpdateServerUri::UpdateProductInfo() const {
    return address(_update, "/productinfo");
}
std::string UpdateServerUri::UpdateConfirm() const {
    return address(_update, "/confirm");
}
std::string UpdateServerUri::UpdateUpgradeLinks() const {
    return address(_update, "/upgradelinks");
}
std::string UpdateServerUri::UpdateComputerId() const {
    return address(_update, "/computerid");
}
std::string UpdateServerUri::UpdateAction() const {
    return address(_update, "/action");
}
std::string UpdateServerUri::UpdateRegion() const {
    return address(_update, "/region");
}
std::string UpdateServerUri::CommonSendMail() const {
    return address(_common, "/sendmail");
}
std::string UpdateServerUri::CommonServerMessage() const {
    return address(_common, "/servermessage");
}
std::string UpdateServerUri::CommonTqi() const {
    return address(_common, "/tqi");
}
std::string UpdateServerUri::CommonLocation() const {
    return address(_common, "/location");
}

}  // namespace Service
}  // namespace UpdateServer
}  // namespace AntiVirus
}  // namespace Zanvo
