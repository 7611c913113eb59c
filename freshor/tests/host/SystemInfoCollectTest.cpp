#include "SystemInfoCollect.h"

#include "MacosToolsFixture.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/String.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The value of the first "key : value" line of /proc/cpuinfo, read here for comparison.
std::string FirstCpuInfo(const std::string& key) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0 && line.find(':') != std::string::npos &&
            Poco::trim(line.substr(0, line.find(':'))) == key)
            return Poco::trim(line.substr(line.find(':') + 1));
    }
    return std::string();
}

class SystemInfoCollectTest : public MacosToolsTest {
protected:
    SystemInfoCollect collect{""};
};

TEST_F(SystemInfoCollectTest, FixedFacts) {
    EXPECT_EQ(collect.Distribution(), "Mac OS X");
    EXPECT_EQ(collect.MemorySizeMb(), 0);
}

TEST_F(SystemInfoCollectTest, ComputerNameAndKernelFromThisMachine) {
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(collect.ComputerName(), names.nodename);
    EXPECT_EQ(collect.OsName(), std::string("Mac OS X ") + names.machine + "\n");
    EXPECT_EQ(collect.KernelVersion(), std::string(names.release) + "\n");
}

TEST_F(SystemInfoCollectTest, UnameFailing_OsNameKeepsPrefixKernelVersionEmpty) {
    fakeTool("uname", "exit 3");
    EXPECT_EQ(collect.OsName(), "Mac OS X ");
    EXPECT_EQ(collect.KernelVersion(), "");
    onlyOnPath("/nonexistent");
    EXPECT_EQ(collect.OsName(), "Mac OS X ");
    EXPECT_EQ(collect.KernelVersion(), "");
}

TEST_F(SystemInfoCollectTest, OsVersion_Table) {
    const struct {
        const char* settings;
        const char* version;
    } cases[] = {
        {"", "10.15.7"},
        {"product_version=11.2.3", "11.2.3"},
        {"product_version=10.14.6 beta", "10.14.6 beta"},
        {"build_version=@absent", ""},
        {"product_version=@absent", ""},
        {"product_version=", ""},
        {"sw_vers.exit=1", ""},
        {"sw_vers.exit=0", ""},
    };
    for (const auto& c : cases) {
        settings(std::string(c.settings) + "\n");
        EXPECT_EQ(collect.OsVersion(), c.version) << c.settings;
    }
}

TEST_F(SystemInfoCollectTest, OsVersion_OtherOutputForms) {
    const struct {
        const char* output;
        const char* version;
    } cases[] = {
        // Build line first: nothing sensible between the two names.
        {"BuildVersion:\t19H2\nProductVersion:\t10.15.7\n", ""},
        {"ProductName:\tMac OS X\nProductVersion:\t10.13.6\nBuildVersion:\t17G66\n", "10.13.6"},
        {"ProductVersion:\t10.12\nBuildVersion:\t16A323", "10.12"},
    };
    for (const auto& c : cases) {
        fakeTool("sw_vers", std::string("printf '") + c.output + "'");
        EXPECT_EQ(collect.OsVersion(), c.version) << c.output;
    }
    fakeTool("sw_vers", "printf 'ProductVersion:\\t10.15.7\\nBuildVersion:\\t19H2\\n'; exit 2");
    EXPECT_EQ(collect.OsVersion(), "");
}

TEST_F(SystemInfoCollectTest, OsVersion_SharesStandardInput) {
    WriteText("/tmp/stdin.txt", "10.9.8\n");
    fakeTool("sw_vers",
             "read -r v\nprintf 'ProductVersion:\\t%s\\nBuildVersion:\\t13F34\\n' \"$v\"");
    const StdinFromFile input("/tmp/stdin.txt");
    EXPECT_EQ(collect.OsVersion(), "10.9.8");
}

TEST_F(SystemInfoCollectTest, LanguageAndCountry_Table) {
    const struct {
        const char* locale;
        const char* language;
        const char* country;
    } cases[] = {
        {"en_US", "en", "US"},      {"en", "en", ""},      {"de-CH", "de-CH", ""},
        {"zh-Hans_CN", "zh", "CN"}, {"pt_BR", "pt", "BR"}, {"de_CH_POSIX", "de", "CH"},
        {"_FR", "FR", ""},          {"@absent", "", ""},
    };
    for (const auto& c : cases) {
        settings(std::string("locale=") + c.locale + "\n");
        EXPECT_EQ(collect.ISOLangCode(), c.language) << c.locale;
        EXPECT_EQ(collect.CountryCode(), c.country) << c.locale;
    }
    onlyOnPath("/nonexistent");
    EXPECT_EQ(collect.ISOLangCode(), "");
    EXPECT_EQ(collect.CountryCode(), "");
}

