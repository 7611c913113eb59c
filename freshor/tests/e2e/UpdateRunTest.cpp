// Whole update runs of the real Freshor binary against the test update server, one scenario
// each: exit status, state file, download directory, log and what the server received.
#include <gtest/gtest.h>

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>
#include <Poco/Util/PropertyFileConfiguration.h>

#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FileText.h"
#include "UpdateServerProcess.h"
#include "ZipText.h"

namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;
using UpdateServerTest::RecordedRequest;

const std::string kStateFile = "/etc/zanvo/Freshor.cfg";
const std::string kLogFile = "/var/log/zanvo/Freshor.log";
const std::string kInstalled = "2.3.0";
const std::string kOffered = "2.4.0";
const std::string kToken = "session-token-1";
const std::string kProbedHost = "n127-0-0-2.update.zanvo.test";

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The names in a folder.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    Poco::File(dir).list(names);
    return names;
}

// A file the server offers: its list name and its bytes.
struct Served {
    std::string name;
    std::string content;
    std::string sha() const { return sha256Hex(content); }
};

// A test package the stand-in installer accepts, padded to the given size.
Served package(const std::string& name, const std::string& version, std::size_t size = 4096) {
    std::string content = "identifier=de.zanvo.av\nversion=" + version + "\n";
    content.resize(std::max(size, content.size()), 'p');
    return {name, content};
}

std::string listFormB(const std::vector<Served>& files) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Updates>\n";
    for (const auto& f : files) {
        xml += "  <Updatefile os=\"mac\" name=\"" + f.name + "\" length=\"" +
               std::to_string(f.content.size()) + "\" sha=\"" + f.sha() + "\"/>\n";
    }
    return xml + "</Updates>\n";
}

Object::Ptr answerMessage(const std::string& message, Object::Ptr fields, int status = 200) {
    Object::Ptr answer = new Object;
    answer->set("status", status);
    answer->set("message", message);
    answer->set("fields", fields);
    return answer;
}

Object::Ptr answerStatus(int status) {
    Object::Ptr answer = new Object;
    answer->set("status", status);
    answer->set("body", "failed");
    return answer;
}

// The version reply offering kOffered with the list and downloads under /files/.
Object::Ptr offer(const std::string& version = kOffered) {
    Object::Ptr fields = new Object;
    fields->set("error", 0);
    fields->set("token", kToken);
    fields->set("version", version);
    fields->set("downloaduri", "//%host%/files/");
    return fields;
}

Object::Ptr confirmAnswer(int error = 0) {
    Object::Ptr fields = new Object;
    fields->set("error", error);
    return answerMessage("ConfirmUpdateResult", fields);
}

struct RunResult {
    int status = -1;
    std::string output;
};

class UpdateRunTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        _certs = new UpdateServerTest::TestCertificates(UpdateServerTest::makeTempDir("certs"));
        _certs->trust();
    }
    static void TearDownTestSuite() {
        delete _certs;
        _certs = nullptr;
    }

    void SetUp() override {
        _work = UpdateServerTest::makeTempDir("e2e");
        _downloads = UpdateServerTest::makeTempDir("downloads");
        _routes = new Array;
        tools("pkg.de.zanvo.av.version=" + kInstalled + "\n");
    }

    // The stand-in macOS tools' settings (see testing/macos-tools).
    void tools(const std::string& settings) { writeText(_work + "/macos-tools.cfg", settings); }
    static Object::Ptr listener(const std::string& address, bool tls = true) {
        Object::Ptr l = new Object;
        l->set("address", address);
        if (!tls) {
            l->set("tls", false);
        }
        return l;
    }
    std::string toolsSettings() const { return readText(_work + "/macos-tools.cfg"); }

    void route(const std::string& path, Object::Ptr answer, const std::string& method = "") {
        Object::Ptr r = new Object;
        r->set("path", path);
        if (!method.empty()) {
            r->set("method", method);
        }
        r->set("answer", answer);
        _routes->add(r);
    }
    // The answer to every proxy tunnel request (CONNECT), whatever it names.
    void routeTunnels(Object::Ptr answer) {
        Object::Ptr r = new Object;
        r->set("pathPrefix", "");
        r->set("method", "CONNECT");
        r->set("answer", answer);
        _routes->add(r);
    }
    void routeAnswers(const std::string& path, Array::Ptr answers) {
        Object::Ptr r = new Object;
        r->set("path", path);
        r->set("answers", answers);
        _routes->add(r);
    }
    // Serves the bytes under the path (as application/octet-stream), shaped as the answer's
    // further keys say (framing, cutAfter...).
    void serveBytes(const std::string& path, const std::string& content,
                    Object::Ptr answer = new Object) {
        std::string file = _work + "/served-" + std::to_string(_routes->size());
        writeText(file, content);
        answer->set("bodyFile", file);
        route(path, answer);
    }
    void info(Object::Ptr fields) {
        route("/api/update/info", answerMessage("UpdateInfoResult", fields), "POST");
    }
    // A whole plain offer: version reply, list of the files, the files, confirmation.
    void offerFiles(const std::vector<Served>& files) {
        info(offer());
        serveBytes("/files/updatefiles.xml", listFormB(files));
        for (const auto& f : files) {
            serveBytes("/files/" + f.name, f.content);
        }
        route("/api/update/confirm", confirmAnswer(), "POST");
    }

    void startServer() {
        Object scenario;
        Array::Ptr listen = _listen;
        if (!listen) {
            listen = new Array;
            for (const char* address :
                 {"127.0.0.2:443", "127.0.0.3:443", "127.0.0.4:443", "127.0.0.5:443"}) {
                listen->add(listener(address));
            }
        }
        scenario.set("listen", listen);
        scenario.set("routes", _routes);
        std::ostringstream text;
        scenario.stringify(text);
        _server =
            std::make_unique<UpdateServerTest::UpdateServerProcess>(text.str(), *_certs, _work);
    }

    // Runs Freshor; with loopbackOnly, in a network namespace of its own with only loopback up.
    RunResult run(std::vector<std::string> args, bool credentials = true,
                  bool loopbackOnly = false) {
        if (!_server) {
            startServer();
        }
        args = withRunSettings(args, credentials);
        std::string program = FRESHOR_BINARY;
        if (!_through.empty()) {
            args.insert(args.begin(), program);
            args.insert(args.begin(), _through.begin() + 1, _through.end());
            program = _through.front();
        }
        if (loopbackOnly) {
            args.insert(args.begin(), {"--net", "--", "sh", "-c",
                                       "ip link set lo up && exec \"$0\" \"$@\"", program});
            program = "unshare";
        }
        // A run that hangs is ended, and shows as the status of timeout (124).
        args.insert(args.begin(), {"--kill-after=5", std::to_string(_seconds), program});
        program = "timeout";
        Poco::Pipe output;
        Poco::ProcessHandle process =
            Poco::Process::launch(program, args, _work, nullptr, &output, &output, runEnv());
        RunResult result;
        Poco::PipeInputStream in(output);
        Poco::StreamCopier::copyToString(in, result.output);
        result.status = process.wait();
        return result;
    }

    // Starts Freshor itself, with no time limit, and returns once the server has received its
    // request for the path; the test ends the process.
    Poco::ProcessHandle startUntilRequested(const std::vector<std::string>& args,
                                            const std::string& path) {
        if (!_server) {
            startServer();
        }
        const std::size_t before = requests(path).size();
        Poco::ProcessHandle process =
            Poco::Process::launch(FRESHOR_BINARY, withRunSettings(args, false), _work, nullptr,
                                  nullptr, nullptr, runEnv());
        for (int i = 0; i < 400 && requests(path).size() == before; ++i) {
            Poco::Thread::sleep(50);
        }
        return process;
    }

    std::vector<std::string> withRunSettings(std::vector<std::string> args,
                                             bool credentials) const {
        if (credentials) {
            args.insert(args.begin(), {"--Username=customer", "--Password=secret"});
        }
        args.insert(args.begin(), {"--Directory=" + _downloads, "--Silent=on"});
        return args;
    }
    Poco::Process::Env runEnv() const {
        Poco::Process::Env env;
        env["PATH"] = std::string(MACOS_TOOLS_DIR) + ":" + std::getenv("PATH");
        env["ZANVO_MACOS_TOOLS_STATE"] = _work + "/macos-tools.cfg";
        return env;
    }

    std::vector<RecordedRequest> requests(const std::string& path) const {
        std::vector<RecordedRequest> found;
        for (const auto& r : _server->requests()) {
            if (r.path == path) {
                found.push_back(r);
            }
        }
        return found;
    }
    std::string log() const { return readText(kLogFile); }
    std::string state(const std::string& key) const {
        Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> file(
            new Poco::Util::PropertyFileConfiguration(kStateFile));
        return file->getString(key, "<none>");
    }
    std::string installedVersion() const {
        std::string settings = toolsSettings();
        const std::string key = "pkg.de.zanvo.av.version=";
        std::string::size_type pos = settings.rfind(key);
        return pos == std::string::npos
                   ? ""
                   : settings.substr(pos + key.size(), settings.find('\n', pos) - pos - key.size());
    }
    std::string download(const std::string& name) const { return _downloads + "/" + name; }

    static UpdateServerTest::TestCertificates* _certs;
    // A command that Freshor runs through (a faster clock, a memory limit), and how long a run
    // may take.
    std::vector<std::string> _through;
    int _seconds = 25;
    Array::Ptr _listen;  // the server's listeners, when not the four of the pool
    std::string _work;
    std::string _downloads;
    Array::Ptr _routes;
    std::unique_ptr<UpdateServerTest::UpdateServerProcess> _server;
};

UpdateServerTest::TestCertificates* UpdateRunTest::_certs = nullptr;

