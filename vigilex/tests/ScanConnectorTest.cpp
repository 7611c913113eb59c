// The scan-server connector and its framed socket against the test scan server over a real
// local socket.
#include <IOKit/IOLib.h>
#include <xnu/Kauth.h>
#include <xnu/Log.h>
#include <xnu/Resources.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <TestScanServer.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FSWKernelCommon.h"
#include "TestDir.h"
#include "scan_connector.h"
#include "zv_socket.h"

using zanvo::testing::ScanReplyMode;
using zanvo::testing::TestScanServer;
using Clock = std::chrono::steady_clock;

extern char** environ;

class ScanConnectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_LT(sockPath.size(), size_t(kUnixPathMax)) << "build tree too deep for a socket";
        ASSERT_TRUE(server.start());
        connector.set_scan_sock_path(sockPath.c_str());
    }
    void TearDown() override {
        server.stop();
        EXPECT_EQ(xnu::openKernelSockets(), 0) << "every request closes its socket";
    }
    int scan(const std::string& path, std::string* replyOut = nullptr) {
        char reply[kScanRequestSize];
        std::memset(reply, 'x', sizeof(reply));
        int v = connector.check_file_for_infection(path.c_str(), kScanProfileName, 501,
                                                   kScanReasonRead, reply, sizeof(reply));
        if (replyOut)
            *replyOut = reply;
        return v;
    }

    TestDir dir;
    std::string sockPath = dir.file("scan.sock");
    TestScanServer server{sockPath};
    scan_connector connector;
};

TEST_F(ScanConnectorTest, Scan_VerdictByReplyPrefixIgnoringCase) {
    struct Case {
        const char* reply;
        int verdict;
    } cases[] = {
        {"ok", Clean},
        {"OK fine", Clean},
        {"INFECTED Eicar-Test-Signature", Infected},
        {"infected", Infected},
        {"Skip", Skipped},
        {"SKIPPED too large", Skipped},
        {"error: cannot open", NoVerdict},
        {"O", NoVerdict},
    };
    for (const auto& c : cases) {
        server.setScanReply(c.reply);
        std::string reply;
        EXPECT_EQ(scan("/some/file", &reply), c.verdict) << c.reply;
        EXPECT_EQ(reply, c.reply) << "the caller gets the whole reply text";
    }
    ASSERT_EQ(server.requestCount(), std::size(cases));
    EXPECT_EQ(server.requests()[0], "SOA#scan:/some/file\r\n");
}

TEST_F(ScanConnectorTest, Scan_TestServerRulesMarkerAndSkip) {
    std::string infected =
        dir.write("eicar.txt", std::string("abc ") + TestScanServer::kDefaultMarker);
    std::string clean = dir.write("clean.txt", "nothing here");
    std::string skipped = dir.write("big.iso", "whatever");
    server.addSkipPath(skipped);
    std::string reply;
    EXPECT_EQ(scan(infected, &reply), Infected);
    EXPECT_EQ(reply, std::string("infected ") + TestScanServer::kDefaultVirusName);
    EXPECT_EQ(scan(clean), Clean);
    EXPECT_EQ(scan(skipped), Skipped);
    EXPECT_TRUE(xnu::logContains("scan_connector: skipped file ---------- >>" + skipped));
}

TEST_F(ScanConnectorTest, Scan_FailuresGiveNoVerdictWithinTheTimeOut) {
    struct Case {
        const char* name;
        ScanReplyMode mode;
        int delayMs;
        int verdict;
    } cases[] = {
        {"garbage", ScanReplyMode::Garbage, 0, NoVerdict},
        {"closed without reply", ScanReplyMode::Close, 0, NoVerdict},
        {"silent", ScanReplyMode::Silent, 0, NoVerdict},
        {"slower than a second", ScanReplyMode::Normal, 1500, NoVerdict},
        {"slow but in time", ScanReplyMode::Normal, 300, Clean},
    };
    std::string clean = dir.write("clean.txt", "nothing here");
    for (const auto& c : cases) {
        server.setScanReplyMode(c.mode);
        server.setDelay(std::chrono::milliseconds(c.delayMs));
        auto start = Clock::now();
        EXPECT_EQ(scan(clean), c.verdict) << c.name;
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500)) << c.name;
    }
    EXPECT_TRUE(xnu::logContains("scan_connector got no suitable response for: >" + clean + "<"));
}

