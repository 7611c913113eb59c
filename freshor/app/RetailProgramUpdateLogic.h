// Turns one request of the run into one update session: fills it with the machine identity, the
// host facts, the credentials and settings and the installed program version, and runs it.
#pragma once

#include <string>

namespace ZANVO {

class RetailProgramUpdateLogic {
public:
    enum RequestType { VersionCheck = 0, OnlyDownload = 1, DownloadAndInstall = 2 };

    RetailProgramUpdateLogic();
    ~RetailProgramUpdateLogic();

    void SetUserName(std::string userName) { _userName = std::move(userName); }
    void SetPassword(std::string password) { _password = std::move(password); }
    void SetRegion(std::string region) { _region = std::move(region); }
    void SetProxyHost(std::string host) { _proxyHost = std::move(host); }
    void SetProxyPort(std::string port) { _proxyPort = std::move(port); }
    void SetProxyUsername(std::string userName) { _proxyUserName = std::move(userName); }
    void SetProxyPassword(std::string password) { _proxyPassword = std::move(password); }
    void SetRootPath(std::string path) { _rootPath = std::move(path); }

    // The session's result code, or -2 when there is no client identifier or no server.
    int InternetUpdate(RequestType request);
    // The installed version of the program package, or empty.
    std::string CheckProgramVersion();

    static const std::string PACKAGE_VERSION;

private:
    std::string _userName;
    std::string _password;
    std::string _region;
    std::string _proxyHost;
    std::string _proxyPort;
    std::string _proxyUserName;
    std::string _proxyPassword;
    std::string _rootPath;
};

}  // namespace ZANVO
