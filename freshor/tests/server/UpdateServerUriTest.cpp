#include "UpdateServerUri.h"

#include <gtest/gtest.h>

using Zanvo::AntiVirus::UpdateServer::Service::UpdateServerUri;

namespace {

struct Builder {
    const char* name;
    std::string (UpdateServerUri::*build)() const;
    const char* path;  // what follows "https://" and the host
};

const Builder kBuilders[] = {
    {"Base", &UpdateServerUri::Base, ""},
    {"ServerStatus", &UpdateServerUri::ServerStatus, "/api/status"},
    {"AuthLogin", &UpdateServerUri::AuthLogin, "/api/auth/login"},
    {"LoginInfo", &UpdateServerUri::LoginInfo, "/api/login/info"},
    {"WelcomePageUrl", &UpdateServerUri::WelcomePageUrl, "/api/login/welcomepageurl"},
    {"UpdateVersion", &UpdateServerUri::UpdateVersion, "/api/update/version"},
    {"UpdateInfo", &UpdateServerUri::UpdateInfo, "/api/update/info"},
    {"UpdateCommonInfo", &UpdateServerUri::UpdateCommonInfo, "/api/update/commoninfo"},
    {"UpdateProductInfo", &UpdateServerUri::UpdateProductInfo, "/api/update/productinfo"},
    {"UpdateConfirm", &UpdateServerUri::UpdateConfirm, "/api/update/confirm"},
    {"UpdateUpgradeLinks", &UpdateServerUri::UpdateUpgradeLinks, "/api/update/upgradelinks"},
    {"UpdateComputerId", &UpdateServerUri::UpdateComputerId, "/api/update/computerid"},
    {"UpdateAction", &UpdateServerUri::UpdateAction, "/api/update/action"},
    {"UpdateRegion", &UpdateServerUri::UpdateRegion, "/api/update/region"},
    {"CommonSendMail", &UpdateServerUri::CommonSendMail, "/api/common/sendmail"},
    {"CommonServerMessage", &UpdateServerUri::CommonServerMessage, "/api/common/servermessage"},
    {"CommonTqi", &UpdateServerUri::CommonTqi, "/api/common/tqi"},
    {"CommonLocation", &UpdateServerUri::CommonLocation, "/api/common/location"},
};

TEST(UpdateServerUriTest, EveryBuilder_HttpsHostAndPath) {
    // A host name is inserted as given: no check, no escaping, no scheme of its own.
    for (const std::string host : {"n192-0-2-10.update.zanvo.test", "", "host:8443", "a b/c"}) {
        const UpdateServerUri uri(host);
        for (const Builder& builder : kBuilders) {
            EXPECT_EQ((uri.*builder.build)(), "https://" + host + builder.path)
                << builder.name << " for host '" << host << "'";
        }
    }
}

}  // namespace
