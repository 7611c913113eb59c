/*
 * InternetUpdate gathers everything the session needs before it opens a connection, so a missing
 * client identifier ends the run without contacting the server. CheckProgramVersion supplies the
 * installed version from the system's package receipts. The setters' values are only read here,
 * never changed, and each call builds its own session. After connecting, the request type decides
 * between a version query and a full run.
 */
#include "RetailProgramUpdateLogic.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/StringTokenizer.h>

#include <algorithm>
#include <cstdint>
#include <exception>

#include "Log.h"
#include "MacOSRetailUpdateHelper.h"
#include "MacRetailProgramUpdateSslSession.h"
#include "PocoPipeSystemCall.h"
#include "SystemInfoCollect.h"
#include "VersionCompare.h"

namespace ZANVO {

namespace {

// Shared by two failures, an empty client identifier and a failed connection; only the log tells
// them apart.
const int kNoClient = -2;
const char* const kProgramPackages[] = {"de.zanvo.av"};

std::string versionText() {
    const int parts[] = {1, 1, 1710};
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
           std::to_string(parts[2]);
}

}  // namespace

// Gives "1.1.1710". It is built at run time during static initialisation, so static initialisers
// in other source files must not rely on it being set.
const std::string RetailProgramUpdateLogic::PACKAGE_VERSION = versionText();

RetailProgramUpdateLogic::RetailProgramUpdateLogic() = default;

RetailProgramUpdateLogic::~RetailProgramUpdateLogic() = default;

int RetailProgramUpdateLogic::InternetUpdate(RequestType request) {
    ZV_LOG_INFO << "RetailProgramUpdateLogic::InternetUpdate()\n";
    ZV_LOG_INFO << "RetailProgramUpdateLogic::InternetUpdate() update region : " << _region;
    ZV_LOG_INFO
        << "RetailProgramUpdateLogic::InternetUpdate() no vxr_server then use internet update\n";

    // Download-only mode is fixed at construction; later code does not pass it again.
    MacRetailProgramUpdateSslSession session(request == OnlyDownload);

    ZV_LOG_INFO << "before computing computerid";
    MacOSRetailUpdateHelper helper;
    // The cast keeps a minus sign out of the text: a 32-bit -1 is sent as "4294967295".
    session.setComputerId(std::to_string(static_cast<std::uint32_t>(helper.ComputerID())));
    const std::string clientId = helper.ClientID();
    if (clientId.empty()) {
        ZV_LOG_ERROR << "no clientID...";
        return kNoClient;
    }
    session.ClientID(clientId);
    session.ProductName(helper.ProductName());
    session.ProductVersion(PACKAGE_VERSION);
    ZV_LOG_INFO << "after Client ID";

    SystemInfoCollect facts("");
    const std::string computerName = facts.ComputerName();
    if (!computerName.empty()) {
        ZV_LOG_INFO << "Computer name = " << computerName;
        session.ComputerName(computerName);
    }
    const std::string osName = facts.OsName();
    if (!osName.empty()) {
        ZV_LOG_INFO << "os Name = " << osName;
        session.OperatingSystem(osName);
    }
    const std::string osVersion = facts.OsVersion();
    if (!osVersion.empty()) {
        ZV_LOG_INFO << "os Version =" << osVersion;
        session.OperatingSystemVersion(osVersion);
    }
    // Unlike the host facts above, which are left out when empty, a language is always sent.
    std::string language = "en-US";
    const std::string isoCode = facts.ISOLangCode();
    if (!isoCode.empty()) {
        language = isoCode;
        ZV_LOG_INFO << "locale = " << language;
    }
    session.ISOLanguageCode(language);

    session.setUserName(_userName);
    session.setPassWord(_password);
    if (!_region.empty()) {
        session.setRegion(_region);
    }
    if (!_proxyHost.empty()) {
        ZV_LOG_INFO << "ProxyHost: "
                    << "Available";
        session.setProxyHost(_proxyHost);
        if (!_proxyPort.empty()) {
            int port = 0;
            // A comma counts as a thousands separator, so "8,080" gives 8080. Text that does not
            // parse, or 0, leaves the session's port untouched.
            if (Poco::NumberParser::tryParse(_proxyPort, port, ',') && port != 0) {
                session.setProxyPort(port);
                ZV_LOG_INFO << "ProxyPort: "
                            << "Available";
            }
        }
        session.setProxyUserName(_proxyUserName);
        session.setProxyPassWord(_proxyPassword);
    }

    const std::string installed = CheckProgramVersion();
    ZV_LOG_INFO << "RetailProgramUpdateLogic::InternetUpdate() " << installed;
    session.setPath(_rootPath);
    session.setVersion(installed);
    session.setIncremental(true);

    if (!session.connectToServer()) {
        ZV_LOG_INFO
            << "RetailProgramUpdateLogic::InternetUpdate() can not connect to update server\n";
        return kNoClient;
    }
    // Both download requests go on to perform(); they differ only in the flag given to the
    // constructor.
    if (request == VersionCheck) {
        return session.requestVersion();
    }
    return session.perform();
}

std::string RetailProgramUpdateLogic::CheckProgramVersion() {
    std::string best;
    for (const char* package : kProgramPackages) {
        std::string candidate =
            PocoPipeCall({{"pkgutil", "--pkg-info", package}, {"grep", "-i", "version"}});
        // Cuts the label and the blank after it: "version: 1.1.1710" has its colon at 7, so nine
        // characters go.
        std::string::size_type colon = candidate.find(':');
        if (colon != std::string::npos) {
            candidate.erase(0, std::min(colon + 2, candidate.size()));
        }
        std::string::size_type lineEnd = candidate.find('\n');
        if (lineEnd != std::string::npos) {
            candidate.erase(lineEnd);
        }
        // The first candidate is taken even when empty; on a tie the later package wins.
        if (best.empty() || VersionCompare::CompareVersion(candidate, best) >= 0) {
            best = candidate;
        }
    }
    try {
        // Without options the tokenizer keeps empty parts, so "1..2" or "1.1." is rejected and
        // reported as no version.
        Poco::StringTokenizer parts(best, ".");
        for (const auto& part : parts) {
            if (part.empty()) {
                return std::string();
            }
        }
    } catch (...) {
        return std::string();
    }
    return best;
}

}  // namespace ZANVO
