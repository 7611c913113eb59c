// The command line, the pid file, the log threshold and standard output of the real binary.
#include "FreshorRun.h"

#include <gtest/gtest.h>

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <regex>
#include <ostream>
#include <string>
#include <vector>

using namespace freshor_test;

namespace {

const std::string kEarlierLog = "2020-01-01 00:00:00,000000 an earlier run\n";

struct OptionRow {
    const char* name;
    const char* letter;
    const char* argument;
    const char* description;
};

const OptionRow kOptions[] = {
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
    {"Help", "h", "", "Display this help screen"},
    {"UpdateCheck", "x", "", "Software update check"},
    {"Silent", "", "on or off", "no standard output"},
    {"Encrypted", "e", "on or off", "Encrypted input"},
    {"DownloadOnly", "", "<on or off>", "Only download file no installation."},
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

class FreshorHelpTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(FreshorHelpTest, Help_PrintsUsageAndOptionsAndEndsBeforeStart) {
    writeFile(ZANVO::Paths::kLogFile, kEarlierLog);

    const RunResult run = runFreshor(GetParam());

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind("Usage: Freshor [<options>] \n\n", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("*****   ZANVO Retail Update line client   *****"), std::string::npos);
    const std::vector<std::string> help = lines(run.out);
    for (const OptionRow& option : kOptions) {
        std::string longForm = std::string("--") + option.name;
        if (*option.argument != '\0') {
            longForm += std::string("=") + option.argument;
        }
        auto line = std::find_if(help.begin(), help.end(), [&](const std::string& l) {
            return l.find(longForm) != std::string::npos;
        });
        ASSERT_NE(line, help.end()) << longForm << " missing in\n" << run.out;
        EXPECT_NE(line->find(option.description), std::string::npos) << *line;
        if (*option.letter != '\0') {
            EXPECT_EQ(line->rfind(std::string("-") + option.letter, 0), 0u) << *line;
        }
    }
    EXPECT_FALSE(exists(pidFile()));
    EXPECT_EQ(readFile(ZANVO::Paths::kLogFile), kEarlierLog);
}

// What follows the help option is never looked at, not even an unknown option.
INSTANTIATE_TEST_SUITE_P(
    Forms, FreshorHelpTest,
    ::testing::Values(std::vector<std::string>{"-h"}, std::vector<std::string>{"--Help"},
                      std::vector<std::string>{"-u", "bob", "--Help", "--NoSuchOption"}));

struct BadCommandLine {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // expected on standard error
};

void PrintTo(const BadCommandLine& c, std::ostream* os) {
    *os << c.name;
}

class FreshorCommandLineErrorTest : public ::testing::TestWithParam<BadCommandLine> {};

TEST_P(FreshorCommandLineErrorTest, BadCommandLine_EndsWith78BeforeStart) {
    writeFile(ZANVO::Paths::kLogFile, kEarlierLog);

    const RunResult run = runFreshor(GetParam().args);

    EXPECT_EQ(run.status, 78);
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(exists(pidFile()));
    EXPECT_EQ(readFile(ZANVO::Paths::kLogFile), kEarlierLog);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FreshorCommandLineErrorTest,
    ::testing::Values(
        BadCommandLine{"UnknownOption", {"--Bogus"}, "Unknown option specified: Bogus"},
        BadCommandLine{"MissingArgumentLong", {"--Username"}, "Missing option argument: Username"},
        BadCommandLine{"MissingArgumentLetter", {"-p"}, "Missing option argument: Password"},
        BadCommandLine{"GivenTwice", {"-u", "a", "--Username=b"}, "more than once: Username"},
        BadCommandLine{
            "SwitchGivenTwice", {"--Silent=on", "--Silent=off"}, "more than once: Silent"},
        BadCommandLine{"AmbiguousPrefix", {"--Proxy=x"}, "Ambiguous option specified: Proxy"}),
    [](const auto& info) { return std::string(info.param.name); });

// A mistyped option may carry a password; the error names the option only.
TEST(FreshorCommandLineErrorTest, MistypedOption_MessageOmitsItsValue) {
    const RunResult run = runFreshor({"--Pasword=hunter2-secret", "--Proxy:hunter3-secret"});

    EXPECT_EQ(run.status, 78);
    EXPECT_NE(run.err.find("Unknown option specified: Pasword"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("hunter"), std::string::npos) << run.err;
}

// In the letter form the value follows the letter directly, so only the letter is named.
TEST(FreshorCommandLineErrorTest, MistypedArgument_EachFormNamesOptionOnly) {
    const struct {
        const char* argument;
        const char* message;
    } cases[] = {
        {"-Phunter-secret", "Unknown option specified: P\n"},
        {"-xhunter-secret", "Unexpected option argument: x\n"},
        {"--Pasword:hunter-secret", "Unknown option specified: Pasword\n"},
        {"--UpdateCheck=hunter-secret", "Unexpected option argument: UpdateCheck\n"},
    };
    for (const auto& c : cases) {
        const RunResult run = runFreshor({"-u", "bob", c.argument});

        EXPECT_EQ(run.status, 78) << c.argument;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.argument << ": " << run.err;
        EXPECT_EQ(run.err.find("hunter"), std::string::npos) << c.argument << ": " << run.err;
    }
}

// Fills the pipe so that the child's first write to standard output blocks.
void fillPipe(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    ASSERT_EQ(fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
    const std::string chunk(512, 'x');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (write(fd, "x", 1) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(fcntl(fd, F_SETFL, flags), 0);
}

TEST(FreshorPidFileTest, Run_PidFileHoldsProcessIdWhileRunningAndIsRemovedAfter) {
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, ZANVO::Paths::kPidDir, IN_CLOSE_WRITE), 0);

    Poco::Pipe outPipe;
    fillPipe(outPipe.writeHandle());
    Poco::ProcessHandle handle =
        Poco::Process::launch(FRESHOR_BINARY, {"-u", "bob"}, nullptr, &outPipe, nullptr);

    // The run is held at its first line on standard output, after the pid file was written.
    bool written = false;
    while (!written) {
        pollfd event{watch, POLLIN, 0};
        ASSERT_EQ(poll(&event, 1, 20000), 1) << "no pid file written";
        alignas(inotify_event) char buffer[sizeof(inotify_event) + NAME_MAX + 1];
        const ssize_t n = read(watch, buffer, sizeof(buffer));
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            written = written || (e->len > 0 && std::strcmp(e->name, "Freshor.pid") == 0);
            at += sizeof(inotify_event) + e->len;
        }
    }
    EXPECT_EQ(readFile(pidFile()), std::to_string(handle.id()));

    Poco::PipeInputStream out(outPipe);
    std::string ignored;
    Poco::StreamCopier::copyToString(out, ignored);
    EXPECT_EQ(handle.wait(), kMissingCredentialsStatus);
    EXPECT_FALSE(exists(pidFile()));
    close(watch);
}

// A settings file that cannot be read leaves the run with an exception.
TEST(FreshorRunTest, UnreadableSettingsFile_EndsWith70AndRemovesPidFile) {
    std::filesystem::create_directories(ZANVO::Paths::kClientSettingsFile);

    const RunResult run = runFreshor({"--Silent=on"});

    EXPECT_EQ(run.status, 70);
    EXPECT_NE(run.err.find(ZANVO::Paths::kClientSettingsFile), std::string::npos) << run.err;
    EXPECT_FALSE(exists(pidFile()));
}

// Every line is the date and time with six sub-second digits, a blank and the message; tagged
// messages carry the writer's signature and line, untagged ones the text alone.
TEST(FreshorLogFormatTest, Run_LinesHaveDateTimeAndMessageOnly) {
    ASSERT_EQ(runFreshor({"--Silent=on"}).status, kMissingCredentialsStatus);

    const std::vector<std::string> log = lines(readFile(ZANVO::Paths::kLogFile));
    ASSERT_GE(log.size(), 3u);
    const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{6} (.*))");
    std::vector<std::string> messages;
    for (const std::string& l : log) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        messages.push_back(m[1]);
    }
    EXPECT_TRUE(std::regex_match(
        messages.front(),
        std::regex(R"(virtual void Freshor::initialize\(Poco::Util::Application&\):[0-9]+:INFO: )"
                   R"(Pid file created: /var/run/Freshor\.pid)")))
        << messages.front();
    EXPECT_EQ(messages[1], "LOGLEVEL: 10");
    EXPECT_TRUE(std::regex_match(
        messages.back(),
        std::regex(R"(virtual void Freshor::uninitialize\(\):[0-9]+:INFO: Pid file removed: )"
                   R"(/var/run/Freshor\.pid)")))
        << messages.back();
}