TEST_F(UpdateRunTest, DownloadAndInstall_NewerVersionInstalledAndConfirmed) {
    Served pkg = package("ZANVO Setup 2.4.0.pkg", kOffered);
    Served notes{"notes.txt", "release notes\n"};
    // Only the extension "pkg" as written is installed; other files are removed once checked.
    Served capitals = package("Extra.PKG", "9.9.9");
    offerFiles({pkg, notes, capitals});
    writeText(kStateFile, "UpdateStatus: 5706\nOtherProgram: keep\n");

    RunResult result = run({});
    EXPECT_EQ(result.status, 0) << log();

    EXPECT_EQ(installedVersion(), kOffered);
    EXPECT_NE(toolsSettings().find("installer.last_pkg=" + download(pkg.name)), std::string::npos);
    EXPECT_FALSE(exists(download(pkg.name)));
    EXPECT_FALSE(exists(download(notes.name)));
    EXPECT_FALSE(exists(download(capitals.name)));
    EXPECT_EQ(state("UpdateStatus"), "<none>");
    EXPECT_EQ(state("OtherProgram"), "keep");

    ASSERT_EQ(requests("/api/update/info").size(), 1u);
    Poco::JSON::Object::Ptr sent = requests("/api/update/info")[0].decoded;
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->getValue<std::string>("currentversion"), kInstalled);
    EXPECT_EQ(sent->getValue<std::string>("component"), "VIVEZO");
    EXPECT_EQ(sent->getValue<std::string>("language"), "ENG");
    EXPECT_EQ(sent->getValue<std::string>("username"), "<set>");
    Poco::JSON::Object::Ptr client = sent->getObject("clientidentifier");
    ASSERT_TRUE(client);
    EXPECT_EQ(client->getValue<std::string>("clientid"),
              "C02ZV0TESTQ1-5F1C7D2A-3B4E-4C6D-8E9F-0A1B2C3D4E5F");
    EXPECT_EQ(client->getValue<std::string>("productname"), "VIVEZO");
    EXPECT_EQ(client->getValue<std::string>("productversion"), "1.1.1710");
    EXPECT_EQ(client->getValue<std::string>("operatingsystemversion"), "10.15.7");
    EXPECT_EQ(client->getValue<std::string>("isolanguagecode"), "en");

    auto lists = requests("/files/updatefiles.xml");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].header("X-App-Token"), kToken);
    auto files = requests("/files/" + pkg.name);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].target.find("ZANVO%20Setup%202.4.0.pkg"), std::string::npos);
    EXPECT_FALSE(files[0].hasHeader("X-App-Token"));

    auto confirms = requests("/api/update/confirm");
    ASSERT_EQ(confirms.size(), 1u);
    EXPECT_EQ(confirms[0].header("X-App-Token"), kToken);
    ASSERT_TRUE(confirms[0].decoded);
    EXPECT_EQ(confirms[0].decoded->getValue<std::string>("version"), kOffered);
    EXPECT_FALSE(confirms[0].decoded->has("computerid"));
    EXPECT_EQ(confirms[0].decoded->getObject("clientidentifier")->size(), 7u);

    std::string text = log();
    EXPECT_NE(text.find("AUpdateSslSession::confirm() Update confirmed [VIVEZO]:" + kProbedHost),
              std::string::npos);
    for (const char* secret : {"customer", "secret", kToken.c_str()}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

// Outcomes of the version request: no file list is fetched and nothing is confirmed.
struct VersionCase {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::pair<int, std::string>> infoAnswers;  // status, version or "error:N"
    int expected;
    std::size_t infoRequests;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.what;
}

class VersionRequestTest : public UpdateRunTest,
                           public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionRequestTest, Run_EndsAfterVersionRequest) {
    const VersionCase& c = GetParam();
    Array::Ptr answers = new Array;
    for (const auto& [status, reply] : c.infoAnswers) {
        if (status != 200) {
            answers->add(answerStatus(status));
        } else if (reply == "empty") {
            Object::Ptr empty = new Object;
            empty->set("contentType", "application/x-protobuf");
            answers->add(empty);
        } else if (reply == "garbage") {
            Object::Ptr garbage = new Object;
            garbage->set("bodyBase64", "/////w==");
            answers->add(garbage);
        } else if (reply.rfind("error:", 0) == 0) {
            Object::Ptr fields = new Object;
            fields->set("error", std::stoi(reply.substr(6)));
            answers->add(answerMessage("UpdateInfoResult", fields));
        } else {
            answers->add(answerMessage("UpdateInfoResult", offer(reply)));
        }
    }
    routeAnswers("/api/update/info", answers);
    writeText(kStateFile, "UpdateStatus: 1\n");

    RunResult result = run(c.args);
    EXPECT_EQ(result.status, c.expected & 0xff) << log();
    EXPECT_EQ(requests("/api/update/info").size(), c.infoRequests);
    EXPECT_TRUE(requests("/files/updatefiles.xml").empty());
    EXPECT_TRUE(requests("/api/update/confirm").empty());
    EXPECT_EQ(state("UpdateStatus"), c.expected == 0 ? "<none>" : std::to_string(c.expected));
    if (c.expected != 0) {
        EXPECT_NE(log().find("Software update failed: " + std::to_string(c.expected)),
                  std::string::npos);
    }
    EXPECT_EQ(installedVersion(), kInstalled);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, VersionRequestTest,
    ::testing::Values(VersionCase{"check_finds_newer", {"--UpdateCheck"}, {{200, kOffered}}, 0, 1},
                      VersionCase{"check_with_download_only",
                                  {"--UpdateCheck", "--DownloadOnly=on"},
                                  {{200, kOffered}},
                                  0,
                                  1},
                      VersionCase{"server_says_up_to_date", {}, {{200, "error:5713"}}, 5713, 1},
                      VersionCase{"same_version_offered", {}, {{200, kInstalled}}, 5713, 1},
                      VersionCase{"older_version_offered", {}, {{200, "2.2.9"}}, 5713, 1},
                      VersionCase{"server_code_passed_through", {}, {{200, "error:5712"}}, 5712, 1},
                      VersionCase{"no_answer", {}, {{500, ""}}, 5706, 3},
                      VersionCase{"reply_not_a_message", {}, {{200, "garbage"}}, 5706, 1},
                      VersionCase{"two_empty_replies_then_offer",
                                  {"--UpdateCheck"},
                                  {{200, "empty"}, {200, "empty"}, {200, kOffered}},
                                  0,
                                  3},
                      VersionCase{"three_empty_replies",
                                  {},
                                  {{200, "empty"}, {200, "empty"}, {200, "empty"}, {200, kOffered}},
                                  5706,
                                  3}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.what; });

// Where the connection set-up goes: the configured region, the region the server assigns, or
// europ; a silent first host is replaced by the next one of the pool.
struct RegionCase {
    const char* what;
    std::vector<std::string> args;
    Object::Ptr regionAnswer;  // null: no region request expected
    Object::Ptr firstHostStatus;
    std::string probedHost;
};

void PrintTo(const RegionCase& c, std::ostream* os) {
    *os << c.what;
}

Object::Ptr regionResult(const std::string& name) {
    Object::Ptr fields = new Object;
    fields->set("error", 0);
    if (!name.empty()) {
        fields->set("name", name);
    }
    return answerMessage("RegionResult", fields);
}

Object::Ptr notAMessage() {
    Object::Ptr answer = new Object;
    answer->set("bodyBase64", "/////w==");
    answer->set("contentType", "application/x-protobuf");
    return answer;
}

class RegionTest : public UpdateRunTest, public ::testing::WithParamInterface<RegionCase> {};

TEST_P(RegionTest, ConnectToServer_ProbesHostOfRegion) {
    const RegionCase& c = GetParam();
    if (c.regionAnswer) {
        route("/api/update/region", c.regionAnswer);
    }
    if (c.firstHostStatus) {
        Object::Ptr r = new Object;
        r->set("path", "/api/status");
        r->set("host", kProbedHost);
        r->set("answer", c.firstHostStatus);
        _routes->add(r);
    }
    info(offer());
    std::vector<std::string> args = c.args;
    args.push_back("--UpdateCheck");

    RunResult result = run(args);
    EXPECT_EQ(result.status, 0) << log();
    EXPECT_EQ(requests("/api/update/region").size(), c.regionAnswer ? 1u : 0u);
    for (const auto& r : requests("/api/update/region")) {
        EXPECT_EQ(r.host, "update-europ-pool-1.update.zanvo.test");
    }
    auto infos = requests("/api/update/info");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].host, c.probedHost);
    auto probes = requests("/api/status");
    ASSERT_FALSE(probes.empty());
    EXPECT_EQ(probes.back().host, c.probedHost);
    EXPECT_EQ(probes.size(), c.firstHostStatus ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Regions, RegionTest,
    ::testing::Values(
        RegionCase{
            "configured", {"--Region=norda"}, nullptr, nullptr, "n127-0-0-3.update.zanvo.test"},
        RegionCase{"assigned_by_server",
                   {},
                   regionResult("norda"),
                   nullptr,
                   "n127-0-0-3.update.zanvo.test"},
        RegionCase{"assigned_empty", {}, regionResult(""), nullptr, kProbedHost},
        RegionCase{"answer_not_a_message", {}, notAMessage(), nullptr, kProbedHost},
        RegionCase{"region_request_fails", {}, answerStatus(500), nullptr, kProbedHost},
        RegionCase{"first_host_silent",
                   {"--Region=europ"},
                   nullptr,
                   answerStatus(503),
                   "n127-0-0-5.update.zanvo.test"}),
    [](const ::testing::TestParamInfo<RegionCase>& info) { return info.param.what; });

// What the machine reports reaches the version request: the installed version from the
// package database, the request language from the locale.
struct FactsCase {
    const char* what;
    std::string tools;
    std::string currentVersion;
    std::string language;
    std::string isoCode;
};

void PrintTo(const FactsCase& c, std::ostream* os) {
    *os << c.what;
}

class ClientFactsTest : public UpdateRunTest, public ::testing::WithParamInterface<FactsCase> {};

TEST_P(ClientFactsTest, VersionRequest_CarriesInstalledVersionAndLanguage) {
    tools(GetParam().tools);
    info(offer());
    RunResult result = run({"--UpdateCheck"});
    EXPECT_EQ(result.status, 0) << log();
    auto infos = requests("/api/update/info");
    ASSERT_EQ(infos.size(), 1u);
    ASSERT_TRUE(infos[0].decoded);
    EXPECT_EQ(infos[0].decoded->getValue<std::string>("currentversion"), GetParam().currentVersion);
    EXPECT_EQ(infos[0].decoded->getValue<std::string>("language"), GetParam().language);
    EXPECT_EQ(
        infos[0].decoded->getObject("clientidentifier")->getValue<std::string>("isolanguagecode"),
        GetParam().isoCode);
}

INSTANTIATE_TEST_SUITE_P(
    Facts, ClientFactsTest,
    ::testing::Values(FactsCase{"installed", "pkg.de.zanvo.av.version=2.3.4\n", "2.3.4", "ENG",
                                "en"},
                      FactsCase{"not_installed", "", "", "ENG", "en"},
                      FactsCase{"empty_part", "pkg.de.zanvo.av.version=1..2\n", "", "ENG", "en"},
                      FactsCase{"trailing_dot", "pkg.de.zanvo.av.version=2.3.\n", "", "ENG", "en"},
                      FactsCase{"german_locale", "locale=de_CH\n", "", "GER", "de"},
                      FactsCase{"no_locale", "locale=@absent\n", "", "ENU", "en-US"}),
    [](const ::testing::TestParamInfo<FactsCase>& info) { return info.param.what; });

// A real HTTP proxy (tinyproxy on 127.0.0.9:8888) for the runs that name one.
class Proxy {
public:
    explicit Proxy(const std::string& dir) : _log(dir + "/tinyproxy.log") {
        const std::string config = dir + "/tinyproxy.conf";
        writeText(config, "Port 8888\nListen 127.0.0.9\nTimeout 30\nLogLevel Connect\nLogFile \"" +
                              _log + "\"\nConnectPort 443\n");
        _process = std::make_unique<Poco::ProcessHandle>(
            Poco::Process::launch("tinyproxy", {"-d", "-c", config}));
        // tinyproxy signals no readiness: wait until it accepts a connection.
        for (Poco::Timestamp start; !accepts(); Poco::Thread::sleep(10)) {
            if (start.elapsed() > 5000000) {
                throw std::runtime_error("tinyproxy did not start");
            }
        }
    }
    ~Proxy() {
        ::kill(_process->id(), SIGTERM);
        _process->wait();
    }
    std::string log() const { return readText(_log); }

private:
    static bool accepts() {
        try {
            Poco::Net::StreamSocket probe(Poco::Net::SocketAddress("127.0.0.9", 8888));
            return true;
        } catch (const Poco::Exception&) {
            return false;
        }
    }
    std::string _log;
    std::unique_ptr<Poco::ProcessHandle> _process;
};

TEST_F(UpdateRunTest, Proxy_RunGoesThroughProxyOnlyWithUsablePort) {
    Proxy proxy(_work);
    info(offer());
    RunResult result =
        run({"--UpdateCheck", "--ProxyHost=127.0.0.9", "--ProxyPort=8888", "--ProxyUser=pu"});
    EXPECT_EQ(result.status, 0) << log();
    EXPECT_NE(proxy.log().find("CONNECT " + kProbedHost + ":443"), std::string::npos)
        << proxy.log();
    EXPECT_EQ(requests("/api/update/info").size(), 1u);
    EXPECT_NE(log().find("ProxyPort: Available"), std::string::npos);

    // A port that is not a number, 0 or none is not passed on: no proxy port, no server reached.
    for (const char* port : {"--ProxyPort=abc", "--ProxyPort=0", ""}) {
        const std::size_t before = _server->requests().size();
        const std::size_t logStart = log().size();
        std::vector<std::string> args{"--UpdateCheck", "--ProxyHost=127.0.0.9"};
        if (*port != '\0') {
            args.push_back(port);
        }
        result = run(args);
        const std::string text = log().substr(logStart);
        EXPECT_EQ(result.status, 254) << port << text;
        EXPECT_EQ(_server->requests().size(), before) << port;
        EXPECT_NE(text.find("ProxyHost: Available"), std::string::npos) << port;
        EXPECT_EQ(text.find("ProxyPort: Available"), std::string::npos) << port;
    }
}

