// Absolute request addresses of the update server's HTTP interface for one host.
#pragma once

#include <string>

namespace Zanvo {
namespace AntiVirus {
namespace UpdateServer {
namespace Service {

class UpdateServerUri {
public:
    explicit UpdateServerUri(const std::string& host);

    std::string Base() const;
    std::string ServerStatus() const;
    std::string AuthLogin() const;
    std::string LoginInfo() const;
    std::string WelcomePageUrl() const;
    std::string UpdateVersion() const;
    std::string UpdateInfo() const;
    std::string UpdateCommonInfo() const;
    std::string UpdateProductInfo() const;
    std::string UpdateConfirm() const;
    std::string UpdateUpgradeLinks() const;
    std::string UpdateComputerId() const;
    std::string UpdateAction() const;
    std::string UpdateRegion() const;
    std::string CommonSendMail() const;
    std::string CommonServerMessage() const;
    std::string CommonTqi() const;
    std::string CommonLocation() const;

    // Base paths of the interface.
    static const std::string _status;
    static const std::string _auth;
    static const std::string _login;
    static const std::string _update;
    static const std::string _common;

private:
    std::string address(const std::string& basePath, const char* endpoint = "") const;

    std::string _host;
};

}  // namespace Service
}  // namespace UpdateServer
}  // namespace AntiVirus
}  // namespace Zanvo