struct LogLevelCase {
    const char* name;
    std::vector<std::string> args;
    const char* levelLine;
    bool infoWritten;  // level 7 is within the threshold
};

void PrintTo(const LogLevelCase& c, std::ostream* os) {
    *os << c.name;
}

class FreshorLogLevelTest : public ::testing::TestWithParam<LogLevelCase> {};

TEST_P(FreshorLogLevelTest, LogLevel_SetsThresholdAndWritesLevelLine) {
    std::vector<std::string> args = GetParam().args;
    args.push_back("--Silent=on");

    ASSERT_EQ(runFreshor(args).status, kMissingCredentialsStatus);

    const std::string log = readFile(ZANVO::Paths::kLogFile);
    EXPECT_NE(log.find(std::string(" ") + GetParam().levelLine + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(":INFO: Freshor::main() internet update.") != std::string::npos,
              GetParam().infoWritten)
        << log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FreshorLogLevelTest,
    ::testing::Values(LogLevelCase{"Default", {}, "LOGLEVEL: 10", true},
                      LogLevelCase{"Three", {"-l", "3"}, "LOGLEVEL: 3", false},
                      LogLevelCase{"Seven", {"--LogLevel=7"}, "LOGLEVEL: 7", true},
                      LogLevelCase{"AboveNine", {"-l", "12"}, "LOGLEVEL: 12", true},
                      LogLevelCase{"Negative", {"-l", "-1"}, "LOGLEVEL: -1", true},
                      LogLevelCase{"NotANumber", {"-l", "abc"}, "LOGLEVEL: 0", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct SilentCase {
    const char* name;
    std::vector<std::string> args;
    bool toStandardOutput;
};

void PrintTo(const SilentCase& c, std::ostream* os) {
    *os << c.name;
}

class FreshorSilentTest : public ::testing::TestWithParam<SilentCase> {};

TEST_P(FreshorSilentTest, Silent_DecidesTheCopyOnStandardOutput) {
    const RunResult run = runFreshor(GetParam().args);

    ASSERT_EQ(run.status, kMissingCredentialsStatus);
    EXPECT_EQ(run.out.find("Freshor::main() internet update.") != std::string::npos,
              GetParam().toStandardOutput)
        << run.out;
    // Written before standard output joins, so only in the file.
    EXPECT_EQ(run.out.find("LOGLEVEL"), std::string::npos);
    EXPECT_EQ(run.out.find("Pid file created"), std::string::npos);
    EXPECT_NE(readFile(ZANVO::Paths::kLogFile).find("Freshor::main() internet update."),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, FreshorSilentTest,
                         ::testing::Values(SilentCase{"NotGiven", {}, true},
                                           SilentCase{"Off", {"--Silent=off"}, true},
                                           SilentCase{"On", {"--Silent=on"}, false},
                                           SilentCase{"CapitalOff", {"--Silent=OFF"}, false},
                                           SilentCase{"No", {"--Silent=no"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Encrypted is off only when absent or exactly "off". The user name "***" deciphers to nothing,
// so a run that deciphers it ends for want of one; taken as given it goes on to the server (none
// reachable here).
struct EncryptedCase {
    const char* name;
    std::vector<std::string> args;
    bool deciphered;
};

void PrintTo(const EncryptedCase& c, std::ostream* os) {
    *os << c.name;
}

class FreshorEncryptedTest : public ::testing::TestWithParam<EncryptedCase> {};

TEST_P(FreshorEncryptedTest, Encrypted_OnForAnyTextButOff) {
    std::vector<std::string> args{"-u", "***", "-p", "pw", "--Silent=on"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());

    const RunResult run = runFreshor(args);

    EXPECT_EQ(run.status, GetParam().deciphered ? kMissingCredentialsStatus : kNoServerStatus);
    EXPECT_EQ(
        readFile(ZANVO::Paths::kLogFile).find("username is(are) not set") != std::string::npos,
        GetParam().deciphered);
}

INSTANTIATE_TEST_SUITE_P(Cases, FreshorEncryptedTest,
                         ::testing::Values(EncryptedCase{"NotGiven", {}, false},
                                           EncryptedCase{"Off", {"--Encrypted=off"}, false},
                                           EncryptedCase{"On", {"-e", "on"}, true},
                                           EncryptedCase{"No", {"--Encrypted=no"}, true},
                                           EncryptedCase{"CapitalOff", {"-eOFF"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// User names and passwords never reach the log, standard output or standard error, wherever
// they come from.
struct SecretCase {
    const char* name;
    std::vector<std::string> args;  // "{x}" stands for the stored form of x
    const char* settingsFile;       // nullptr: none
};

void PrintTo(const SecretCase& c, std::ostream* os) {
    *os << c.name;
}

class FreshorSecretTest : public ::testing::TestWithParam<SecretCase> {};

TEST_P(FreshorSecretTest, Run_NeverWritesCredentials) {
    writeKeyAndSettings(GetParam().settingsFile);
    std::vector<std::string> args{"-l", "9"};
    for (const std::string& arg : GetParam().args) {
        args.push_back(expandStored(arg));
    }

    const RunResult run = runFreshor(args);

    ASSERT_EQ(run.status, kNoServerStatus) << run.err;
    const std::string log = readFile(ZANVO::Paths::kLogFile);
    ASSERT_NE(log.find("Freshor::main() internet update."), std::string::npos) << log;
    for (const char* secret : {"user-4711", "pass-4711", "puser-4711", "ppass-4711"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
        EXPECT_EQ(run.out.find(secret), std::string::npos) << secret << " on stdout";
        EXPECT_EQ(run.err.find(secret), std::string::npos) << secret << " on stderr";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FreshorSecretTest,
    ::testing::Values(
        SecretCase{"CommandLine",
                   {"-u", "user-4711", "--Password=pass-4711", "--ProxyHost=proxy.test",
                    "--ProxyUser=puser-4711", "--ProxyPassword=ppass-4711"},
                   nullptr},
        SecretCase{"CommandLineEncrypted",
                   {"-e", "on", "-u", "{user-4711}", "-p", "{pass-4711}", "--ProxyHost=proxy.test",
                    "--ProxyUser=puser-4711", "--ProxyPassword={ppass-4711}"},
                   "Region = europ\n"},
        SecretCase{"SettingsFile",
                   {},
                   "Username = {user-4711}\nPassword = {pass-4711}\nProxyHost = proxy.test\n"
                   "ProxyUser = puser-4711\nProxyPassword = {ppass-4711}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