// A whole run through a real proxy: over TLS every request goes through its own tunnel; with a
// plain list and download address those go to the proxy as absolute requests.
TEST_F(UpdateRunTest, Proxy_ListAndDownloadThroughProxy) {
    Proxy proxy(_work);
    _listen = new Array;
    for (const char* address : {"127.0.0.2:443", "127.0.0.5:443"}) {
        _listen->add(listener(address));
    }
    _listen->add(listener("127.0.0.2:80", false));
    for (const char* base : {"//%host%/files/", "http://%host%/files/"}) {
        SCOPED_TRACE(base);
        const bool plain = std::string(base).compare(0, 5, "http:") == 0;
        _routes = new Array;
        _server.reset();
        tools("pkg.de.zanvo.av.version=" + kInstalled + "\n");
        Served pkg = package("ZANVO_Setup.pkg", kOffered, 2 << 20);
        Object::Ptr fields = offer();
        fields->set("downloaduri", base);
        info(fields);
        serveBytes("/files/updatefiles.xml", listFormB({pkg}));
        serveBytes("/files/" + pkg.name, pkg.content);
        route("/api/update/confirm", confirmAnswer(), "POST");

        RunResult result = run({"--ProxyHost=127.0.0.9", "--ProxyPort=8888"});
        EXPECT_EQ(result.status, 0) << log() << proxy.log();
        EXPECT_EQ(installedVersion(), kOffered);
        const auto files = requests("/files/" + pkg.name);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].tls, !plain);
        EXPECT_EQ(requests("/api/update/confirm").size(), 1u);
        EXPECT_NE(proxy.log().find(plain ? "GET http://" + kProbedHost + "/files/" + pkg.name
                                         : "CONNECT " + kProbedHost + ":443"),
                  std::string::npos)
            << proxy.log();
    }
}

TEST_F(UpdateRunTest, FileListFailures_End5705WithoutConfirmation) {
    struct Case {
        const char* what;
        std::function<void(UpdateRunTest&)> serveList;
        std::size_t listRequests;
    } cases[] = {
        {"unreachable",
         [](UpdateRunTest& t) { t.route("/files/updatefiles.xml", answerStatus(404)); }, 3},
        {"xml content type with a token",
         [](UpdateRunTest& t) {
             Object::Ptr answer = new Object;
             answer->set("body", listFormB({}));
             answer->set("contentType", "text/xml");
             t.route("/files/updatefiles.xml", answer);
         },
         3},
    };
    for (const auto& c : cases) {
        _routes = new Array;
        _server.reset();
        info(offer());
        c.serveList(*this);
        route("/api/update/confirm", confirmAnswer(), "POST");
        RunResult result = run({});
        EXPECT_EQ(result.status, 5705 & 0xff) << c.what << log();
        EXPECT_EQ(requests("/files/updatefiles.xml").size(), c.listRequests) << c.what;
        EXPECT_TRUE(requests("/api/update/confirm").empty()) << c.what;
        EXPECT_NE(log().find("can not get data from udpate server"), std::string::npos);
    }
}

// A list or a download that comes cut short or stalls is a failed try in every framing: after
// three the run ends with 5705, nothing installed and nothing confirmed. A stalled run goes
// through a clock twenty times as fast, so that its time-outs (60 s for the list, 180 s for the
// download) pass in seconds.
struct FramingRunCase {
    const char* what;
    const char* framing;
    bool list;  // the list is cut or stalled, else the download
    long cutAfter;
    long stallAfter;
};

void PrintTo(const FramingRunCase& c, std::ostream* os) {
    *os << c.what;
}

class FramingRunTest : public UpdateRunTest,
                       public ::testing::WithParamInterface<FramingRunCase> {};

TEST_P(FramingRunTest, Run_OnlyWholeAnswersCount) {
    const FramingRunCase& c = GetParam();
    const bool whole = c.cutAfter < 0 && c.stallAfter < 0;
    Served pkg = package("ZANVO_Setup.pkg", kOffered, 64 * 1024);
    auto answer = [&](bool shaped) {
        Object::Ptr a = new Object;
        a->set("framing", c.framing);
        if (shaped && c.cutAfter >= 0) {
            a->set("cutAfter", c.cutAfter);
        }
        if (shaped && c.stallAfter >= 0) {
            a->set("stallAfter", c.stallAfter);
        }
        return a;
    };
    info(offer());
    serveBytes("/files/updatefiles.xml", listFormB({pkg}), answer(c.list));
    serveBytes("/files/" + pkg.name, pkg.content, answer(!c.list));
    route("/api/update/confirm", confirmAnswer(), "POST");
    if (c.stallAfter >= 0) {
        _through = {"faketime", "-f", "+0 x20"};
        _seconds = 90;
    }

    RunResult result = run({});
    EXPECT_EQ(result.status, whole ? 0 : 5705 & 0xff) << log();
    EXPECT_EQ(installedVersion(), whole ? kOffered : kInstalled);
    EXPECT_EQ(requests("/files/updatefiles.xml").size(), c.list && !whole ? 3u : 1u);
    EXPECT_EQ(requests("/files/" + pkg.name).size(), whole ? 1u : c.list ? 0u : 3u);
    EXPECT_EQ(requests("/api/update/confirm").size(), whole ? 1u : 0u);
    EXPECT_EQ(log().find("ZVClientSession::requestQuery() Exception while requestQuery with "
                         "exception ") == std::string::npos,
              whole);
    // No part of a failed try stays, under the package's name or a temporary one; an installed
    // package is removed.
    EXPECT_TRUE(entries(_downloads).empty());
}

// Past the end of the body: before the last chunk, or a close without TLS close_notify.
const long kAtTheEnd = 1L << 30;

INSTANTIATE_TEST_SUITE_P(
    Framings, FramingRunTest,
    ::testing::Values(
        FramingRunCase{"length_whole", "length", true, -1, -1},
        FramingRunCase{"chunked_whole", "chunked", true, -1, -1},
        FramingRunCase{"close_whole", "close", true, -1, -1},
        FramingRunCase{"length_list_cut", "length", true, 120, -1},
        FramingRunCase{"chunked_list_cut", "chunked", true, 120, -1},
        FramingRunCase{"chunked_list_without_last_chunk", "chunked", true, kAtTheEnd, -1},
        FramingRunCase{"close_list_cut", "close", true, 120, -1},
        FramingRunCase{"close_list_without_close_notify", "close", true, kAtTheEnd, -1},
        FramingRunCase{"length_download_cut", "length", false, 32768, -1},
        FramingRunCase{"chunked_download_cut", "chunked", false, 32768, -1},
        FramingRunCase{"chunked_download_without_last_chunk", "chunked", false, kAtTheEnd, -1},
        FramingRunCase{"close_download_cut", "close", false, 32768, -1},
        FramingRunCase{"length_list_stalled", "length", true, -1, 120},
        FramingRunCase{"chunked_list_stalled", "chunked", true, -1, 120},
        FramingRunCase{"close_list_stalled", "close", true, -1, 120},
        FramingRunCase{"length_download_stalled", "length", false, -1, 32768},
        FramingRunCase{"chunked_download_stalled", "chunked", false, -1, 32768},
        FramingRunCase{"close_download_stalled", "close", false, -1, 32768}),
    [](const ::testing::TestParamInfo<FramingRunCase>& info) { return info.param.what; });

// A peer that holds a request: a header without end (sent fast, or paced so that each piece comes
// well within a time-out of one receive), an answer that comes 8 KiB just inside each such
// time-out, a relay that passes the TLS handshake on a byte at a time, and a proxy whose answer to
// CONNECT has no end. Each step has one deadline, so every run ends with its failure code within
// the sum of its time-outs: 60 s for each try of the region request, the status probe and the
// list, 180 s for a download. The clock runs sixty times as fast, so a second is a time-out of
// 60 s; a run past its bound is killed and shows as 124.
struct HangCase {
    const char* what;
    const char* piece;  // status, list, download, proxy (its CONNECT answer) or relay
    const char* flood;  // the header without end, or "" for a trickled body
    long bytes;         // sent each ms milliseconds
    long ms;
    int expected;
    long fakeSeconds;  // the sum of the time-outs of the run's tries
    const char* framing = "length";
};

void PrintTo(const HangCase& c, std::ostream* os) {
    *os << c.what;
}

class HangRunTest : public UpdateRunTest, public ::testing::WithParamInterface<HangCase> {};

