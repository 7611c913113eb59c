// The Freshor command-line application: options, configuration layers, logging set-up,
// pid file and the merge of the client settings file.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Util/AbstractConfiguration.h>
#include <Poco/Util/Application.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>
#include <Poco/Util/OptionSet.h>

#include <cstddef>
#include <string>
#include <vector>

// Called by the logging library once the log file reached its size limit, after it closed the
// file and before it begins a new one: moves the file aside and keeps the ten newest.
void rolloutHandler(const char* filename, std::size_t size);

class Freshor : public Poco::Util::Application {
public:
    Freshor();

    // Writes the usage and the option list to standard output and ends the process with 0.
    void printHelp();
    // Writes every key of the view to the log; credentials show only whether they are set.
    void printConfig(Poco::AutoPtr<Poco::Util::AbstractConfiguration> view);
    // Fills empty credentials, region and proxy settings from the client settings file.
    void read_config_file();

protected:
    ~Freshor() override;

    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    void defineOptions(Poco::Util::OptionSet& options) override;
    void handleOption(const std::string& name, const std::string& value) override;
    int main(const std::vector<std::string>& args) override;

    // Verbose threshold from LogLevel, then the copy of the log on standard output unless
    // Silent; both belong at the start of the run.
    void applyLogLevel();
    void applyStandardOutput();

    Poco::AutoPtr<Poco::Util::LayeredConfiguration> _config;
    Poco::AutoPtr<Poco::Util::MapConfiguration> _mapConfig;
    Poco::AutoPtr<Poco::Util::AbstractConfiguration> _commonView;
    std::string _pidFilePath;
    std::string _downloadDirectory;
    bool _encrypted = false;
    bool _downloadOnly = false;
    bool _updateCheck = false;
};