TEST_F(ScanConnectorTest, Scan_ReplyEndingInLineEndOnAConnectionKeptOpen) {
    // The header counts the CR LF the reader drops: the reply is complete once that many bytes
    // arrived, whether in one piece or in several, and waiting for more would only time out.
    struct Case {
        std::string name;
        int pieces;
    } cases[] = {{"X", 1}, {std::string(600, 'N'), 5}};
    server.setReplyLineEnd(true);
    server.setKeepOpenAfterReply(true);
    for (const auto& c : cases) {
        server.setScanReply("infected " + c.name);
        server.setReplyPieces(c.pieces);
        std::string reply;
        auto start = Clock::now();
        EXPECT_EQ(scan("/f", &reply), Infected) << c.pieces << " pieces";
        EXPECT_EQ(reply, "infected " + c.name) << "whole, without the line end";
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900))
            << c.pieces << " pieces: a complete reply must not wait for the time-out";
    }
}

TEST_F(ScanConnectorTest, Scan_NoConnectionWithoutSocketPath) {
    connector.set_scan_sock_path("");
    EXPECT_EQ(scan("/f"), NoVerdict);
    server.stop();
    connector.set_scan_sock_path(sockPath.c_str());
    EXPECT_EQ(scan("/f"), NoVerdict) << "nobody listening";
    ASSERT_TRUE(server.start());
    char reply[16];
    EXPECT_EQ(
        connector.check_file_for_infection("/f", nullptr, 0, kScanReasonRead, reply, sizeof(reply)),
        NoVerdict);
    EXPECT_EQ(connector.check_file_for_infection("/f", "SOA", 0, kScanReasonRead, nullptr, 0),
              NoVerdict);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(xnu::logContains("scan_connector:check_file_for_infection result storage invalid"));
}

TEST_F(ScanConnectorTest, Scan_RequestThatDoesNotFitIsNotSent) {
    EXPECT_EQ(scan("/" + std::string(2100, 'p')), NoVerdict);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ScanConnectorTest, SocketPath_CutTo95Characters) {
    std::string exact = dir.path() + "/";
    exact += std::string(95 - exact.size(), 's');
    ASSERT_EQ(exact.size(), 95u);
    TestScanServer second(exact);
    ASSERT_TRUE(second.start());
    connector.set_scan_sock_path((exact + "-longer").c_str());
    EXPECT_EQ(scan(dir.write("clean.txt", "nothing here")), Clean);
    EXPECT_EQ(second.requestCount(), 1u);
}

TEST_F(ScanConnectorTest, Profile_RequestsAndResults) {
    EXPECT_EQ(connector.create_profile("SOA"), 0);
    EXPECT_EQ(connector.set_option(SCAN_OPTION_MAX_ARCHIVE_SIZE, 524288000, "SOA"), 0);
    EXPECT_EQ(connector.set_option(SCAN_OPTION_MAX_FILE_SIZE, 524288000, "SOA"), 0);
    EXPECT_EQ(connector.delete_profile("SOA"), 0);
    ASSERT_TRUE(server.waitForRequests(4, std::chrono::seconds(5)));
    std::vector<std::string> expected = {"new:SOA", "SOA#set:common.MaxArchiveSize=524288000",
                                         "SOA#set:common.MaxFileSize=524288000", "delete:SOA"};
    EXPECT_EQ(server.requests(), expected);
    EXPECT_TRUE(xnu::logContains("Profile SOA set at scanserver\n"));

    struct Refused {
        int result;
        int expected;
    } refused[] = {
        {connector.set_option(SCAN_OPTION(4), 1, "SOA"), -1},
        {connector.create_profile(""), -1},
        {connector.create_profile(nullptr), -1},
        {connector.set_option(SCAN_OPTION_DISINFECT, 1, ""), -1},
        {connector.delete_profile(nullptr), -1},
    };
    for (const auto& r : refused)
        EXPECT_EQ(r.result, r.expected);
    EXPECT_EQ(server.requestCount(), 4u) << "refused requests do not connect";

    server.setProfileReply("ERROR no such option");
    EXPECT_EQ(connector.create_profile("SOA"), -2);
    EXPECT_EQ(connector.set_option(SCAN_OPTION_SCAN_ARCHIVES, 1, "SOA"), -2);
    EXPECT_TRUE(xnu::logContains("Profile (SOA) option (0 = 1) set FAILED\n"));

    server.stop();
    int err = connector.create_profile("SOA");
    EXPECT_NE(err, 0);
    EXPECT_NE(err, -1);
    EXPECT_NE(err, -2);
    EXPECT_NE(connector.delete_profile("SOA"), 0);
    EXPECT_NE(connector.set_option(SCAN_OPTION_DISINFECT, 1, "SOA"), 0);
    for (const char* op : {"createProfile", "setOption", "deleteProfile"})
        EXPECT_TRUE(xnu::logContains(std::string(op) + ": socket could not be connected - >>" +
                                     sockPath + "; err = "))
            << op;
}

