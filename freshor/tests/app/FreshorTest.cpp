// Option storage, the merge of the client settings file and the configuration dump.
#include "Freshor.h"
#include "Paths.h"
#include "FreshorTestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

using namespace freshor_test;

namespace {

const char* const kUnset = "<unset>";

// Opens the application's settings and start-up to the test.
class TestFreshor : public Freshor {
public:
    using Freshor::initialize;
    using Freshor::uninitialize;

    void setEncrypted(bool on) { _encrypted = on; }
    Poco::AutoPtr<Poco::Util::AbstractConfiguration> common() { return _commonView; }
    Poco::AutoPtr<Poco::Util::AbstractConfiguration> own() { return _config; }
    std::string setting(const std::string& key) { return _commonView->getString(key, kUnset); }
};

class FreshorFixture : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& options) {
        std::vector<std::string> args{"Freshor"};
        for (const std::string& option : options) {
            args.push_back(expandStored(option));
        }
        app = new TestFreshor;
        app->init(args);
        app->initialize(*app);
        logStart = readFile(ZANVO::Paths::kLogFile).size();
    }
    void TearDown() override {
        if (app) {
            app->uninitialize();
        }
    }
    std::string logOfTest() { return readFile(ZANVO::Paths::kLogFile).substr(logStart); }

    Poco::AutoPtr<TestFreshor> app;
    std::size_t logStart = 0;
};

struct StoredOption {
    std::vector<std::string> args;
    const char* key;
    const char* value;
};

void PrintTo(const StoredOption& c, std::ostream* os) {
    *os << c.key;
    for (const std::string& arg : c.args) {
        *os << ' ' << arg;
    }
}

class FreshorOptionTest : public FreshorFixture,
                          public ::testing::WithParamInterface<StoredOption> {};