TEST_P(HangRunTest, Run_EndsWithinItsTimeouts) {
    const HangCase& c = GetParam();
    const std::string piece = c.piece;
    const std::size_t kLarge = 2 << 20;
    Served pkg = package("ZANVO_Setup.pkg", kOffered, piece == "download" ? kLarge : 4096);
    Object::Ptr hostile = new Object;
    if (*c.flood != '\0') {
        hostile->set("flood", c.flood);
    } else {
        hostile->set("body", std::string(piece == "status" ? 1 << 20 : kLarge, 'x'));
    }
    hostile->set("trickleBytes", c.bytes);
    hostile->set("trickleMs", c.ms);
    hostile->set("framing", c.framing);
    std::vector<std::string> args;
    if (piece == "proxy") {
        _listen = new Array;
        _listen->add(listener("127.0.0.2:443"));
        _listen->add(listener("127.0.0.9:3128", false));
        routeTunnels(hostile);
        args = {"--ProxyHost=127.0.0.9", "--ProxyPort=3128"};
    } else if (piece == "relay") {
        _listen = new Array;
        _listen->add(listener("127.0.0.3:443"));
        for (const char* address : {"127.0.0.2:443", "127.0.0.5:443"}) {
            Object::Ptr relay = listener(address);
            relay->set("relayTo", "127.0.0.3:443");
            relay->set("relayTrickleMs", c.ms);
            _listen->add(relay);
        }
    } else if (piece == "status") {
        route("/api/status", hostile);
    }
    info(offer());
    if (piece == "list") {
        route("/files/updatefiles.xml", hostile);
    } else {
        serveBytes("/files/updatefiles.xml", listFormB({pkg}));
    }
    if (piece == "download") {
        hostile->remove("body");
        serveBytes("/files/" + pkg.name, pkg.content, hostile);
    } else {
        serveBytes("/files/" + pkg.name, pkg.content);
    }
    route("/api/update/confirm", confirmAnswer(), "POST");
    _through = {"faketime", "-f", "+0 x60"};
    startServer();

    const Poco::Timestamp start;
    RunResult result = run(args);
    const double seconds = static_cast<double>(start.elapsed()) / 1e6;
    EXPECT_EQ(result.status, c.expected & 0xff) << log();
    EXPECT_LT(seconds, static_cast<double>(c.fakeSeconds) / 60 + 5);
    EXPECT_TRUE(requests("/api/update/confirm").empty());
    EXPECT_EQ(installedVersion(), kInstalled);
    EXPECT_TRUE(entries(_downloads).empty());
    EXPECT_NE(log().find("ZVClientSession::requestQuery() Exception while requestQuery with "
                         "exception "),
              std::string::npos);
    if (piece == "status") {
        EXPECT_EQ(requests("/api/status").size(), 2u);
    } else if (piece == "list") {
        EXPECT_EQ(requests("/files/updatefiles.xml").size(), 3u);
    } else if (piece == "download") {
        EXPECT_EQ(requests("/files/" + pkg.name).size(), 3u);
    } else if (piece == "proxy") {
        // The region request and two probes, each a tunnel the proxy never opened.
        EXPECT_EQ(_server->requests().size(), 3u);
    } else {
        EXPECT_TRUE(_server->requests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hangs, HangRunTest,
    ::testing::Values(
        // Fast: the header's size ends it; paced (1 KiB each 6 s of the run's clock): its time.
        HangCase{"header_lines_without_colon", "status", "nocolon", 64 << 10, 0, -2, 120},
        HangCase{"header_lines_without_colon_paced", "status", "nocolon", 1024, 100, -2, 120},
        HangCase{"endless_white_space", "status", "spaces", 64 << 10, 0, -2, 120},
        HangCase{"endless_white_space_paced", "status", "spaces", 1024, 100, -2, 120},
        HangCase{"cr_without_lf", "status", "cr", 64 << 10, 0, -2, 120},
        HangCase{"cr_without_lf_paced", "status", "cr", 1024, 100, -2, 120},
        // 8 KiB each 15 s of the run's clock.
        HangCase{"small_answer_8k_inside_timeouts", "status", "", 8192, 250, -2, 120},
        HangCase{"list_8k_inside_timeouts", "list", "", 8192, 250, 5705, 180},
        HangCase{"download_8k_inside_timeouts", "download", "", 8192, 250, 5705, 540},
        HangCase{"download_8k_inside_timeouts_chunked", "download", "", 8192, 250, 5705, 540,
                 "chunked"},
        HangCase{"download_8k_inside_timeouts_close", "download", "", 8192, 250, 5705, 540,
                 "close"},
        // One byte each 30 s of the run's clock.
        HangCase{"handshake_trickled_by_relay", "relay", "", 1, 500, -2, 180},
        HangCase{"proxy_connect_answer_without_end", "proxy", "nocolon", 1024, 100, -2, 180},
        HangCase{"proxy_connect_answer_without_end_fast", "proxy", "nocolon", 64 << 10, 0, -2,
                 180}),
    [](const ::testing::TestParamInfo<HangCase>& info) { return info.param.what; });

// The proxy's credentials go with the tunnel's request only when a proxy user is set; the proxy
// here is a recording peer that refuses every tunnel.
TEST_F(UpdateRunTest, Proxy_AuthorizationOnlyWithUser) {
    struct Case {
        std::vector<std::string> args;
        const char* authorization;  // nullptr: none sent
    } cases[] = {
        {{}, nullptr},
        {{"--ProxyUser=pu", "--ProxyPassword=pp"}, "Basic cHU6cHA="},
    };
    for (const Case& c : cases) {
        _server.reset();
        _routes = new Array;
        _listen = new Array;
        _listen->add(listener("127.0.0.9:3128", false));
        routeTunnels(answerStatus(403));
        std::vector<std::string> args{"--ProxyHost=127.0.0.9", "--ProxyPort=3128"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult result = run(args);
        EXPECT_EQ(result.status, 254) << log();
        const std::vector<RecordedRequest> tunnels = _server->requests();
        ASSERT_EQ(tunnels.size(), 3u);
        for (const RecordedRequest& r : tunnels) {
            EXPECT_EQ(r.method, "CONNECT");
            EXPECT_EQ(r.hasHeader("Proxy-Authorization"), c.authorization != nullptr);
            if (c.authorization != nullptr) {
                EXPECT_EQ(r.header("Proxy-Authorization"), c.authorization);
            }
        }
    }
}

// Transfer codings: chunked is decoded when it is the last one after identity; a coding the
// client does not decode fails each try, and nothing is confirmed.
TEST_F(UpdateRunTest, TransferCodings_ChunkedLastDecodedOthersFail) {
    struct Case {
        const char* coding;
        bool decoded;
        bool download;  // the coding on the download, which goes to its file, else on the list
    } cases[] = {{"identity, chunked", true, false}, {"gzip, chunked", false, false},
                 {"chunked, gzip", false, false},    {"identity, chunked", true, true},
                 {"gzip, chunked", false, true},     {"chunked, gzip", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.coding) + (c.download ? " on the download" : " on the list"));
        _server.reset();
        _routes = new Array;
        tools("pkg.de.zanvo.av.version=" + kInstalled + "\n");
        Served pkg = package("ZANVO_Setup.pkg", kOffered, 64 << 10);
        Object::Ptr shaped = new Object;
        shaped->set("framing", "chunked");
        shaped->set("transferEncoding", c.coding);
        info(offer());
        serveBytes("/files/updatefiles.xml", listFormB({pkg}),
                   c.download ? Object::Ptr(new Object) : shaped);
        serveBytes("/files/" + pkg.name, pkg.content,
                   c.download ? shaped : Object::Ptr(new Object));
        route("/api/update/confirm", confirmAnswer(), "POST");
        RunResult result = run({});
        EXPECT_EQ(result.status, c.decoded ? 0 : 5705 & 0xff) << log();
        EXPECT_EQ(installedVersion(), c.decoded ? kOffered : kInstalled);
        EXPECT_EQ(requests("/files/updatefiles.xml").size(), c.decoded || c.download ? 1u : 3u);
        EXPECT_EQ(requests("/files/" + pkg.name).size(), c.decoded ? 1u : c.download ? 3u : 0u);
        EXPECT_EQ(requests("/api/update/confirm").size(), c.decoded ? 1u : 0u);
        // Nothing of an undecoded download is left, under its name or any other.
        EXPECT_TRUE(entries(_downloads).empty()) << c.coding;
    }
}

// A version reply may name a plain http address for the list and the downloads: the list goes
// to that host over plain HTTP, although the probe went over TLS.
TEST_F(UpdateRunTest, PlainHttpList_FetchedFromItsHost) {
    _listen = new Array;
    for (const char* address : {"127.0.0.2:443", "127.0.0.5:443"}) {
        _listen->add(listener(address));
    }
    _listen->add(listener("127.0.0.2:80", false));
    Served pkg = package("ZANVO_Setup.pkg", kOffered);
    Object::Ptr fields = offer();
    fields->set("downloaduri", "http://%host%/files/");
    info(fields);
    serveBytes("/files/updatefiles.xml", listFormB({pkg}));
    serveBytes("/files/" + pkg.name, pkg.content);
    route("/api/update/confirm", confirmAnswer(), "POST");

    RunResult result = run({});
    EXPECT_EQ(result.status, 0) << log();
    EXPECT_EQ(installedVersion(), kOffered);
    const auto lists = requests("/files/updatefiles.xml");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_FALSE(lists[0].tls);
    EXPECT_EQ(lists[0].local, "127.0.0.2:80");
    EXPECT_EQ(lists[0].target, "http://" + kProbedHost + "/files/updatefiles.xml");
    EXPECT_EQ(lists[0].header("X-App-Token"), kToken);
    const auto files = requests("/files/" + pkg.name);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(files[0].tls);
    EXPECT_EQ(requests("/api/update/confirm").size(), 1u);
}

// Server input is bounded: an answer past its limit is a failed try, and an endless answer or a
// zip bomb ends the run with its failure code within a 512 MiB address space, never by running
// out of memory.
TEST_F(UpdateRunTest, ServerInput_AnswersPastTheirLimitFail) {
    const std::size_t kListLimit = 8 << 20;
    Served pkg = package("ZANVO_Setup.pkg", kOffered);
    // The list of the package, padded to the size.
    auto paddedList = [&](std::size_t size) {
        std::string xml = listFormB({pkg});
        xml.insert(xml.rfind("</Updates>"), size - xml.size(), ' ');
        return xml;
    };
    auto zipped = [](UpdateRunTest& t, const std::string& archive) {
        Object::Ptr fields = offer();
        fields->set("shadatadownloaduri", "//%host%/files/");
        fields->set("shaconfigfile", "upfilessha.zip");
        t.info(fields);
        t.serveBytes("/files/upfilessha.zip", archive);
    };
    auto endless = [](const char* framing) {
        Object::Ptr a = new Object;
        a->set("framing", framing);
        a->set("endless", true);
        return a;
    };
    struct Case {
        const char* what;
        std::function<void(UpdateRunTest&)> serve;  // all but the confirmation
        int expected;
        const char* refused;  // the address whose answers were refused, asked three times
        const char* logged;
    } cases[] = {
        {"list at its limit",
         [&](UpdateRunTest& t) {
             t.info(offer());
             t.serveBytes("/files/updatefiles.xml", paddedList(kListLimit));
             t.serveBytes("/files/" + pkg.name, pkg.content);
         },
         0, nullptr, "# files provided by server: 1"},
        {"list one byte over",
         [&](UpdateRunTest& t) {
             t.info(offer());
             t.serveBytes("/files/updatefiles.xml", paddedList(kListLimit + 1));
         },
         5705, "/files/updatefiles.xml", "the 8388608 bytes allowed"},
        {"zipped list over",
         [&](UpdateRunTest& t) {
             zipped(t, zipOf({{"upfilessha.xml", paddedList(kListLimit)}},
                             Poco::Zip::ZipCommon::CM_STORE));
         },
         5705, "/files/upfilessha.zip", "the 8388608 bytes allowed"},
        // A missing file is fetched whatever its listed size; one that cannot be read is no
        // limit of its own.
        {"download of an unreadable listed size",
         [&](UpdateRunTest& t) {
             t.info(offer());
             std::string list = listFormB({pkg});
             const std::string length = "length=\"" + std::to_string(pkg.content.size()) + "\"";
             list.replace(list.find(length), length.size(), "length=\"unknown\"");
             t.serveBytes("/files/updatefiles.xml", list);
             t.serveBytes("/files/" + pkg.name, pkg.content);
         },
         0, nullptr, "MacRetailProgramUpdateSslSession::requestFile() successfully."},
        {"download one byte longer than listed",
         [&](UpdateRunTest& t) {
             t.info(offer());
             t.serveBytes("/files/updatefiles.xml", listFormB({pkg}));
             t.serveBytes("/files/" + pkg.name, pkg.content + "x");
         },
         5705, "/files/ZANVO_Setup.pkg", "announces 4097 bytes, more than the 4096 bytes allowed"},
        {"version reply over 1 MiB",
         [&](UpdateRunTest& t) {
             Object::Ptr fields = offer();
             fields->set("upgradesetupurl", std::string(1 << 20, 'u'));
             t.info(fields);
         },
         5706, "/api/update/info", "the 1048576 bytes allowed"},
        {"endless list",
         [&](UpdateRunTest& t) {
             t.info(offer());
             t.serveBytes("/files/updatefiles.xml", listFormB({pkg}), endless("chunked"));
         },
         5705, "/files/updatefiles.xml", "the 8388608 bytes allowed"},
        // An error answer is held, not written: no longer than a small answer, whatever the
        // download's own size.
        {"download's error answer past 1 MiB",
         [&](UpdateRunTest& t) {
             Served large = package("ZANVO_Setup.pkg", kOffered, 4 << 20);
             t.info(offer());
             t.serveBytes("/files/updatefiles.xml", listFormB({large}));
             Object::Ptr error = new Object;
             error->set("status", 500);
             error->set("framing", "close");
             t.serveBytes("/files/" + large.name, large.content, error);
         },
         5705, "/files/ZANVO_Setup.pkg", "longer than the 1048576 bytes allowed"},
        {"endless download",
         [&](UpdateRunTest& t) {
             t.info(offer());
             t.serveBytes("/files/updatefiles.xml", listFormB({pkg}));
             t.serveBytes("/files/" + pkg.name, pkg.content, endless("close"));
         },
         5705, "/files/ZANVO_Setup.pkg", "longer than the 4096 bytes allowed"},
        // An end record that claims 1 GiB after the list: the list is read, nothing reserved.
        {"ZIP64 end record longer than the archive",
         [&](UpdateRunTest& t) {
             std::string archive = zipOf({{"upfilessha.xml", listFormB({pkg})}});
             const std::string record = std::string("PK\x06\x06") + std::string(3, '\0') +
                                        std::string(1, '\x40') + std::string(4, '\0') + "rest";
             archive.insert(archive.rfind("PK\x05\x06"), record);
             zipped(t, archive);
             const std::string sha = Poco::toLower(pkg.sha());
             t.serveBytes("/files/" + sha.substr(0, 2) + "/" + sha + ".bin", pkg.content);
         },
         0, nullptr, "# files provided by server: 1"},
        // One entry of 1 GiB in a few MiB: extracted no further than its limit.
        {"zip bomb", [&](UpdateRunTest& t) { zipped(t, zipBomb(std::uint64_t(1) << 30)); }, 5705,
         nullptr, "upfilessha.xml Error!"},
    };
    _through = {"prlimit", "--as=" + std::to_string(512 << 20)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        _routes = new Array;
        _server.reset();
        tools("pkg.de.zanvo.av.version=" + kInstalled + "\n");
        c.serve(*this);
        route("/api/update/confirm", confirmAnswer(), "POST");
        const std::size_t before = log().size();
        RunResult result = run({});
        const std::string text = log().substr(before);
        EXPECT_EQ(result.status, c.expected & 0xff) << text;
        EXPECT_EQ(installedVersion(), c.expected == 0 ? kOffered : kInstalled);
        EXPECT_EQ(requests("/api/update/confirm").size(), c.expected == 0 ? 1u : 0u);
        if (c.refused != nullptr) {
            EXPECT_EQ(requests(c.refused).size(), 3u);
        }
        EXPECT_TRUE(entries(_downloads).empty());
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
}

// A download goes to its file as it arrives: a package four times the address space Freshor may
// use is fetched, checked and installed in each framing.
TEST_F(UpdateRunTest, LargeDownload_MemoryBoundedInEveryFraming) {
    const off_t kSize = off_t(256) << 20;
    const std::string kAddressSpace = std::to_string(64 << 20);
    // A sparse file costs neither time nor memory to make.
    const std::string served = _work + "/large.pkg";
    writeText(served, "identifier=de.zanvo.av\nversion=" + kOffered + "\n");
    ASSERT_EQ(::truncate(served.c_str(), kSize), 0);
    std::string sha;
    {
        std::ifstream in(served, std::ios::binary);
        Poco::Crypto::DigestEngine engine("SHA256");
        std::vector<char> block(1 << 20);
        while (in.read(block.data(), block.size()) || in.gcount() > 0) {
            engine.update(block.data(), static_cast<std::size_t>(in.gcount()));
        }
        sha = Poco::Crypto::DigestEngine::digestToHex(engine.digest());
    }
    const std::string list = "<Updates><Updatefile os=\"mac\" name=\"Setup.pkg\" length=\"" +
                             std::to_string(kSize) + "\" sha=\"" + sha + "\"/></Updates>\n";
    _through = {"prlimit", "--as=" + kAddressSpace};
    for (const char* framing : {"length", "close", "chunked"}) {
        SCOPED_TRACE(framing);
        _routes = new Array;
        _server.reset();
        tools("pkg.de.zanvo.av.version=" + kInstalled + "\n");
        info(offer());
        serveBytes("/files/updatefiles.xml", list);
        Object::Ptr answer = new Object;
        answer->set("bodyFile", served);
        answer->set("framing", framing);
        route("/files/Setup.pkg", answer);
        route("/api/update/confirm", confirmAnswer(), "POST");

        RunResult result = run({});
        EXPECT_EQ(result.status, 0) << log();
        EXPECT_EQ(installedVersion(), kOffered);
        EXPECT_EQ(requests("/files/Setup.pkg").size(), 1u);
        EXPECT_EQ(requests("/api/update/confirm").size(), 1u);
        EXPECT_FALSE(exists(download("Setup.pkg")));
    }
}

// A download directory that fills up while the package arrives: each try is given up where the
// disk fails, its file removed, and the entry fails with the write lines; nothing is installed.
TEST_F(UpdateRunTest, DiskFullDuringDownload_TriesGivenUpNothingLeftBehind) {
    _downloads += "/small";
    Poco::File(_downloads).createDirectories();
    ASSERT_EQ(::mount("small", _downloads.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0);
    Served pkg = package("Setup.pkg", kOffered, 4 << 20);
    offerFiles({pkg});

    RunResult result = run({});
    std::vector<std::string> left;
    Poco::File(_downloads).list(left);
    ::umount2(_downloads.c_str(), MNT_DETACH);
    EXPECT_EQ(result.status, 5705 & 0xff) << log();
    const std::string text = log();
    const std::string path = download(pkg.name);
    EXPECT_NE(text.find(":ERROR: write File into disk failed because of exception = " + path),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(":ERROR: Writing file failed! = " + path), std::string::npos) << text;
    EXPECT_EQ(requests("/files/" + pkg.name).size(), 3u);
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_EQ(installedVersion(), kInstalled);
    EXPECT_TRUE(requests("/api/update/confirm").empty());
}

// The list is read in one pass, without a document tree. A list nested deeper than a list goes
// (which crashed the tree's destructor), one that declares an entity and uses it in every entry
// (gigabytes once expanded), one that is not well-formed and an empty one are failed runs: 5705,
// nothing installed, nothing confirmed. A list of 100,000 entries, or of 8 MiB, is read in seconds
// (the walk over the tree took minutes). All within a 256 MiB address space.
TEST_F(UpdateRunTest, FileListReading_HostileListsFailLongListsFast) {
    Served pkg = package("ZANVO_Setup.pkg", kOffered);
    const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    // Entries for another system, which the run skips, around the one package.
    auto manyEntries = [&](const std::string& before, std::size_t count, std::size_t size) {
        std::string xml = before + "<Updates>\n";
        for (std::size_t i = 0; i < count || xml.size() < size; ++i) {
            xml += "<Updatefile os=\"win\" name=\"w" + std::to_string(i) + "\" length=\"1\"/>\n";
        }
        std::string list = listFormB({pkg});
        return xml + list.substr(list.find("  <Updatefile"));
    };
    std::string deep = head + "<Updates>";
    for (int i = 0; i < 200000; ++i) {
        deep += "<a>";
    }
    const std::string entity =
        head + "<!DOCTYPE Updates [<!ENTITY e \"" + std::string(1000, 'e') + "\">]>\n";
    std::string entities = entity + "<Updates>\n";
    while (entities.size() < (8u << 20) - 64) {
        entities += "<Updatefile os=\"win\" name=\"&e;\"/>\n";
    }
    entities += "</Updates>\n";
    const std::string whole = listFormB({pkg});
    struct Case {
        const char* what;
        std::string list;
        int expected;
        const char* logged;
        bool zipped = false;
    } cases[] = {
        {"200,000 nested elements", deep, 5705, "parse XML date failed"},
        {"an entity in every entry", entities, 5705, "parse XML date failed"},
        {"not well-formed", whole.substr(0, whole.size() / 2), 5705, "parse XML date failed"},
        {"100,000 entries", manyEntries(head, 100000, 0), 0, "# files provided by server: 1"},
        {"8 MiB of entries", manyEntries(head, 0, (8u << 20) - 1024), 0,
         "# files provided by server: 1"},
        {"zipped and empty", "", 5705, "createTupleListFromRaw over because data is empty", true},
    };
    // The old walk over 100,000 entries took minutes: a run past this bound is ended (124).
    _seconds = 20;
    _through = {"prlimit", "--as=" + std::to_string(256 << 20)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        _routes = new Array;
        _server.reset();
        tools("pkg.de.zanvo.av.version=" + kInstalled + "\n");
        if (c.zipped) {
            Object::Ptr fields = offer();
            fields->set("shadatadownloaduri", "//%host%/files/");
            fields->set("shaconfigfile", "upfilessha.zip");
            info(fields);
            serveBytes("/files/upfilessha.zip", zipOf({{"upfilessha.xml", c.list}}));
        } else {
            info(offer());
            serveBytes("/files/updatefiles.xml", c.list);
            serveBytes("/files/" + pkg.name, pkg.content);
        }
        route("/api/update/confirm", confirmAnswer(), "POST");
        const std::size_t before = log().size();
        RunResult result = run({"--LogLevel=7"});
        const std::string text = log().substr(before);
        EXPECT_EQ(result.status, c.expected & 0xff) << text.substr(0, 4096);
        EXPECT_EQ(installedVersion(), c.expected == 0 ? kOffered : kInstalled);
        EXPECT_EQ(requests("/api/update/confirm").size(), c.expected == 0 ? 1u : 0u);
        EXPECT_NE(text.find(c.logged), std::string::npos) << text.substr(0, 4096);
    }
}

// An operator ends a run that waits on a stalled list: the state file it leaves reads as a
// failed run (the status of a run that did not end), not as a successful one; the previous
// run's keys are gone and other programs' keys stay.
TEST_F(UpdateRunTest, RunKilledMidway_StateFileReadsAsFailure) {
    Served pkg = package("ZANVO_Setup.pkg", kOffered);
    info(offer());
    Object::Ptr stalled = new Object;
    stalled->set("stallAfter", 10);
    serveBytes("/files/updatefiles.xml", listFormB({pkg}), stalled);
    route("/api/update/confirm", confirmAnswer(), "POST");
    writeText(kStateFile,
              "OtherProgram: keep\nProgramUpdateAvailableTime: 2026-12-31\nUpdateStatus: 0\n");

    Poco::ProcessHandle process =
        startUntilRequested({"--Username=customer", "--Password=secret"}, "/files/updatefiles.xml");
    const bool waiting = !requests("/files/updatefiles.xml").empty();
    ASSERT_EQ(::kill(process.id(), SIGKILL), 0);
    process.wait();
    ASSERT_TRUE(waiting) << log();

    EXPECT_EQ(state("UpdateStatus"), "70");
    EXPECT_EQ(state("ProgramUpdateAvailableTime"), "<none>");
    EXPECT_EQ(state("OtherProgram"), "keep");
    EXPECT_TRUE(requests("/api/update/confirm").empty());
}

// A download-only run ended while it waits on its second file, after the first was fetched and
// its time recorded: whether the state file was there before or made for that time, it reads as
// a run that did not end, never as a success.
TEST_F(UpdateRunTest, DownloadOnlyRunKilledAfterFirstFile_StateFileReadsAsFailure) {
    struct Case {
        const char* what;
        const char* before;  // the state file's text before the run, nullptr: none
        const char* other;   // another program's key afterwards
    } cases[] = {
        {"no state file before", nullptr, "<none>"},
        {"state file of a successful run", "OtherProgram: keep\n", "keep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        _routes = new Array;
        _server.reset();
        ::unlink(kStateFile.c_str());
        Poco::File(_downloads).remove(true);
        Poco::File(_downloads).createDirectories();
        if (c.before != nullptr) {
            writeText(kStateFile, c.before);
        }
        Served first = package("ZANVO_First.pkg", kOffered);
        Served second = package("ZANVO_Second.pkg", kOffered);
        info(offer());
        serveBytes("/files/updatefiles.xml", listFormB({first, second}));
        serveBytes("/files/" + first.name, first.content);
        Object::Ptr stalled = new Object;
        stalled->set("stallAfter", 10);
        serveBytes("/files/" + second.name, second.content, stalled);
        route("/api/update/confirm", confirmAnswer(), "POST");

        Poco::ProcessHandle process =
            startUntilRequested({"--Username=customer", "--Password=secret", "--DownloadOnly=on"},
                                "/files/" + second.name);
        const bool waiting = !requests("/files/" + second.name).empty();
        ASSERT_EQ(::kill(process.id(), SIGKILL), 0);
        process.wait();
        ASSERT_TRUE(waiting) << log();

        EXPECT_EQ(readText(download(first.name)), first.content);
        ASSERT_TRUE(exists(kStateFile));
        EXPECT_EQ(state("ProgramUpdateAvailableTime").size(), 20u);
        EXPECT_EQ(state("UpdateStatus"), "70");
        EXPECT_EQ(state("OtherProgram"), c.other);
        EXPECT_TRUE(requests("/api/update/confirm").empty());
    }
}

// Passwords given on the command line, in each of the frame's forms, are not readable in the
// running process's arguments by another user (nobody), nor by root; the run still uses them.
TEST_F(UpdateRunTest, PasswordsOnCommandLine_HiddenInProcessArguments) {
    info(offer());
    Object::Ptr stalled = new Object;
    stalled->set("stallAfter", 10);
    serveBytes("/files/updatefiles.xml", listFormB({}), stalled);
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"--Password=", {"--Password=pass-word-1"}},
        {"--Password and its value", {"--Password", "pass-word-1"}},
        {"letter", {"-ppass-word-1"}},
        {"letter and its value", {"-p", "pass-word-1"}},
        {"abbreviated name", {"--Passw=pass-word-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--Username=customer", "--ProxyPassword=proxy-word-2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Poco::ProcessHandle process = startUntilRequested(args, "/files/updatefiles.xml");
        const std::string cmdline = "/proc/" + std::to_string(process.id()) + "/cmdline";
        auto asNobody = ZANVO::Testing::RunChild(
            "setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "cat", cmdline}, "");
        const std::string asRoot = readText(cmdline);
        ::kill(process.id(), SIGKILL);
        process.wait();

        EXPECT_EQ(asNobody.status, 0);
        EXPECT_NE(asNobody.output.find("--Username=customer"), std::string::npos)
            << asNobody.output;
        for (const std::string& seen : {asNobody.output, asRoot}) {
            EXPECT_EQ(seen.find("pass-word-1"), std::string::npos) << seen;
            EXPECT_EQ(seen.find("proxy-word-2"), std::string::npos) << seen;
        }
        // The server got the version request with the password, so it was read before.
        auto sent = requests("/api/update/info");
        ASSERT_FALSE(sent.empty());
        ASSERT_TRUE(sent.back().decoded);
        EXPECT_EQ(sent.back().decoded->getValue<std::string>("password"), "<set>");
    }
}

TEST_F(UpdateRunTest, ThreeFiles_FirstFails_RestAttemptedNoConfirmation) {
    Served a{"a.dat", "first"}, b{"b.dat", "second"}, c{"c.dat", "third"};
    info(offer());
    serveBytes("/files/updatefiles.xml", listFormB({a, b, c}));
    route("/files/a.dat", answerStatus(404));
    serveBytes("/files/b.dat", b.content);
    serveBytes("/files/c.dat", c.content);
    route("/api/update/confirm", confirmAnswer(), "POST");

    RunResult result = run({"--DownloadOnly=on"});
    EXPECT_EQ(result.status, 5705 & 0xff) << log();
    EXPECT_EQ(requests("/files/a.dat").size(), 3u);
    EXPECT_EQ(requests("/files/b.dat").size(), 1u);
    EXPECT_EQ(requests("/files/c.dat").size(), 1u);
    EXPECT_EQ(readText(download("b.dat")), b.content);
    EXPECT_EQ(readText(download("c.dat")), c.content);
    EXPECT_TRUE(requests("/api/update/confirm").empty());
    EXPECT_NE(log().find("MacRetailProgramUpdateSslSession::requestFile() error a.dat"),
              std::string::npos);
}

TEST_F(UpdateRunTest, ChecksumFailsThreeTimes_FileLeftNotInstalled) {
    Served pkg = package("ZANVO_Setup.pkg", kOffered);
    info(offer());
    serveBytes("/files/updatefiles.xml", listFormB({pkg}));
    // Of the listed size: a longer body is never taken for the file.
    const std::string tampered = pkg.content.substr(0, pkg.content.size() - 8) + "tampered";
    serveBytes("/files/ZANVO_Setup.pkg", tampered);
    route("/api/update/confirm", confirmAnswer(), "POST");

    RunResult result = run({});
    EXPECT_EQ(result.status, 5705 & 0xff) << log();
    EXPECT_EQ(readText(download(pkg.name)), tampered);
    EXPECT_EQ(installedVersion(), kInstalled);
    EXPECT_EQ(requests("/files/ZANVO_Setup.pkg").size(), 1u);
    std::string text = log();
    std::string::size_type first = text.find("Writing file failed! = " + download(pkg.name));
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("Writing file failed!", first + 1), std::string::npos);
    EXPECT_TRUE(requests("/api/update/confirm").empty());
}

TEST_F(UpdateRunTest, InstallerFails_PackageKept) {
    Served pkg = package("ZANVO_Setup.pkg", kOffered);
    offerFiles({pkg});
    tools("pkg.de.zanvo.av.version=" + kInstalled + "\ninstaller.exit=1\n");

    RunResult result = run({});
    EXPECT_EQ(result.status, 5705 & 0xff) << log();
    EXPECT_EQ(readText(download(pkg.name)), pkg.content);
    EXPECT_NE(log().find("try to install the new pkg but failed by return value...1"),
              std::string::npos);
    EXPECT_TRUE(requests("/api/update/confirm").empty());
}

TEST_F(UpdateRunTest, EmptyQueue_NothingDownloadedConfirmationSent) {
    Served data{"data.bin", "already here"};
    offerFiles({data});
    writeText(download(data.name), data.content);

    RunResult result = run({"--DownloadOnly=on"});
    EXPECT_EQ(result.status, 0) << log();
    EXPECT_TRUE(requests("/files/data.bin").empty());
    EXPECT_EQ(requests("/api/update/confirm").size(), 1u);
    EXPECT_NE(log().find("...are all up to date."), std::string::npos);
}

// The shared default download directory: a file there with the listed bytes that another user
// planted, or that others may change, is no download of this program's. It is fetched anew,
// replaced and installed; only a file of the program's own user that nobody else may write is
// taken as up to date.
TEST_F(UpdateRunTest, LocalFileTrust_OnlyOwnPrivateFileTakenAsUpToDate) {
    struct Case {
        const char* what;
        bool byNobody;  // planted by the unprivileged user nobody, else by this program's user
        mode_t mode;
        bool fetched;
    } cases[] = {
        {"planted by nobody", true, 0644, true},
        {"own, writable by the group", false, 0664, true},
        {"own, writable by others", false, 0606, true},
        {"own and private", false, 0644, false},
    };
    _downloads = "/tmp/";
    // Not an old package by name, so the clean-up before the request leaves it alone.
    Served pkg = package("Setup-2.4.0.pkg", kOffered);
    const std::string planted = "/tmp/" + pkg.name;
    for (const auto& c : cases) {
        _routes = new Array;
        _server.reset();
        tools("pkg.de.zanvo.av.version=" + kInstalled + "\n");
        ::unlink(planted.c_str());
        if (c.byNobody) {
            auto plant =
                ZANVO::Testing::RunChild("setpriv",
                                         {"--reuid=65534", "--regid=65534", "--clear-groups", "sh",
                                          "-c", "umask 022 && cat > \"$0\"", planted},
                                         pkg.content);
            ASSERT_EQ(plant.status, 0) << c.what;
        } else {
            writeText(planted, pkg.content);
        }
        ASSERT_EQ(::chmod(planted.c_str(), c.mode), 0) << c.what;
        offerFiles({pkg});

        RunResult result = run({});
        EXPECT_EQ(result.status, 0) << c.what << log();
        EXPECT_EQ(requests("/files/" + pkg.name).size(), c.fetched ? 1u : 0u) << c.what;
        EXPECT_EQ(installedVersion() == kOffered, c.fetched) << c.what;
        if (c.fetched) {
            EXPECT_NE(toolsSettings().find("installer.last_pkg=" + planted + "\n"),
                      std::string::npos)
                << c.what << toolsSettings();
            EXPECT_FALSE(exists(planted)) << c.what;
        }
        EXPECT_EQ(requests("/api/update/confirm").size(), 1u) << c.what;
    }
}

// A list name that begins with "~" is refused like one with "..". POCO's path rules read it as
// the home folder, which, appended to the download directory, named a folder there that anyone
// could make: the installer got that user's package, not the one that was checked.
TEST_F(UpdateRunTest, ListNameWithTilde_RefusedNothingInstalled) {
    struct passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    const std::string foreignDir = _downloads + user->pw_dir;
    Poco::File(foreignDir).createDirectories();
    Served foreign = package("ZANVO_Setup.pkg", "6.6.6");
    writeText(foreignDir + "/" + foreign.name, foreign.content);
    ASSERT_EQ(::chown(foreignDir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((foreignDir + "/" + foreign.name).c_str(), 65534, 65534), 0);
    // The folder the plain name leads to, so that the checked file could be written there.
    Poco::File(download("~")).createDirectories();
    Served pkg = package("~/ZANVO_Setup.pkg", kOffered);
    offerFiles({pkg});

    RunResult result = run({});
    EXPECT_EQ(result.status, 5705 & 0xff) << log();
    EXPECT_EQ(installedVersion(), kInstalled);
    EXPECT_EQ(toolsSettings().find("installer.last_pkg"), std::string::npos) << toolsSettings();
    EXPECT_EQ(readText(foreignDir + "/" + foreign.name), foreign.content);
    EXPECT_FALSE(exists(download("~/ZANVO_Setup.pkg")));
    EXPECT_TRUE(requests("/files/" + pkg.name).empty());
    EXPECT_TRUE(requests("/api/update/confirm").empty());
}

TEST_F(UpdateRunTest, ConfirmationRefused_5706) {
    struct Case {
        const char* what;
        Object::Ptr answer;
    } cases[] = {
        {"error 1", confirmAnswer(1)},
        {"http error", answerStatus(500)},
        {"empty body", new Object},
    };
    cases[2].answer->set("contentType", "application/x-protobuf");
    for (const auto& c : cases) {
        _routes = new Array;
        _server.reset();
        info(offer());
        serveBytes("/files/updatefiles.xml", listFormB({}));
        route("/api/update/confirm", c.answer, "POST");
        RunResult result = run({});
        EXPECT_EQ(result.status, 5706 & 0xff) << c.what << log();
        EXPECT_EQ(requests("/api/update/confirm").size(), 1u) << c.what;
    }
}

TEST_F(UpdateRunTest, DownloadOnly_PackageKeptTimeWrittenStateFileCreated) {
    Served pkg = package("ZANVO_Setup.pkg", kOffered);
    offerFiles({pkg});
    ASSERT_FALSE(exists(kStateFile));

    RunResult result = run({"--DownloadOnly=on"});
    EXPECT_EQ(result.status, 0) << log();
    EXPECT_EQ(readText(download(pkg.name)), pkg.content);
    EXPECT_EQ(installedVersion(), kInstalled);
    std::string when = state("ProgramUpdateAvailableTime");
    EXPECT_EQ(when.size(), 20u) << when;
    EXPECT_EQ(when.back(), 'Z');
    EXPECT_EQ(requests("/api/update/confirm").size(), 1u);

    // A second download-only run replaces the time and keeps the other programs' keys.
    writeText(kStateFile, "OtherProgram: keep\nProgramUpdateAvailableTime: old\n");
    ::unlink(download(pkg.name).c_str());
    result = run({"--DownloadOnly=on"});
    EXPECT_EQ(result.status, 0) << log();
    EXPECT_EQ(state("OtherProgram"), "keep");
    EXPECT_EQ(state("ProgramUpdateAvailableTime").size(), 20u);
}

// A state file that is no regular file cannot be used, but the run still ends with its own
// result and leaves it alone.
TEST_F(UpdateRunTest, StateFileIsFolder_RunEndsWithItsResult) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string offered;
        int expected;
    } cases[] = {
        {"check finds newer", {"--UpdateCheck"}, kOffered, 0},
        {"failed run", {}, kInstalled, 5713},
        {"download only", {"--DownloadOnly=on"}, kOffered, 0},
    };
    Served pkg = package("ZANVO_Setup.pkg", kOffered);
    Poco::File(kStateFile).createDirectories();
    for (const auto& c : cases) {
        _routes = new Array;
        _server.reset();
        info(offer(c.offered));
        serveBytes("/files/updatefiles.xml", listFormB({pkg}));
        serveBytes("/files/" + pkg.name, pkg.content);
        route("/api/update/confirm", confirmAnswer(), "POST");
        ::unlink(download(pkg.name).c_str());

        RunResult result = run(c.args);
        EXPECT_EQ(result.status, c.expected & 0xff) << c.what << log();
        EXPECT_NE(log().find(":ERROR: Exception!"), std::string::npos) << c.what;
        struct stat st;
        ASSERT_EQ(::lstat(kStateFile.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
    }
    EXPECT_TRUE(readText(download(pkg.name)) == pkg.content);
}

// A list name that is no valid address ends the run through the frame (70); the state file,
// cleared before the request, must not read as if the run had succeeded.
TEST_F(UpdateRunTest, RunEndedByException_StateFileRecordsFailure) {
    Served bad{"bad%zz.dat", "data"};
    info(offer());
    serveBytes("/files/updatefiles.xml", listFormB({bad}));
    route("/api/update/confirm", confirmAnswer(), "POST");

    RunResult result = run({"--DownloadOnly=on"});
    EXPECT_EQ(result.status, 70) << log();
    EXPECT_FALSE(exists(kStateFile));

    writeText(kStateFile, "UpdateStatus: 1\nOtherProgram: keep\n");
    result = run({"--DownloadOnly=on"});
    EXPECT_EQ(result.status, 70) << log();
    EXPECT_EQ(state("UpdateStatus"), "70");
    EXPECT_EQ(state("OtherProgram"), "keep");
    EXPECT_TRUE(requests("/api/update/confirm").empty());
}

TEST_F(UpdateRunTest, NoClientIdentifier_MinusTwoWithoutNetwork) {
    tools("pkg.de.zanvo.av.version=" + kInstalled + "\nplatform_UUID=@absent\n");
    RunResult result = run({});
    EXPECT_EQ(result.status, 254) << log();
    EXPECT_TRUE(_server->requests().empty());
    EXPECT_NE(log().find(":ERROR: no clientID..."), std::string::npos);
}

TEST_F(UpdateRunTest, OnlyLoopbackUp_MinusTwoWithoutNetworkRequest) {
    info(offer());
    RunResult result = run({}, true, true);
    EXPECT_EQ(result.status, 254) << result.output << log();
    const std::string text = log();
    EXPECT_NE(text.find(":INFO: Skip interface [1] [lo]"), std::string::npos) << text;
    EXPECT_NE(text.find(":WARN: No valid network interface found!"), std::string::npos);
    EXPECT_NE(text.find(" AUpdateSslSession::connectToServer() Failed.\n"), std::string::npos);
    EXPECT_TRUE(_server->requests().empty());
}

TEST_F(UpdateRunTest, NoServerReachable_MinusTwo) {
    route("/api/status", answerStatus(503));
    RunResult result = run({"--Region=europ"});
    EXPECT_EQ(result.status, 254) << log();
    EXPECT_EQ(requests("/api/status").size(), 2u);
    EXPECT_TRUE(requests("/api/update/info").empty());
    EXPECT_NE(log().find("can not connect to update server"), std::string::npos);
}

TEST_F(UpdateRunTest, MissingUserName_MinusOneNothingTouched) {
    const std::string missingDir = _downloads + "/not-created";
    _downloads = missingDir;
    RunResult result = run({"--Password=secret"}, false);
    EXPECT_EQ(result.status, 255) << log();
    EXPECT_NE(log().find("username is(are) not set"), std::string::npos);
    EXPECT_FALSE(exists(missingDir));
    EXPECT_FALSE(exists(kStateFile));
    EXPECT_TRUE(_server->requests().empty());
}

// Runs that end with -1 before anything outside the process changes: no password, or a download
// directory that cannot be made (one level is made, its parent must exist).
TEST_F(UpdateRunTest, NoPasswordOrNoDownloadDirectory_MinusOneStateFileUntouched) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string directory;
        const char* line;
    } cases[] = {
        {"no password",
         {"--Username=customer"},
         _downloads + "/not-created",
         ":ERROR: password is not set"},
        {"parent missing",
         {"--Username=customer", "--Password=secret"},
         _downloads + "/no/parent",
         nullptr},
    };
    for (const auto& c : cases) {
        writeText(kStateFile, "UpdateStatus: 1\nProgramUpdateAvailableTime: then\n");
        _downloads = c.directory;
        RunResult result = run(c.args, false);
        EXPECT_EQ(result.status, 255) << c.what << log();
        if (c.line != nullptr) {
            EXPECT_NE(log().find(c.line), std::string::npos) << c.what;
        }
        EXPECT_FALSE(exists(c.directory)) << c.what;
        EXPECT_EQ(readText(kStateFile), "UpdateStatus: 1\nProgramUpdateAvailableTime: then\n");
        EXPECT_TRUE(_server->requests().empty()) << c.what;
    }
}

// A missing download directory is made (one level); a failed run leaves a missing state file
// missing.
TEST_F(UpdateRunTest, DownloadDirectoryMadeAndNoStateFileWrittenWhenMissing) {
    _downloads += "/made";
    info(offer(kInstalled));
    RunResult result = run({});
    EXPECT_EQ(result.status, 5713 & 0xff) << log();
    struct stat st;
    ASSERT_EQ(::lstat(_downloads.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(exists(kStateFile));
    EXPECT_NE(log().find(":ERROR: Software update failed: 5713"), std::string::npos);
}

// A download directory that is a plain file is no missing directory: the run goes on, the
// clean-up and the download fail where they meet it (nothing is fetched that could not be kept),
// and the file stays as it was.
TEST_F(UpdateRunTest, DownloadDirectoryIsPlainFile_RunGoesOnDownloadFails) {
    _downloads += "/plain";
    writeText(_downloads, "not a folder");
    Served pkg = package("ZANVO_Setup.pkg", kOffered);
    offerFiles({pkg});

    RunResult result = run({});
    EXPECT_EQ(result.status, 5705 & 0xff) << log();
    const std::string text = log();
    EXPECT_NE(text.find(":ERROR: try to clean path failed by Poco exception."), std::string::npos)
        << text;
    EXPECT_NE(text.find(":ERROR: Writing file failed! = " + _downloads + "/" + pkg.name),
              std::string::npos)
        << text;
    EXPECT_TRUE(requests("/files/" + pkg.name).empty());
    EXPECT_EQ(readText(_downloads), "not a folder");
    EXPECT_EQ(installedVersion(), kInstalled);
    EXPECT_TRUE(requests("/api/update/confirm").empty());
}

// An old package that cannot be removed (here a mount point) ends the clean-up with its error
// line; the run goes on.
TEST_F(UpdateRunTest, OldPackageNotRemovable_CleanUpLogsFailureRunGoesOn) {
    const std::string busy = download("ZANVO_busy.pkg");
    writeText(busy, "old");
    const std::string over = _work + "/mounted-over";
    writeText(over, "held");
    ASSERT_EQ(::mount(over.c_str(), busy.c_str(), nullptr, MS_BIND, nullptr), 0);
    info(offer());

    RunResult result = run({"--UpdateCheck"});
    ::umount2(busy.c_str(), MNT_DETACH);
    EXPECT_EQ(result.status, 0) << log();
    EXPECT_TRUE(exists(busy));
    EXPECT_NE(log().find(":ERROR: try to clean path failed by Poco exception."), std::string::npos)
        << log();
    EXPECT_EQ(requests("/api/update/info").size(), 1u);
}

TEST_F(UpdateRunTest, ZippedListInChecksumLayout_DownloadedByChecksumAndInstalled) {
    Served pkg = package("ZANVO_Setup.pkg", kOffered);
    const std::string listDir = _work + "/zipped";
    Poco::File(listDir).createDirectories();
    writeText(listDir + "/upfilessha.xml", listFormB({pkg}));
    Poco::Pipe none;
    Poco::ProcessHandle zip = Poco::Process::launch(
        "zip", {"-q", "-j", listDir + "/list.zip", listDir + "/upfilessha.xml"}, nullptr, &none,
        &none);
    ASSERT_EQ(zip.wait(), 0);

    Object::Ptr fields = offer();
    fields->set("shadatadownloaduri", "//%host%/sha/");
    fields->set("shaconfigfile", "upfilessha.zip");
    info(fields);
    serveBytes("/sha/upfilessha.zip", readText(listDir + "/list.zip"));
    const std::string sha = Poco::toLower(pkg.sha());
    serveBytes("/sha/" + sha.substr(0, 2) + "/" + sha + ".bin", pkg.content);
    route("/api/update/confirm", confirmAnswer(), "POST");

    RunResult result = run({});
    EXPECT_EQ(result.status, 0) << log();
    EXPECT_EQ(installedVersion(), kOffered);
    EXPECT_EQ(requests("/sha/upfilessha.zip").size(), 1u);
    EXPECT_EQ(requests("/sha/" + sha.substr(0, 2) + "/" + sha + ".bin").size(), 1u);
    EXPECT_EQ(requests("/api/update/confirm").size(), 1u);
    EXPECT_NE(log().find("Decompress OK: upfilessha.xml"), std::string::npos);
    // The private extraction directory is gone.
    std::vector<std::string> leftovers;
    Poco::File("/tmp").list(leftovers);
    for (const auto& name : leftovers) {
        EXPECT_EQ(name.find("freshor-list-"), std::string::npos) << name;
        EXPECT_NE(name, "upfilessha.xml");
    }
}

// A download base of its own: the list comes from the probed host, the file by its checksum
// from the download host, and the confirmation goes back to the list's host.
TEST_F(UpdateRunTest, ChecksumBaseOnOtherHost_DownloadThereConfirmAtListHost) {
    Served pkg = package("ZANVO_Setup.pkg", kOffered);
    Object::Ptr fields = offer();
    fields->set("shadatadownloaduri", "https://cdn.update.zanvo.test/sha/");
    info(fields);
    serveBytes("/files/updatefiles.xml", listFormB({pkg}));
    const std::string sha = Poco::toLower(pkg.sha());
    const std::string remote = "/sha/" + sha.substr(0, 2) + "/" + sha + ".bin";
    serveBytes(remote, pkg.content);
    route("/api/update/confirm", confirmAnswer(), "POST");

    RunResult result = run({});
    EXPECT_EQ(result.status, 0) << log();
    EXPECT_EQ(installedVersion(), kOffered);
    auto lists = requests("/files/updatefiles.xml");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].host, kProbedHost);
    auto files = requests(remote);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].local, "127.0.0.4:443");
    auto confirms = requests("/api/update/confirm");
    ASSERT_EQ(confirms.size(), 1u);
    EXPECT_EQ(confirms[0].local, "127.0.0.2:443");
    EXPECT_EQ(confirms[0].host, kProbedHost);
}

TEST_F(UpdateRunTest, HostileList_NamesLeavingDownloadDirectoryNotFetched) {
    Served good{"good.dat", "fine"};
    Served parent{"../escaped.dat", "evil"};
    Served absolute{"/etc/zanvo/planted.dat", "evil"};
    info(offer());
    serveBytes("/files/updatefiles.xml", listFormB({parent, absolute, good}));
    serveBytes("/files/good.dat", good.content);
    route("/api/update/confirm", confirmAnswer(), "POST");

    RunResult result = run({"--DownloadOnly=on"});
    EXPECT_EQ(result.status, 5705 & 0xff) << log();
    EXPECT_EQ(readText(download("good.dat")), "fine");
    EXPECT_FALSE(exists(Poco::Path(_downloads).parent().toString() + "escaped.dat"));
    EXPECT_FALSE(exists("/etc/zanvo/planted.dat"));
    for (const auto& r : _server->requests()) {
        EXPECT_EQ(r.path.find("escaped"), std::string::npos) << r.target;
        EXPECT_EQ(r.path.find("planted"), std::string::npos) << r.target;
    }
    EXPECT_TRUE(requests("/api/update/confirm").empty());
}

TEST_F(UpdateRunTest, HostileZip_EntriesLeavingExtractionDirectoryRefused) {
    struct Case {
        const char* fixture;
        int status;  // low eight bits
        std::size_t confirmations;
    } cases[] = {
        // Only the list is extracted: files and folders named outside the directory are
        // skipped, and the list inside is used.
        {"list-unsafe-entries.zip", 0, 1},
        {"list-unsafe-directory.zip", 0, 1},
    };
    for (const auto& c : cases) {
        _routes = new Array;
        _server.reset();
        Object::Ptr fields = offer();
        fields->set("shadatadownloaduri", "//%host%/sha/");
        fields->set("shaconfigfile", "upfilessha.zip");
        info(fields);
        serveBytes("/sha/upfilessha.zip", readText(std::string(E2E_FIXTURES) + "/" + c.fixture));
        route("/api/update/confirm", confirmAnswer(), "POST");

        RunResult result = run({});
        EXPECT_EQ(result.status, c.status) << c.fixture << log();
        for (const char* escaped :
             {"/tmp/escaped-parent.txt", "/escaped-parent.txt", "/escaped-absolute.txt",
              "/tmp/escaped-absolute.txt", "/tmp/escaped-inner.txt", "/escaped-inner.txt",
              "/tmp/escaped-dir", "/escaped-dir"}) {
            EXPECT_FALSE(exists(escaped)) << c.fixture << ": " << escaped;
        }
        EXPECT_EQ(requests("/api/update/confirm").size(), c.confirmations) << c.fixture;
        std::vector<std::string> names;
        Poco::File("/tmp").list(names);
        for (const auto& name : names) {
            EXPECT_EQ(name.find("freshor-list-"), std::string::npos) << c.fixture << ": " << name;
        }
    }
}

TEST_F(UpdateRunTest, ZipWithoutList_5705) {
    Object::Ptr fields = offer();
    fields->set("shadatadownloaduri", "//%host%/sha/");
    fields->set("shaconfigfile", "upfilessha.zip");
    info(fields);
    serveBytes("/sha/upfilessha.zip",
               readText(std::string(E2E_FIXTURES) + "/list-without-upfilessha.zip"));
    // Someone else's file in the shared temporary directory is not taken for the list.
    writeText("/tmp/upfilessha.xml", listFormB({Served{"planted.dat", "x"}}));
    route("/api/update/confirm", confirmAnswer(), "POST");

    RunResult result = run({});
    EXPECT_EQ(result.status, 5705 & 0xff) << log();
    EXPECT_NE(log().find("upfilessha.xml Error!"), std::string::npos);
    EXPECT_TRUE(requests("/files/planted.dat").empty());
    EXPECT_TRUE(requests("/api/update/confirm").empty());
}

// Before every request old program packages go: a name with the extension "pkg" as written whose
// base name holds "ZANVO", a file or a folder with its content; nothing below the top level.
TEST_F(UpdateRunTest, OldPackages_RemovedByNameBeforeTheRequest) {
    struct Entry {
        const char* name;
        bool folder;
        bool removed;
    } entries[] = {
        {"ZANVO_Setup.pkg", false, true},
        {"ZANVO.pkg", true, true},
        {"My-ZANVO-2.pkg", false, true},
        {"zanvo.pkg", false, false},
        {"ZANVO.PKG", false, false},
        {"Other.pkg", false, false},
        {"ZANVO.pkg.zip", false, false},
        {"ZANVO", false, false},
        {"sub", true, false},
    };
    for (const auto& e : entries) {
        if (e.folder) {
            Poco::File(download(e.name)).createDirectories();
            writeText(download(e.name) + "/inside", "x");
        } else {
            writeText(download(e.name), "x");
        }
    }
    writeText(download("sub/ZANVO_Setup.pkg"), "x");
    info(offer());

    RunResult result = run({"--UpdateCheck"});
    EXPECT_EQ(result.status, 0) << log();
    for (const auto& e : entries) {
        EXPECT_EQ(exists(download(e.name)), !e.removed) << e.name;
    }
    EXPECT_TRUE(exists(download("sub/ZANVO_Setup.pkg")));
    EXPECT_EQ(log().find("try to clean path failed"), std::string::npos);
}

// Someone who owns a folder named like an old package swaps it for a link to another folder
// while its content is being removed: nothing behind the link is removed.
TEST_F(UpdateRunTest, OldPackages_FolderSwappedForLinkDuringRemoval) {
    const std::size_t kFiles = 20000;
    const std::string folder = download("ZANVO_race.pkg");
    const std::string victims = UpdateServerTest::makeTempDir("victims");
    Poco::File(folder).createDirectories();
    for (std::size_t i = 0; i < kFiles; ++i) {
        writeText(folder + "/f" + std::to_string(i), "");
        writeText(victims + "/f" + std::to_string(i), "precious");
    }
    info(offer());

    int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_DELETE), 0);
    // The run and the swapper share one processor, where the swapper, at real-time priority,
    // runs as soon as the first file has gone and before the run removes many more: the swap
    // lands while the folder is being emptied however busy the machine is.
    startServer();
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof(one), &one), 0);
    bool swapped = false;
    std::thread swapper([&] {
        sched_param priority{};
        priority.sched_priority = ::sched_get_priority_min(SCHED_FIFO);
        ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority);
        pollfd p{watch, POLLIN, 0};
        if (::poll(&p, 1, 20000) == 1) {
            swapped = ::rename(folder.c_str(), (_work + "/moved-away").c_str()) == 0 &&
                      ::symlink(victims.c_str(), folder.c_str()) == 0;
        }
    });
    RunResult result = run({"--UpdateCheck"});
    swapper.join();
    ::close(watch);
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof(allowed), &allowed), 0);
    EXPECT_EQ(result.status, 0) << log();
    ASSERT_TRUE(swapped);

    std::vector<std::string> left;
    Poco::File(victims).list(left);
    EXPECT_EQ(left.size(), kFiles);
}