// The test scan server as a program run as user nobody, answering every scan alike: whoever
// binds the socket path once the scan server is gone.
class ServerAsNobody {
public:
    ServerAsNobody(const std::string& dir, const std::string& reply)
        : socket_(dir + "/scan.sock"), record_(dir + "/record") {
        std::vector<std::string> args = {"setpriv",
                                         "--reuid=65534",
                                         "--regid=65534",
                                         "--clear-groups",
                                         programForEveryone(ZANVO_TEST_SCAN_SERVER, "/tmp/bin"),
                                         "--socket",
                                         socket_,
                                         "--reply",
                                         reply,
                                         "--record",
                                         record_};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawnp(&pid_, "setpriv", &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // Its first line says that it listens.
        std::string line;
        char c = 0;
        pollfd pfd{out[0], POLLIN, 0};
        while (pid_ > 0 && ::poll(&pfd, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        listening_ = line == "listening on " + socket_;
    }
    ~ServerAsNobody() { stop(); }
    bool listening() const { return listening_; }
    pid_t pid() const { return pid_; }
    const std::string& socket() const { return socket_; }
    // Ends the server; every request it received, one a line.
    std::string stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        std::ifstream in(record_);
        std::stringstream got;
        got << in.rdbuf();
        return got.str();
    }

private:
    std::string socket_, record_;
    pid_t pid_ = -1;
    bool listening_ = false;
};

TEST_F(ScanConnectorTest, Peer_OnlyRootOrTheRegisteredScanServerIsAsked) {
    // A folder user nobody may bind in, in the sandbox's private /tmp: the build tree may lie
    // where nobody cannot enter.
    std::string open = "/tmp/nobody";
    std::filesystem::create_directories(open);
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    ASSERT_EQ(::chown(open.c_str(), 65534, 65534), 0);
    ServerAsNobody fake(open, "infected Fake");
    ASSERT_TRUE(fake.listening());
    connector.set_scan_sock_path(fake.socket().c_str());

    // Not root and not the registered scan server: as if nobody listened, and told nothing.
    for (pid_t registered : {pid_t(0), ::getpid()}) {
        connector.set_scan_server(static_cast<UInt32>(registered),
                                  xnu::hostProcessVersion(registered));
        EXPECT_EQ(scan("/some/file"), NoVerdict) << "registered " << registered;
        EXPECT_EQ(connector.create_profile("SOA"), ECONNREFUSED);
        EXPECT_EQ(connector.set_option(SCAN_OPTION_MAX_FILE_SIZE, 1, "SOA"), ECONNREFUSED);
        EXPECT_EQ(connector.delete_profile("SOA"), ECONNREFUSED);
    }
    EXPECT_TRUE(xnu::logContains("scan_connector: " + fake.socket() +
                                 " is not served by the scan server (pid " +
                                 std::to_string(fake.pid()) + ", uid 65534, err 0)\n"));
    // Its pid with another process's version: a later process given the registered one's pid.
    connector.set_scan_server(static_cast<UInt32>(fake.pid()),
                              xnu::hostProcessVersion(fake.pid()) + 1);
    EXPECT_EQ(scan("/some/file"), NoVerdict);
    // The registered scan server may run as any user.
    connector.set_scan_server(static_cast<UInt32>(fake.pid()), xnu::hostProcessVersion(fake.pid()));
    std::string reply;
    EXPECT_EQ(scan("/some/file", &reply), Infected);
    EXPECT_EQ(reply, "infected Fake");
    EXPECT_EQ(connector.create_profile("SOA"), 0);
    EXPECT_EQ(fake.stop(), "SOA#scan:/some/file\r\n\nnew:SOA\nscanned /some/file\n");
}

TEST(ScanConnectorHelpersTest, OptionTextsAndSearch) {
    char buf[100];
    EXPECT_EQ(scan_connector::serialize_set_opt_str(SCAN_OPTION_MAX_FILE_SIZE, 524288000, "SOA",
                                                    buf, sizeof(buf)),
              0);
    EXPECT_STREQ(buf, "SOA#set:common.MaxFileSize=524288000");
    EXPECT_EQ(scan_connector::serialize_set_opt_str(SCAN_OPTION(4), 1, "SOA", buf, sizeof(buf)),
              -1);
    EXPECT_EQ(scan_connector::serialize_set_opt_str(SCAN_OPTION_DISINFECT, 1, "SOA", buf, 10), -1);
    const char* texts[] = {"common.ScanArchives", "common.Disinfect", "common.MaxFileSize",
                           "common.MaxArchiveSize"};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(scan_connector::scanopt_to_str(SCAN_OPTION(i), buf), 0);
        EXPECT_STREQ(buf, texts[i]);
    }
    EXPECT_EQ(scan_connector::scanopt_to_str(SCAN_OPTION(4), buf), -1);
    const char* text = "abcdef";
    EXPECT_EQ(scan_connector::own_strnstr(text, "cd", 6), text + 2);
    EXPECT_EQ(scan_connector::own_strnstr(text, "ef", 5), nullptr);
}

// ---- zv_socket framing against a raw peer ---------------------------------------------------

class ZvSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        listenFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(::listen(listenFd, 4), 0);
    }
    void TearDown() override {
        xnu::limitKernelSocketSends(0);
        if (peer >= 0)
            ::close(peer);
        ::close(listenFd);
    }
    void connect(zv_socket& s) {
        ASSERT_EQ(s.connect_unix_sock(path.c_str()), 0);
        peer = ::accept(listenFd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
    }
    std::string drain() {
        ::shutdown(peer, SHUT_WR);
        std::string got;
        char buf[256];
        timeval tv{2, 0};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        for (ssize_t n; (n = ::recv(peer, buf, sizeof(buf), 0)) > 0;)
            got.append(buf, n);
        return got;
    }

    TestDir dir;
    std::string path = dir.file("raw.sock");
    int listenFd = -1;
    int peer = -1;
};

