#include "Freshor.h"

#include "ForeignWrite.h"
#include "Log.h"
#include "Paths.h"
#include "PropertyFile.h"
#include "RetailProgramUpdateLogic.h"
#include "zvcrypto.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/NumberParser.h>
#include <Poco/StreamCopier.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/IniFileConfiguration.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/PropertyFileConfiguration.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <filesystem>
#include <system_error>

using Poco::AutoPtr;
using Poco::Util::AbstractConfiguration;
using Poco::Util::Option;
using Poco::Util::OptionSet;

// Where the log lives; rolled files are this name with a time stamp appended.
static const std::string log_path = ZANVO::Paths::kLogDir;
static const std::string log_file_name = ZANVO::Paths::kLogFileName;

namespace {

const std::size_t kMaxLogFileSize = 10485760;  // bytes; then the log rolls over
const std::size_t kRolledFilesKept = 10;

// Settings whose values never reach the log.
const char* const kSecretKeys[] = {"Username", "Password", "ProxyUser", "ProxyPassword"};

bool isSecretKey(const std::string& key) {
    return std::find(std::begin(kSecretKeys), std::end(kSecretKeys), key) != std::end(kSecretKeys);
}

// An "on or off" switch is on for any value but the empty text and "off".
bool isOn(const std::string& value) {
    return !value.empty() && value != "off";
}

// Result of a run without credentials or without a download directory.
const int kMissingSetting = -1;

// False only when the download directory is missing and cannot be made (one level). Whatever
// else stands under its name is left to the steps that use it, which fail there.
bool prepareDownloadDirectory(const std::string& directory) {
    try {
        Poco::File dir(directory);
        if (!dir.exists() && ::mkdir(directory.c_str(), 0755) != 0 && !dir.isDirectory()) {
            return false;
        }
    } catch (...) {
        return false;
    }
    return true;
}

// What is checked there is installed as root: a directory that someone else could change (his
// own, one open to others, or one reached through a link he could replace) would let him swap
// the checked package for his own before the installer reads it.
bool closedDownloadDirectory(const std::string& directory) {
    const std::string foreign = ZANVO::foreignWritableEntry(directory);
    if (!foreign.empty()) {
        ZV_LOG_ERROR << "download directory refused: another user can change " << foreign;
        return false;
    }
    return true;
}

// An entry that is gone already needs no removal.
bool removedOrGone(int result) {
    return result == 0 || errno == ENOENT;
}

// Removes the entry name of the open directory dirFd without following links: a link is removed
// itself, a real directory with its content. Everything goes through descriptors, so a folder
// swapped for a link while it is being emptied leads nowhere else. False at the first entry that
// stays.
bool removeWithoutFollowing(int dirFd, const std::string& name) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return removedOrGone(::unlinkat(dirFd, name.c_str(), 0));
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string child = entry->d_name;
        if (child != "." && child != "..") {
            names.push_back(child);
        }
    }
    bool removed = true;
    for (const auto& child : names) {
        if (!removeWithoutFollowing(::dirfd(dir), child)) {
            removed = false;
            break;
        }
    }
    ::closedir(dir);
    return removed && removedOrGone(::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR));
}

// Old program packages in the download directory: names with the extension "pkg" whose base
// name holds "ZANVO". False when the walk broke off, at the first entry that could not be removed
// or when the directory cannot be listed.
bool removeOldPackages(const std::string& directory) {
    try {
        std::vector<std::string> names;
        Poco::File(directory).list(names);
        const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0) {
            return false;
        }
        for (const auto& name : names) {
            const std::string::size_type dot = name.rfind('.');
            if (dot == std::string::npos || name.substr(dot + 1) != "pkg" ||
                name.substr(0, dot).find("ZANVO") == std::string::npos) {
                continue;
            }
            if (!removeWithoutFollowing(dirFd, name)) {
                ::close(dirFd);
                return false;
            }
        }
        ::close(dirFd);
    } catch (Poco::Exception&) {
        return false;
    }
    return true;
}

// What the state file holds while a run is under way: a run that is killed or crashes before
// its end must not read as a successful one, which a missing status would.
const int kRunNotEnded = Poco::Util::Application::EXIT_SOFTWARE;

// Loads the state file, changes it and saves it back, when the file exists. False when it
// cannot be read or written.
template <typename Change>
bool changeStateFile(Change change) {
    try {
        if (!Poco::File(ZANVO::Paths::kStateFile).exists()) {
            return true;
        }
        AutoPtr<Poco::Util::PropertyFileConfiguration> state =
            ZANVO::loadPropertyFile(ZANVO::Paths::kStateFile);
        change(*state);
        state->save(ZANVO::Paths::kStateFile);
    } catch (...) {
        return false;
    }
    return true;
}

