#pragma once

#include <Poco/File.h>
#include <Poco/FileStream.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

// True inside testing/sandbox, where /tmp and /etc are private to the test.
inline bool InSandbox() {
    const char* inner = std::getenv("ZANVO_SANDBOX_INNER");
    return inner != nullptr && std::string(inner) == "1";
}

inline void WriteText(const std::string& path, const std::string& text) {
    Poco::FileOutputStream out(path);
    out << text;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// This process's standard input reads the given file until the object ends.
class StdinFromFile {
public:
    explicit StdinFromFile(const std::string& path) : _saved(dup(0)) {
        const int fd = open(path.c_str(), O_RDONLY);
        dup2(fd, 0);
        close(fd);
    }
    ~StdinFromFile() {
        dup2(_saved, 0);
        close(_saved);
    }
    StdinFromFile(const StdinFromFile&) = delete;
    StdinFromFile& operator=(const StdinFromFile&) = delete;

private:
    int _saved;
};

// Puts the macOS tool stand-ins first on PATH and gives them a settings file of the test's own.
class MacosToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(InSandbox()) << "run through ctest: these cases need the sandbox";
        const char* path = std::getenv("PATH");
        _savedPath = path != nullptr ? path : "/usr/bin:/bin";
        setenv("PATH", (std::string(ZANVO_MACOS_TOOLS_DIR) + ":" + _savedPath).c_str(), 1);
        setenv("ZANVO_MACOS_TOOLS_STATE", _settings.c_str(), 1);
        Poco::File(_fakeBin).createDirectories();
    }

    void TearDown() override {
        setenv("PATH", _savedPath.c_str(), 1);
        unsetenv("ZANVO_MACOS_TOOLS_STATE");
    }

    // Replaces the stand-ins' settings ("key=value" lines).
    void settings(const std::string& lines) { WriteText(_settings, lines); }

    std::string settingsText() const { return ReadText(_settings); }

    // A program of the test's own, found before everything else on PATH.
    void fakeTool(const std::string& name, const std::string& script) {
        const std::string path = _fakeBin + "/" + name;
        WriteText(path, "#!/bin/sh\n" + script + "\n");
        Poco::File(path).setExecutable(true);
        setenv("PATH", (_fakeBin + ":" + std::getenv("PATH")).c_str(), 1);
    }

    // Leaves only the given folder on PATH.
    static void onlyOnPath(const std::string& folder) { setenv("PATH", folder.c_str(), 1); }

    const std::string _settings = "/tmp/macos-tools.cfg";
    const std::string _fakeBin = "/tmp/fake-bin";

private:
    std::string _savedPath;
};
