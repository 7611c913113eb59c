#pragma once

#include <string>

// Descriptive facts about the host, each asked afresh; a fact that cannot be read is "" or 0.
// Also reads and writes single values of a property file.
class SystemInfoCollect {
public:
    // cfgPath: the property file used when an operation gets no path of its own (may be empty).
    explicit SystemInfoCollect(std::string cfgPath);

    std::string ComputerName();
    std::string OsName();
    std::string OsVersion();
    std::string ISOLangCode();
    std::string CountryCode();
    std::string Distribution();
    // The kernel release with its line break. Lets a failure to create the process through.
    std::string KernelVersion();
    int MemorySizeMb();
    int DiskSizeMb();
    std::string CpuIdentifier();
    std::string CpuVendor();
    unsigned int CpuSpeedMhz();

    std::string GetPropertyFromCfgFile(const std::string& key, const std::string& path);
    int GetIntFromCfgFile(const std::string& key, const std::string& path);
    // Changes one key of an existing file at cfgPath; never creates the file.
    void Save(const std::string& key, const std::string& value);
    void Save(const std::string& key, int value);

private:
    std::string _cfgPath;
};