// Drops the previous run's keys from the state file, and marks this run as not ended yet.
bool startRunInStateFile() {
    return changeStateFile([](Poco::Util::PropertyFileConfiguration& state) {
        state.remove("ProgramUpdateAvailableTime");
        state.setInt("UpdateStatus", kRunNotEnded);
    });
}

// Keeps the full result code of a failed run; a successful one leaves no status.
bool recordResult(int result) {
    return changeStateFile([result](Poco::Util::PropertyFileConfiguration& state) {
        if (result != 0) {
            state.setInt("UpdateStatus", result);
        } else {
            state.remove("UpdateStatus");
        }
    });
}

std::string decipher(const std::string& stored) {
    return FastCryptor().decrypten(stored);
}

// A settings file that cannot be read throws, which ends the run through the frame.
AutoPtr<Poco::Util::PropertyFileConfiguration> loadClientSettings() {
    return ZANVO::loadPropertyFile(ZANVO::Paths::kClientSettingsFile);
}

}  // namespace

void rolloutHandler(const char* filename, std::size_t size) {
    std::printf("************** Rolling out [%s] because it reached [%zu bytes]\n", filename, size);
    std::fflush(stdout);

    char stamp[32] = "";
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr) {
        std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    }

    // Called from inside a logging call: nothing here may throw or log.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::rename(filename, log_path + log_file_name + stamp, ec);

    std::vector<std::string> names;
    for (fs::directory_iterator it(log_path, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // The log file itself is only there when the move failed; it is never trimmed.
        if (name != log_file_name && name.compare(0, log_file_name.size(), log_file_name) == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; names.size() - i > kRolledFilesKept; ++i) {
        fs::remove(log_path + names[i], ec);
    }
}

Freshor::Freshor()
    : _config(new Poco::Util::LayeredConfiguration), _mapConfig(new Poco::Util::MapConfiguration) {
    try {
        _config->add(new Poco::Util::IniFileConfiguration, 0, false);
        _config->add(_mapConfig, -100, true);
        _commonView = _config->createView("common");
    } catch (const Poco::Exception& e) {
        ZV_LOG_ERRORLEVEL << e.displayText();
    } catch (const std::exception& e) {
        ZV_LOG_ERRORLEVEL << e.what();
    } catch (...) {
        ZV_LOG_ERRORLEVEL << "Unknown exception";
    }
}

Freshor::~Freshor() = default;

void Freshor::defineOptions(OptionSet& options) {
    Application::defineOptions(options);

    struct Entry {
        const char* name;
        const char* letter;
        const char* argument;  // nullptr: the option takes none
        const char* description;
    };
    static const Entry table[] = {
        {"ProxyHost", "", "<ProxyHost>", "Proxy server host name"},
        {"ProxyPort", "", "<ProxyPort>", "Proxy server port"},
        {"ProxyUser", "", "<ProxyUser>", "Proxy server user name"},
        {"ProxyPassword", "", "<ProxyPassword>", "Proxy server password"},
        {"Username", "u", "<Username>", "Internet Update user name"},
        {"Password", "p", "<Password>", "Internet Update password"},
        {"ComputerId", "c", "<ComputerId>", "computer id for retail version"},
        {"Region", "r", "<Region>", "Internet Update Region"},
        {"Directory", "d", "<Path>", "Path to save downloaded files to"},
        {"LogLevel", "l", "<0-10>", "Log Level"},
        {"Help", "h", nullptr, "Display this help screen"},
        {"UpdateCheck", "x", nullptr, "Software update check"},
        {"Silent", "", "on or off", "no standard output"},
        {"Encrypted", "e", "on or off", "Encrypted input"},
        {"DownloadOnly", "", "<on or off>", "Only download file no installation."},
    };
    for (const Entry& e : table) {
        Option option(e.name, e.letter, e.description, false);
        option.repeatable(false);
        if (e.argument != nullptr) {
            option.argument(e.argument, true);
        }
        options.addOption(option);
    }
}

void Freshor::handleOption(const std::string& name, const std::string& value) {
    Application::handleOption(name, value);
    if (name == "Help") {
        printHelp();
    }
    _mapConfig->createView("common")->setString(name, value);
}

void Freshor::printHelp() {
    std::printf("Usage: %s [<options>] \n\n", commandName().c_str());
    std::fflush(stdout);

    Poco::Util::HelpFormatter helpFormatter(options());
    helpFormatter.setCommand(commandName());
    helpFormatter.setUsage("OPTIONS");
    helpFormatter.setUnixStyle(true);
    helpFormatter.setAutoIndent();
    helpFormatter.setHeader("*****   ZANVO Retail Update line client   *****");
    helpFormatter.format(std::cout);
    std::cout.flush();

    stopOptionsProcessing();
    std::exit(0);
}

void Freshor::printConfig(AutoPtr<AbstractConfiguration> view) {
    AbstractConfiguration::Keys keys;
    view->keys(keys);
    for (const std::string& key : keys) {
        if (view->hasProperty(key)) {
            const std::string value = view->getString(key, "");
            ZV_LOG_INFO << key << " : " << (isSecretKey(key) ? ZANVO::presence(value) : value);
        } else {
            ZV_LOG_INFO << "[" << key << "]";
        }
        printConfig(view->createView(key));
    }
}

void Freshor::read_config_file() {
    ZV_LOG_INFO << "Freshor::main() internet update.";

    const std::string userName = _commonView->getString("Username", "");
    const std::string password = _commonView->getString("Password", "");
    ZV_LOG_INFO << "UserName   : " << ZANVO::presence(userName);
    ZV_LOG_INFO << "Password   : " << ZANVO::presence(password);

    AutoPtr<Poco::Util::PropertyFileConfiguration> file;
    if (Poco::File(ZANVO::Paths::kClientSettingsFile).exists()) {
        file = loadClientSettings();
    }

    // Stored credentials are always enciphered; the command line's only when Encrypted says so.
    auto mergeSecret = [&](const std::string& key) {
        const std::string given = _commonView->getString(key, "");
        if (given.empty()) {
            const std::string stored = file ? file->getString(key, "") : std::string();
            if (!stored.empty()) {
                _commonView->setString(key, decipher(stored));
            }
        } else if (_encrypted) {
            _commonView->setString(key, decipher(given));
        }
    };
    auto mergePlain = [&](const std::string& key) {
        if (file && _commonView->getString(key, "").empty()) {
            _commonView->setString(key, file->getString(key, ""));
        }
    };

    mergeSecret("Username");
    mergeSecret("Password");
    mergePlain("Region");
    mergePlain("ProxyHost");
    mergePlain("ProxyPort");
    mergePlain("ProxyUser");
    mergeSecret("ProxyPassword");
}

void Freshor::initialize(Poco::Util::Application& self) {
    const std::string logFile = log_path + log_file_name;

    // The library learns the size of a file it finds only after its first write, which would
    // then land in the old file: a full log is rolled over before the logger opens it.
    std::error_code ec;
    const std::uintmax_t existing = std::filesystem::file_size(logFile, ec);
    if (!ec && existing >= kMaxLogFileSize) {
        rolloutHandler(logFile.c_str(), static_cast<std::size_t>(existing));
    }

    el::Configurations conf;
    conf.setToDefault();
    conf.set(el::Level::Global, el::ConfigurationType::Filename, logFile);
    conf.set(el::Level::Global, el::ConfigurationType::MaxLogFileSize,
             std::to_string(kMaxLogFileSize));
    conf.set(el::Level::Global, el::ConfigurationType::ToFile, "true");
    conf.set(el::Level::Global, el::ConfigurationType::Format, "%datetime %msg");
    conf.set(el::Level::Global, el::ConfigurationType::Enabled, "true");
    conf.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
    conf.set(el::Level::Global, el::ConfigurationType::SubsecondPrecision, "6");
    conf.set(el::Level::Global, el::ConfigurationType::PerformanceTracking, "true");
    conf.set(el::Level::Global, el::ConfigurationType::LogFlushThreshold, "1");
    el::Loggers::reconfigureLogger("default", conf);
    el::Loggers::addFlag(el::LoggingFlag::StrictLogFileSizeCheck);
    el::Helpers::installPreRollOutCallback(rolloutHandler);

    Application::initialize(self);

    el::Loggers::setVerboseLevel(10);

    _pidFilePath = std::string(ZANVO::Paths::kPidDir) + commandName() + ".pid";
    {
        std::ofstream pidFile(_pidFilePath, std::ios::out | std::ios::trunc);
        pidFile << ::getpid();
    }
    ZV_LOG_INFO << "Pid file created: " << _pidFilePath;
}

void Freshor::uninitialize() {
    std::error_code ec;
    if (std::filesystem::exists(_pidFilePath, ec)) {
        std::filesystem::remove(_pidFilePath, ec);
    }
    ZV_LOG_INFO << "Pid file removed: " << _pidFilePath;
    Application::uninitialize();
}

void Freshor::applyLogLevel() {
    const std::string logLevel = _commonView->getString("LogLevel", "");
    if (logLevel.empty()) {
        el::Loggers::setVerboseLevel(10);
        ZV_LOG_TRACE(0) << "LOGLEVEL: " << 10;
        return;
    }
    int level = 0;
    Poco::NumberParser::tryParse(logLevel, level, ',');
    // The library caps the threshold at 9; a negative level wraps to a large one.
    el::Loggers::setVerboseLevel(static_cast<std::uint16_t>(level));
    ZV_LOG_TRACE(0) << "LOGLEVEL: " << level;
}

void Freshor::applyStandardOutput() {
    const std::string silent = _commonView->getString("Silent", "");
    if (silent.empty() || silent == "off") {
        // Merged over the file settings: the log file stays as it is.
        el::Configurations conf;
        conf.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "true");
        el::Loggers::reconfigureLogger("default", conf);
    }
}