// A list name with a folder is written only into a real folder of this program's own user: a
// folder that is a planted link or belongs to someone else could have its package changed between
// the check and the installation, so nothing there is checked, installed or removed.
TEST_F(UpdateRunTest, ListNameFolders_OnlyOwnRealFoldersUsed) {
    struct Case {
        const char* folder;
        const char* kind;  // "own", "foreign" (another user's) or "link" (to a folder of victims)
        int status;        // low eight bits
        bool installed;
    } cases[] = {
        {"own", "own", 0, true},
        {"foreign", "foreign", 5705 & 0xff, false},
        {"linked", "link", 5705 & 0xff, false},
    };
    for (const auto& c : cases) {
        _routes = new Array;
        _server.reset();
        tools("pkg.de.zanvo.av.version=" + kInstalled + "\n");
        Served pkg = package(std::string(c.folder) + "/ZANVO_Setup.pkg", kOffered);
        const std::string folder = download(c.folder);
        const std::string victims = UpdateServerTest::makeTempDir("victims");
        // The very bytes the list names: a check that read them would pass.
        writeText(victims + "/ZANVO_Setup.pkg", pkg.content);
        if (std::string(c.kind) == "link") {
            ASSERT_EQ(::symlink(victims.c_str(), folder.c_str()), 0);
        } else {
            Poco::File(folder).createDirectories();
            if (std::string(c.kind) == "foreign") {
                ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
                ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
            }
        }
        offerFiles({pkg});

        RunResult result = run({});
        EXPECT_EQ(result.status, c.status) << c.folder << log();
        EXPECT_EQ(installedVersion() == kOffered, c.installed) << c.folder;
        EXPECT_EQ(readText(victims + "/ZANVO_Setup.pkg"), pkg.content) << c.folder;
        if (std::string(c.kind) == "foreign") {
            std::vector<std::string> inside;
            Poco::File(folder).list(inside);
            EXPECT_TRUE(inside.empty()) << c.folder;
        }
    }
}