TEST_F(SystemInfoCollectTest, DiskSizeMb_FromRealDf) {
    int expected = 0;
    FILE* df = popen("df -lm", "r");
    ASSERT_NE(df, nullptr);
    char line[4096];
    while (fgets(line, sizeof(line), df) != nullptr) {
        std::istringstream fields(line);
        std::string device, size;
        fields >> device >> size;
        if (device.compare(0, 5, "/dev/") == 0) {
            expected = std::stoi(size);
            break;
        }
    }
    pclose(df);
    EXPECT_EQ(collect.DiskSizeMb(), expected);
}

TEST_F(SystemInfoCollectTest, DiskSizeMb_Table) {
    const struct {
        const char* dfOutput;
        int megabytes;
    } cases[] = {
        {"Filesystem 1M-blocks Used\n/dev/disk1s1 476802 12000\n/dev/disk2 9 1\n", 476802},
        {"Filesystem 1M-blocks\n/dev/disk1s1 1,234,567 1\n", 1234567},
        {"Filesystem 1M-blocks\nmap 100 1\n", 0},  // grep finds no device line
        {"Filesystem 1M-blocks\n/dev/disk1s1 lots 1\n", 0},
    };
    for (const auto& c : cases) {
        fakeTool("df", std::string("printf '") + c.dfOutput + "'");
        EXPECT_EQ(collect.DiskSizeMb(), c.megabytes) << c.dfOutput;
    }
    fakeTool("df", "echo '/dev/disk1 500 1'; exit 1");
    EXPECT_EQ(collect.DiskSizeMb(), 0);
}

TEST_F(SystemInfoCollectTest, CpuFacts_FromProcCpuinfo) {
    ASSERT_TRUE(Poco::File("/proc/cpuinfo").exists());
    // The macOS commands must not be consulted while the file exists.
    settings("sysctl.exit=1\n");
    EXPECT_EQ(collect.CpuIdentifier(), FirstCpuInfo("model name"));
    EXPECT_EQ(collect.CpuVendor(), FirstCpuInfo("vendor_id"));
    const std::string mhz = FirstCpuInfo("cpu MHz");
    EXPECT_EQ(collect.CpuSpeedMhz(),
              mhz.empty() ? 0u : static_cast<unsigned>(std::stoul(mhz.substr(0, mhz.find('.')))));
    if (!FirstCpuInfo("vendor_id").empty()) {
        EXPECT_FALSE(collect.CpuVendor().empty());
    }
}

// Runs the three processor facts in a child whose /proc is hidden, as on a Mac.
std::string CpuFactsWithoutProc() {
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string answer;
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("no-proc", "/proc", "tmpfs", 0, nullptr) != 0 ||
            Poco::File("/proc/cpuinfo").exists()) {
            answer = "cannot hide /proc";
        } else {
            SystemInfoCollect collect("");
            answer = collect.CpuIdentifier() + "|" + collect.CpuVendor() + "|" +
                     std::to_string(collect.CpuSpeedMhz());
        }
        if (write(fds[1], answer.data(), answer.size()) < 0)
            _exit(2);
        _exit(0);
    }
    close(fds[1]);
    std::string answer;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0)
        answer.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return answer;
}

TEST_F(SystemInfoCollectTest, CpuFacts_FromSysctlWithoutProcCpuinfo) {
    const struct {
        const char* settings;
        const char* facts;
    } cases[] = {
        {"", "Intel(R)Core(TM)i7-8850HCPU@2.60GHz\n|GenuineIntel\n|2600"},
        {"sysctl.machdep.cpu.brand_string=Apple 'M1' Pro\nsysctl.hw.cpufrequency=2,400,000,000",
         "AppleM1Pro\n|GenuineIntel\n|2400"},
        {"sysctl.hw.cpufrequency=999999", "Intel(R)Core(TM)i7-8850HCPU@2.60GHz\n|GenuineIntel\n|0"},
        {"sysctl.machdep.cpu.vendor=@absent\nsysctl.hw.cpufrequency=@absent",
         "Intel(R)Core(TM)i7-8850HCPU@2.60GHz\n||0"},
        {"sysctl.exit=1", "||0"},
    };
    for (const auto& c : cases) {
        settings(std::string(c.settings) + "\n");
        EXPECT_EQ(CpuFactsWithoutProc(), c.facts) << c.settings;
    }
}

class SystemInfoCollectCfgTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(InSandbox()) << "run through ctest: these cases need the sandbox";
        WriteText(own, "UpdateStatus = 5705\nName: value with blanks\nWord=abc\n");
        WriteText(other, "UpdateStatus=73\n");
    }
    const std::string own = "/tmp/own.cfg";
    const std::string other = "/tmp/other.cfg";
    const std::string missing = "/tmp/missing.cfg";
};

TEST_F(SystemInfoCollectCfgTest, GetProperty_Table) {
    SystemInfoCollect withOwn(own);
    SystemInfoCollect without("");
    EXPECT_EQ(withOwn.GetPropertyFromCfgFile("UpdateStatus", ""), "5705");
    EXPECT_EQ(withOwn.GetPropertyFromCfgFile("Name", ""), "value with blanks");
    EXPECT_EQ(withOwn.GetPropertyFromCfgFile("UpdateStatus", other), "73");
    EXPECT_EQ(withOwn.GetPropertyFromCfgFile("Nothing", ""), "");
    EXPECT_EQ(withOwn.GetPropertyFromCfgFile("UpdateStatus", missing), "");
    EXPECT_EQ(without.GetPropertyFromCfgFile("UpdateStatus", ""), "");
    EXPECT_EQ(without.GetPropertyFromCfgFile("UpdateStatus", own), "5705");
    EXPECT_EQ(SystemInfoCollect(missing).GetPropertyFromCfgFile("UpdateStatus", ""), "");
}

TEST_F(SystemInfoCollectCfgTest, GetInt_Table) {
    SystemInfoCollect withOwn(own);
    EXPECT_EQ(withOwn.GetIntFromCfgFile("UpdateStatus", ""), 5705);
    EXPECT_EQ(withOwn.GetIntFromCfgFile("UpdateStatus", other), 73);
    EXPECT_EQ(withOwn.GetIntFromCfgFile("Word", ""), 0);
    EXPECT_EQ(withOwn.GetIntFromCfgFile("Nothing", ""), 0);
    EXPECT_EQ(withOwn.GetIntFromCfgFile("UpdateStatus", missing), 0);
    EXPECT_EQ(SystemInfoCollect("").GetIntFromCfgFile("UpdateStatus", ""), 0);
}

TEST_F(SystemInfoCollectCfgTest, Save_ChangesOneKeyOfExistingFile) {
    SystemInfoCollect withOwn(own);
    withOwn.Save("UpdateStatus", -2);
    withOwn.Save("ProgramUpdateAvailableTime", "2026-12-27T10:00:00Z");
    SystemInfoCollect reader("");
    EXPECT_EQ(reader.GetIntFromCfgFile("UpdateStatus", own), -2);
    EXPECT_EQ(reader.GetPropertyFromCfgFile("ProgramUpdateAvailableTime", own),
              "2026-12-27T10:00:00Z");
    EXPECT_EQ(reader.GetPropertyFromCfgFile("Name", own), "value with blanks");
    EXPECT_EQ(reader.GetPropertyFromCfgFile("Word", own), "abc");
}

// The property-file reader loops for ever on a folder; each operation must give up at once. A
// child ends a hang with its alarm.
TEST_F(SystemInfoCollectCfgTest, PathIsFolder_NothingReadOrWritten) {
    const std::string folder = "/tmp/folder.cfg";
    Poco::File(folder).createDirectories();
    EXPECT_EXIT(
        {
            alarm(10);
            SystemInfoCollect collect(folder);
            const bool nothing =
                collect.GetPropertyFromCfgFile("UpdateStatus", "").empty() &&
                SystemInfoCollect("").GetPropertyFromCfgFile("Key", folder).empty() &&
                collect.GetIntFromCfgFile("UpdateStatus", "") == 0 &&
                SystemInfoCollect("").GetIntFromCfgFile("Key", folder) == 0;
            collect.Save("UpdateStatus", 1);
            collect.Save("UpdateStatus", "1");
            _exit(nothing && Poco::File(folder).isDirectory() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SystemInfoCollectCfgTest, Save_NeverCreatesAFile) {
    SystemInfoCollect("").Save("UpdateStatus", 1);
    SystemInfoCollect(missing).Save("UpdateStatus", 1);
    SystemInfoCollect(missing).Save("UpdateStatus", "1");
    EXPECT_FALSE(Poco::File(missing).exists());
    EXPECT_EQ(ReadText(other), "UpdateStatus=73\n");
}

}  // namespace