TEST_P(FreshorOptionTest, Option_StoredUnderCommonWithItsFullName) {
    start(GetParam().args);
    const std::string key = std::string("common.") + GetParam().key;
    ASSERT_TRUE(app->own()->hasProperty(key));
    EXPECT_EQ(app->own()->getString(key), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FreshorOptionTest,
    ::testing::Values(
        StoredOption{{"-u", "bob"}, "Username", "bob"},
        StoredOption{{"--Password=pw"}, "Password", "pw"},
        StoredOption{{"--UpdateCheck"}, "UpdateCheck", ""}, StoredOption{{"-x"}, "UpdateCheck", ""},
        StoredOption{{"--Silent=whatever"}, "Silent", "whatever"},
        StoredOption{{"-c", "42"}, "ComputerId", "42"}, StoredOption{{"-eon"}, "Encrypted", "on"},
        StoredOption{{"--ProxyPort=3128"}, "ProxyPort", "3128"},
        StoredOption{{"plain", "-d", "/var/tmp/dl", "words"}, "Directory", "/var/tmp/dl"}));

struct MergeCase {
    const char* name;
    std::vector<std::string> args;  // "{x}": stored form of x
    bool encrypted;
    const char* settingsFile;  // nullptr: no file; "{x}": stored form of x
    bool keyReadable;
    // Merged Username, Password, Region, ProxyHost, ProxyPort, ProxyUser, ProxyPassword.
    std::vector<std::string> merged;
    const char* userLine;
    const char* passwordLine;
};

void PrintTo(const MergeCase& c, std::ostream* os) {
    *os << c.name;
}

const char* const kMergedKeys[] = {"Username",  "Password",  "Region",       "ProxyHost",
                                   "ProxyPort", "ProxyUser", "ProxyPassword"};

class FreshorMergeTest : public FreshorFixture, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(FreshorMergeTest, ReadConfigFile_MergesSettingsFileIntoCommandLine) {
    const MergeCase& c = GetParam();
    writeKeyAndSettings(c.settingsFile);
    start(c.args);
    if (!c.keyReadable) {
        std::filesystem::remove(ZANVO::Paths::kCredentialKeyFile);
    }
    app->setEncrypted(c.encrypted);

    app->read_config_file();

    ASSERT_EQ(c.merged.size(), std::size(kMergedKeys));
    for (std::size_t i = 0; i < c.merged.size(); ++i) {
        EXPECT_EQ(app->setting(kMergedKeys[i]), expandStored(c.merged[i])) << kMergedKeys[i];
    }
    const std::string log = logOfTest();
    EXPECT_NE(log.find(":INFO: Freshor::main() internet update.\n"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string(":INFO: UserName   : ") + c.userLine + "\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find(std::string(":INFO: Password   : ") + c.passwordLine + "\n"),
              std::string::npos)
        << log;
}

const char* const kNo = "Not available";
const char* const kYes = "Available";

INSTANTIATE_TEST_SUITE_P(
    Cases, FreshorMergeTest,
    ::testing::Values(
        MergeCase{"CredentialsOnlyInFile",
                  {},
                  false,
                  "Username = {alice}\nPassword = {s3cret pass}\nRegion = europ\nOther = x\n",
                  true,
                  {"alice", "s3cret pass", "europ", "", "", "", kUnset},
                  kNo,
                  kNo},
        MergeCase{"UserOnCommandLinePasswordInFile",
                  {"-u", "bob"},
                  false,
                  "Username = {alice}\nPassword = {s3cret}\n",
                  true,
                  {"bob", "s3cret", "", "", "", "", kUnset},
                  kYes,
                  kNo},
        MergeCase{"EncryptedCommandLineDecipheredFilePresent",
                  {"-u", "{bob}", "-p", "{pw}", "--ProxyHost=proxy.test", "--ProxyUser=puser",
                   "--ProxyPassword={ppw}"},
                  true,
                  "Username = {alice}\nRegion = norda\nProxyUser = fileuser\n",
                  true,
                  {"bob", "pw", "norda", "proxy.test", "", "puser", "ppw"},
                  kYes,
                  kYes},
        MergeCase{"EachProxyKeyMergedByItself",
                  {"--ProxyPort=3128", "-u", "bob", "-p", "pw"},
                  false,
                  "ProxyHost = proxy.test\nProxyPort = 8080\nProxyUser = puser\n"
                  "ProxyPassword = {ppw}\n",
                  true,
                  {"bob", "pw", "", "proxy.test", "3128", "puser", "ppw"},
                  kYes,
                  kYes},
        MergeCase{"CommandLineRegionWins",
                  {"-r", "asjap"},
                  false,
                  "Region = europ\n",
                  true,
                  {kUnset, kUnset, "asjap", "", "", "", kUnset},
                  kNo,
                  kNo},
        MergeCase{"NotEncryptedCommandLineTakenAsGiven",
                  {"-u", "{bob}"},
                  false,
                  "Username = {alice}\n",
                  true,
                  {"{bob}", kUnset, "", "", "", "", kUnset},
                  kYes,
                  kNo},
        MergeCase{"NoFileCommandLineAsGiven",
                  {"-u", "bob", "-p", "pw", "--ProxyUser=puser"},
                  false,
                  nullptr,
                  true,
                  {"bob", "pw", kUnset, kUnset, kUnset, "puser", kUnset},
                  kYes,
                  kYes},
        // The user said the values are enciphered: that holds without a settings file too.
        MergeCase{"NoFileEncryptedCommandLineDeciphered",
                  {"-u", "{bob}", "-p", "{pw}"},
                  true,
                  nullptr,
                  true,
                  {"bob", "pw", kUnset, kUnset, kUnset, kUnset, kUnset},
                  kYes,
                  kYes},
        MergeCase{"NoKeyStoredCredentialsEmpty",
                  {},
                  false,
                  "Username = YWxpY2UA\nPassword = cHcA\nRegion = europ\n",
                  false,
                  {"", "", "europ", "", "", "", kUnset},
                  kNo,
                  kNo},
        MergeCase{"StoredTextNotBase64Empty",
                  {},
                  false,
                  "Username = ***\nPassword = {pw}\n",
                  true,
                  {"", "pw", "", "", "", "", kUnset},
                  kNo,
                  kNo}),
    [](const auto& info) { return std::string(info.param.name); });

class FreshorPrintConfigTest : public FreshorFixture {};

TEST_F(FreshorPrintConfigTest, PrintConfig_ListsKeysButNoCredential) {
    start({"-u", "alice-4711", "-p", "pw-4711", "--ProxyUser=puser-4711",
           "--ProxyPassword=ppw-4711", "-r", "europ", "-x"});

    app->printConfig(app->own());

    const std::string log = logOfTest();
    for (const char* line :
         {":INFO: [common]\n", ":INFO: Region : europ\n", ":INFO: UpdateCheck : \n",
          ":INFO: Username : Available\n", ":INFO: Password : Available\n",
          ":INFO: ProxyUser : Available\n", ":INFO: ProxyPassword : Available\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << " missing in\n" << log;
    }
    // With its dash, so that no time stamp's digits can match.
    EXPECT_EQ(log.find("-4711"), std::string::npos) << log;
}

}  // namespace