int Freshor::main(const std::vector<std::string>& /*args*/) {
    applyLogLevel();
    applyStandardOutput();

    _downloadOnly = isOn(_commonView->getString("DownloadOnly", ""));
    _encrypted = isOn(_commonView->getString("Encrypted", ""));
    _downloadDirectory = _commonView->getString("Directory", ZANVO::Paths::kDefaultDownloadDir);

    read_config_file();

    const std::string userName = _commonView->getString("Username", "");
    const std::string password = _commonView->getString("Password", "");
    const std::string region = _commonView->getString("Region", "");
    if (userName.empty()) {
        ZV_LOG_ERRORLEVEL << "username is(are) not set";
        return kMissingSetting;
    }
    if (password.empty()) {
        ZV_LOG_ERROR << "password is not set";
        return kMissingSetting;
    }
    _updateCheck = _commonView->hasOption("UpdateCheck");

    ZANVO::RetailProgramUpdateLogic logic;
    logic.SetUserName(userName);
    logic.SetPassword(password);
    logic.SetRegion(region);
    const std::string proxyHost = _commonView->getString("ProxyHost", "");
    if (!proxyHost.empty()) {
        logic.SetProxyHost(proxyHost);
        logic.SetProxyPort(_commonView->getString("ProxyPort", ""));
        logic.SetProxyUsername(_commonView->getString("ProxyUser", ""));
        logic.SetProxyPassword(_commonView->getString("ProxyPassword", ""));
    }

    if (!prepareDownloadDirectory(_downloadDirectory)) {
        return kMissingSetting;
    }
    if (!closedDownloadDirectory(_downloadDirectory)) {
        // Nothing is fetched or installed: the state file must not go on reading as the last
        // run's success, nor offer a package kept in that directory.
        if (!changeStateFile([](Poco::Util::PropertyFileConfiguration& state) {
                state.remove("ProgramUpdateAvailableTime");
                state.setInt("UpdateStatus", kMissingSetting);
            })) {
            ZV_LOG_ERROR << "Exception!";
        }
        return kMissingSetting;
    }
    if (!removeOldPackages(_downloadDirectory)) {
        ZV_LOG_ERROR << "try to clean path failed by Poco exception.";
    }
    if (!startRunInStateFile()) {
        ZV_LOG_ERROR << "Exception!";
    }

    logic.SetRootPath(_downloadDirectory);
    ZANVO::RetailProgramUpdateLogic::RequestType request =
        _updateCheck    ? ZANVO::RetailProgramUpdateLogic::VersionCheck
        : _downloadOnly ? ZANVO::RetailProgramUpdateLogic::OnlyDownload
                        : ZANVO::RetailProgramUpdateLogic::DownloadAndInstall;
    int result = 0;
    try {
        result = logic.InternetUpdate(request);
    } catch (...) {
        // The frame ends the process with its software-error status; a state file the run
        // made on its way holds no status yet.
        if (!recordResult(Poco::Util::Application::EXIT_SOFTWARE)) {
            ZV_LOG_ERROR << "Exception!";
        }
        throw;
    }

    if (!recordResult(result)) {
        ZV_LOG_ERROR << "Exception!";
    }
    if (result != 0) {
        ZV_LOG_ERROR << "Software update failed: " << result;
    }
    return result;
}
