#include "SystemInfoCollect.h"

#include "PocoPipeSystemCall.h"
#include "PropertyFile.h"

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Types.h>
#include <Poco/Util/PropertyFileConfiguration.h>
#include <Poco/Util/SystemConfiguration.h>

#include <fstream>
#include <utility>

namespace {

const char kOsName[] = "Mac OS X";
const char kCpuInfoFile[] = "/proc/cpuinfo";
// "ProductVersion", the colon and the tab before the value.
const std::size_t kProductVersionPrefix = 16;

bool HasCpuInfo() {
    try {
        return Poco::File(kCpuInfoFile).exists();
    } catch (...) {
        return false;
    }
}

// The value of the first "key : value" line of the processor information file.
std::string CpuInfoValue(const std::string& key) {
    std::ifstream in(kCpuInfoFile);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && Poco::trim(line.substr(0, colon)) == key)
            return Poco::trim(line.substr(colon + 1));
    }
    return std::string();
}

std::string SysctlPipeline(const std::string& name) {
    return ZANVO::PocoPipeCall({{"sysctl", name}, {"cut", "-d", ":", "-f2-"}, {"tr", "-d", "' '"}});
}

std::string CpuFact(const std::string& cpuInfoKey, const std::string& sysctlName) {
    try {
        if (HasCpuInfo())
            return CpuInfoValue(cpuInfoKey);
        return SysctlPipeline(sysctlName);
    } catch (...) {
        return std::string();
    }
}

Poco::StringTokenizer LocaleParts() {
    const std::string locale =
        ZANVO::PocoPipeCall({{"defaults", "read", ".GlobalPreferences", "AppleLocale"}});
    return Poco::StringTokenizer(
        locale, "_", Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
}

}  // namespace

SystemInfoCollect::SystemInfoCollect(std::string cfgPath) : _cfgPath(std::move(cfgPath)) {}

std::string SystemInfoCollect::ComputerName() {
    try {
        Poco::AutoPtr<Poco::Util::SystemConfiguration> system(new Poco::Util::SystemConfiguration);
        return system->getString("system.nodeName");
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string SystemInfoCollect::OsName() {
    return std::string(kOsName) + " " + ZANVO::PocoPipeCall({{"uname", "-m"}});
}

std::string SystemInfoCollect::OsVersion() {
    try {
        const ZANVO::PipeDetail::TChildResult child =
            ZANVO::PipeDetail::RunInheritingInput({"sw_vers"});
        if (child.status != 0)
            return std::string();
        const std::string& out = child.output;
        const std::size_t product = out.find("ProductVersion");
        const std::size_t build = out.find("BuildVersion");
        if (product == std::string::npos || build == std::string::npos)
            return std::string();
        // Up to the line break that ends the version line.
        const std::size_t begin = product + kProductVersionPrefix;
        if (build < begin + 1)
            return std::string();
        return out.substr(begin, build - 1 - begin);
    } catch (...) {
        return std::string();
    }
}

std::string SystemInfoCollect::ISOLangCode() {
    try {
        const Poco::StringTokenizer parts = LocaleParts();
        if (parts.count() == 0)
            return std::string();
        std::string language = parts[0];
        if (language.size() > 5)
            language.resize(2);
        return language;
    } catch (...) {
        return std::string();
    }
}

std::string SystemInfoCollect::CountryCode() {
    try {
        const Poco::StringTokenizer parts = LocaleParts();
        return parts.count() >= 2 ? parts[1] : std::string();
    } catch (...) {
        return std::string();
    }
}

std::string SystemInfoCollect::Distribution() {
    return kOsName;
}

std::string SystemInfoCollect::KernelVersion() {
    const ZANVO::PipeDetail::TChildResult child = ZANVO::PipeDetail::RunCollecting({"uname", "-r"});
    return child.status == 0 ? child.output : std::string();
}

int SystemInfoCollect::MemorySizeMb() {
    return 0;
}

int SystemInfoCollect::DiskSizeMb() {
    try {
        const std::string size = ZANVO::PocoPipeCall(
            {{"df", "-lm"}, {"grep", "^/dev/"}, {"head", "-n", "1"}, {"awk", "{ print $2 }"}});
        // The number parser takes no trailing line break.
        int megabytes = 0;
        Poco::NumberParser::tryParse(Poco::trim(size), megabytes, ',');
        return megabytes;
    } catch (...) {
        return 0;
    }
}

std::string SystemInfoCollect::CpuIdentifier() {
    return CpuFact("model name", "machdep.cpu.brand_string");
}

std::string SystemInfoCollect::CpuVendor() {
    return CpuFact("vendor_id", "machdep.cpu.vendor");
}

unsigned int SystemInfoCollect::CpuSpeedMhz() {
    try {
        if (HasCpuInfo()) {
            std::string mhz = CpuInfoValue("cpu MHz");
            const std::size_t dot = mhz.find('.');
            if (dot != std::string::npos)
                mhz.resize(dot);
            int value = 0;
            Poco::NumberParser::tryParse(mhz, value, ',');
            return static_cast<unsigned int>(value);
        }
        const std::string hertz = SysctlPipeline("hw.cpufrequency");
        if (hertz.empty())
            return 0;
        Poco::UInt64 value = 0;
        Poco::NumberParser::tryParseUnsigned64(Poco::trim(hertz), value, ',');
        return static_cast<unsigned int>(value / 1000000);
    } catch (...) {
        return 0;
    }
}

std::string SystemInfoCollect::GetPropertyFromCfgFile(const std::string& key,
                                                      const std::string& path) {
    const std::string& file = path.empty() ? _cfgPath : path;
    if (file.empty())
        return std::string();
    try {
        if (!Poco::File(file).exists())
            return std::string();
        return ZANVO::loadPropertyFile(file)->getRawString(key, std::string());
    } catch (...) {
        return std::string();
    }
}

int SystemInfoCollect::GetIntFromCfgFile(const std::string& key, const std::string& path) {
    const std::string& file = path.empty() ? _cfgPath : path;
    if (file.empty())
        return 0;
    try {
        return ZANVO::loadPropertyFile(file)->getInt(key, 0);
    } catch (...) {
        return 0;
    }
}

void SystemInfoCollect::Save(const std::string& key, const std::string& value) {
    if (_cfgPath.empty())
        return;
    try {
        Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> cfg =
            ZANVO::loadPropertyFile(_cfgPath);
        cfg->setString(key, value);
        cfg->save(_cfgPath);
    } catch (...) {
    }
}

void SystemInfoCollect::Save(const std::string& key, int value) {
    Save(key, std::to_string(value));
}