// A local user who can change the download folder, or the folder of a list name in it, renames a
// package of his own over the checked one before the installer opens it: a real process of user
// nobody, woken by the close of the checksum read. Such a folder is refused, so nothing of his is
// installed or confirmed; the sticky default "/tmp/" holds against the same attack.
TEST_F(UpdateRunTest, SwappingLocalUser_NothingOfHisInstalledOrConfirmed) {
    const std::string kHis = "6.6.6";
    struct Case {
        const char* what;
        const char* directory;  // given as --Directory
        const char* byNobody;   // shell commands run as nobody before the run
        const char* byRoot;     // shell commands run as this program's user before the run
        const char* watched;    // the folder nobody watches and swaps in
        const char* listFolder;
        int status;  // low eight bits
        bool installed;
        const char* recorded;  // UpdateStatus afterwards, in a state file of a successful run
    } cases[] = {
        {"nobody's folder", "/tmp/zanvo-downloads", "mkdir /tmp/zanvo-downloads", "",
         "/tmp/zanvo-downloads", "", 255, false, "-1"},
        {"link to nobody's folder", "/tmp/zanvo-downloads",
         "mkdir /tmp/nobodys && ln -s /tmp/nobodys /tmp/zanvo-downloads", "", "/tmp/nobodys", "",
         255, false, "-1"},
        {"root's folder of mode 0777", "/tmp/zanvo-downloads", "",
         "mkdir -m 0777 /tmp/zanvo-downloads", "/tmp/zanvo-downloads", "", 255, false, "-1"},
        {"nobody's list folder of mode 0777", "/tmp/", "mkdir -m 0777 /tmp/sub", "", "/tmp/sub",
         "sub/", 5705 & 0xff, false, "5705"},
        {"root's list folder of mode 0777", "/tmp/", "", "mkdir -m 0777 /tmp/sub", "/tmp/sub",
         "sub/", 5705 & 0xff, false, "5705"},
        {"the sticky default", "/tmp/", "", "", "/tmp", "", 0, true, "<none>"},
    };
    for (const auto& c : cases) {
        _routes = new Array;
        _server.reset();
        tools("pkg.de.zanvo.av.version=" + kInstalled + "\n");
        ASSERT_EQ(std::system("rm -rf /tmp/zanvo-downloads /tmp/nobodys /tmp/sub"), 0);
        auto asNobody = ZANVO::Testing::RunChild(
            "setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", c.byNobody},
            "");
        ASSERT_EQ(asNobody.status, 0) << c.what;
        ASSERT_EQ(std::system(c.byRoot), 0) << c.what;
        _downloads = c.directory;
        const std::string leaf = "Setup-2.4.0.pkg";
        Served pkg = package(c.listFolder + leaf, kOffered);
        offerFiles({pkg});
        startServer();

        Poco::Pipe swapperOut;
        Poco::ProcessHandle swapper =
            Poco::Process::launch("setpriv",
                                  {"--reuid=65534", "--regid=65534", "--clear-groups",
                                   PACKAGE_SWAPPER, c.watched, leaf, kHis},
                                  nullptr, &swapperOut, nullptr);
        Poco::PipeInputStream fromSwapper(swapperOut);
        std::string ready;
        std::getline(fromSwapper, ready);
        ASSERT_EQ(ready, "ready") << c.what;

        writeText(kStateFile, "OtherProgram: keep\nProgramUpdateAvailableTime: then\n");
        RunResult result = run({});
        Poco::Process::requestTermination(swapper.id());
        std::string swaps;
        Poco::StreamCopier::copyToString(fromSwapper, swaps);
        swapper.wait();

        EXPECT_EQ(result.status, c.status) << c.what << " " << swaps << log();
        EXPECT_NE(installedVersion(), kHis) << c.what << " " << swaps;
        EXPECT_EQ(installedVersion() == kOffered, c.installed) << c.what;
        EXPECT_EQ(requests("/api/update/confirm").size(), c.installed ? 1u : 0u) << c.what;
        // A refused run installs nothing, so it must not read as the last run's success.
        EXPECT_EQ(state("UpdateStatus"), c.recorded) << c.what;
        EXPECT_EQ(state("ProgramUpdateAvailableTime"), "<none>") << c.what;
        EXPECT_EQ(state("OtherProgram"), "keep") << c.what;
        if (c.status == 255) {
            EXPECT_NE(log().find(":ERROR: download directory refused: another user can change "),
                      std::string::npos)
                << c.what << log();
            EXPECT_TRUE(requests("/files/" + pkg.name).empty()) << c.what;
        }
    }
    ASSERT_EQ(std::system("rm -rf /tmp/zanvo-downloads /tmp/nobodys /tmp/sub"), 0);
}

