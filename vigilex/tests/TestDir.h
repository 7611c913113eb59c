// A private scratch directory per test, below the build tree (never the machine's /tmp).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TestDir {
public:
    TestDir() {
        std::filesystem::create_directories(VIGILEX_TEST_TMPDIR);
        std::string templ = std::string(VIGILEX_TEST_TMPDIR) + "/t.XXXXXX";
        if (char* made = mkdtemp(&templ[0]))
            path_ = made;
        EXPECT_FALSE(path_.empty()) << "cannot make a directory below " << VIGILEX_TEST_TMPDIR;
    }
    ~TestDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, const std::string& content) const {
        std::string p = file(name);
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    std::string path_;
};
