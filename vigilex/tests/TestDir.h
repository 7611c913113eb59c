// A private scratch directory per test, below the build tree (never the machine's /tmp).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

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

// A copy of program in dir (made when missing) that every user may run: the build tree may lie
// in a folder other users cannot enter. Tests acting as another user keep that user's files in
// the sandbox's private /tmp.
inline std::string programForEveryone(const std::string& program, const std::string& dir) {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    std::string copy = dir + "/" + std::filesystem::path(program).filename().string();
    std::error_code ec;
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing,
                               ec);
    EXPECT_FALSE(ec) << "cannot copy " << program << ": " << ec.message();
    ::chmod(copy.c_str(), 0755);
    return copy;
}