TEST_F(UpdateRunTest, PlantedLinks_NeitherFollowedWhenWritingNorWhenCleaning) {
    const std::string victims = UpdateServerTest::makeTempDir("victims");
    writeText(victims + "/file", "precious");
    Poco::File(victims + "/dir").createDirectories();
    writeText(victims + "/dir/inside", "precious");
    ASSERT_EQ(::symlink((victims + "/file").c_str(), download("notes.txt").c_str()), 0);
    ASSERT_EQ(::symlink((victims + "/file").c_str(), download("ZANVO_old.pkg").c_str()), 0);
    ASSERT_EQ(::symlink((victims + "/dir").c_str(), download("ZANVO_dir.pkg").c_str()), 0);

    Served notes{"notes.txt", "new notes"};
    offerFiles({notes});
    RunResult result = run({"--DownloadOnly=on"});
    EXPECT_EQ(result.status, 0) << log();

    struct stat st;
    ASSERT_EQ(::lstat(download("notes.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readText(download("notes.txt")), notes.content);
    EXPECT_FALSE(exists(download("ZANVO_old.pkg")));
    EXPECT_FALSE(exists(download("ZANVO_dir.pkg")));
    EXPECT_EQ(readText(victims + "/file"), "precious");
    EXPECT_EQ(readText(victims + "/dir/inside"), "precious");
}

// The verbose threshold in a run that writes every level: 5 (the queue traces), 7 (INFO) and 9
// (the download traces). Levels above 9, and -1 taken as 65535, are capped at 9.
TEST_F(UpdateRunTest, LogLevel_ThresholdCappedAtNine) {
    struct Case {
        const char* level;
        bool level5;
        bool level7;
        bool level9;
    } cases[] = {
        {"12", true, true, true}, {"-1", true, true, true},  {"9", true, true, true},
        {"8", true, true, false}, {"6", true, false, false}, {"abc", false, false, false},
    };
    Served data{"data.bin", "payload"};
    offerFiles({data});
    for (const auto& c : cases) {
        ::unlink(download(data.name).c_str());
        const std::size_t logStart = log().size();
        RunResult result = run({"--DownloadOnly=on", std::string("--LogLevel=") + c.level});
        const std::string text = log().substr(logStart);
        EXPECT_EQ(result.status, 0) << c.level << text;
        EXPECT_EQ(readText(download(data.name)), data.content) << c.level;
        EXPECT_EQ(
            text.find(" AUpdateBase::evaluateTupleList() Files in queue: 1\n") != std::string::npos,
            c.level5)
            << c.level << text;
        EXPECT_EQ(
            text.find(":INFO: AUpdateSslSession::requestFileList() start\n") != std::string::npos,
            c.level7)
            << c.level << text;
        EXPECT_EQ(text.find(" AUpdateSslSession::requestFile(): " + data.name + "\n") !=
                      std::string::npos,
                  c.level9)
            << c.level << text;
    }
}

// DownloadOnly is off only when absent or exactly "off"; any other text, "no" and "OFF" too,
// keeps the package and installs nothing.
TEST_F(UpdateRunTest, DownloadOnly_OffOnlyForExactOff) {
    struct Case {
        const char* option;  // empty: not given
        bool installed;
    } cases[] = {
        {"", true},
        {"--DownloadOnly=off", true},
        {"--DownloadOnly=on", false},
        {"--DownloadOnly=no", false},
        {"--DownloadOnly=OFF", false},
    };
    Served pkg = package("ZANVO_Setup.pkg", kOffered);
    offerFiles({pkg});
    for (const auto& c : cases) {
        tools("pkg.de.zanvo.av.version=" + kInstalled + "\n");
        ::unlink(download(pkg.name).c_str());
        std::vector<std::string> args;
        if (*c.option != '\0') {
            args.push_back(c.option);
        }
        RunResult result = run(args);
        EXPECT_EQ(result.status, 0) << c.option << log();
        EXPECT_EQ(installedVersion() == kOffered, c.installed) << c.option;
        EXPECT_EQ(exists(download(pkg.name)), !c.installed) << c.option;
    }
}

}  // namespace