TEST_F(ZvSocketTest, Write_FramesWithBigEndianLength) {
    zv_socket s;
    connect(s);
    std::string payload(300, 'p');
    EXPECT_EQ(s.write(payload.data(), static_cast<int>(payload.size())), 0);
    s.close();
    std::string got = drain();
    ASSERT_EQ(got.size(), 304u);
    EXPECT_EQ(got.substr(0, 4), std::string("\x00\x00\x01\x2c", 4));
    EXPECT_EQ(got.substr(4), payload);
    zv_socket unconnected;
    EXPECT_EQ(unconnected.write("x", 1), -1);
}

TEST_F(ZvSocketTest, Write_PayloadNotSentWholeIsAnError) {
    // Every send goes out four bytes at a time: the header takes one send, 20 payload bytes the
    // five sends allowed, 21 would need a sixth.
    struct Case {
        int len;
        bool ok;
    } cases[] = {{20, true}, {21, false}, {0, false}};
    xnu::limitKernelSocketSends(4);
    for (const auto& c : cases) {
        zv_socket s;
        connect(s);
        std::string payload(c.len, 'q');
        int r = s.write(payload.data(), c.len);
        EXPECT_EQ(r == 0, c.ok) << c.len;
        s.close();
        ::close(peer);
        peer = -1;
    }
}

TEST_F(ZvSocketTest, Readln_KeepsTextDropsLineEndAndShortHeader) {
    struct Case {
        std::string frame;
        std::string text;
        int count;
    } cases[] = {
        {std::string("\x00\x00\x00\x04OK\r\n", 8), "OK", 2},
        {std::string("\x00\x00\x00\x02OKEXTRA", 11), "OKEXTRA", 7},
        {std::string("\x00\x00\x00\x00", 4), "", 0},
        {std::string("\x00\x00", 2), "", 0},
    };
    for (const auto& c : cases) {
        zv_socket s;
        connect(s);
        ASSERT_EQ(::write(peer, c.frame.data(), c.frame.size()), ssize_t(c.frame.size()));
        ::shutdown(peer, SHUT_WR);
        char buf[64];
        int count = -1;
        EXPECT_EQ(s.readln(buf, sizeof(buf), &count), 0);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(std::string(buf, count), c.text);
        ::close(peer);
        peer = -1;
    }
}

TEST_F(ZvSocketTest, Readln_TimesOutAfterOneSecond) {
    zv_socket s;
    connect(s);
    char buf[16];
    int count = -1;
    auto start = Clock::now();
    EXPECT_EQ(s.readln(buf, sizeof(buf), &count), EWOULDBLOCK);
    auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
}
