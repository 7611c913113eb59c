// The test scan server as a program: started as a child process, spoken to over its socket in
// frames, ended with SIGTERM, leaving the record of what it received.
#include <gtest/gtest.h>

#include <FSWKernelCommon.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

class ScanServerProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(SCAN_SERVER_TEST_TMPDIR);
        std::string templ = std::string(SCAN_SERVER_TEST_TMPDIR) + "/p.XXXXXX";
        ASSERT_NE(mkdtemp(&templ[0]), nullptr);
        dir = templ;
        sock = dir + "/scan.sock";
        ASSERT_LT(sock.size(), sizeof(sockaddr_un::sun_path));
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(dir);
    }

    void startServer(std::vector<std::string> args) {
        args.insert(args.begin(), {SCAN_SERVER_PROGRAM, "--socket", sock});
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        int spawned =
            posix_spawn(&pid, SCAN_SERVER_PROGRAM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ASSERT_EQ(spawned, 0);
        // The socket file appears before the server listens: its line says it does.
        std::string line = readLine(out[0]);
        ::close(out[0]);
        EXPECT_EQ(line, "listening on " + sock);
        ASSERT_TRUE(std::filesystem::exists(sock));
    }

    // The first line fd gives, waiting as long as a busy machine may need.
    static std::string readLine(int fd) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        char c = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0)
                continue;
            if (::read(fd, &c, 1) != 1 || c == '\n')
                break;
            line += c;
        }
        return line;
    }

    // One framed request, one framed reply ("" when the server sends none).
    std::string ask(const std::string& request) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        uint8_t header[kScanFrameHeaderSize];
        fsw_put_be32(header, static_cast<uint32_t>(request.size()));
        std::string frame(reinterpret_cast<char*>(header), sizeof(header));
        frame += request;
        EXPECT_EQ(::send(fd, frame.data(), frame.size(), 0), ssize_t(frame.size()));
        std::string reply;
        if (::recv(fd, header, sizeof(header), MSG_WAITALL) == sizeof(header)) {
            reply.resize(fsw_get_be32(header));
            ::recv(fd, &reply[0], reply.size(), MSG_WAITALL);
        }
        ::close(fd);
        return reply;
    }

    std::string dir, sock;
    pid_t pid = -1;
};

TEST_F(ScanServerProgramTest, AnswersByMarkerAndSkipAndRecords) {
    std::string infected = dir + "/infected.txt";
    std::ofstream(infected) << "head MY-MARKER tail";
    std::string clean = dir + "/clean.txt";
    std::ofstream(clean) << "nothing";
    // A name that ends in a line break belongs to another file than the name without it.
    std::string infectedCr = clean + "\r";
    std::ofstream(infectedCr) << "MY-MARKER";
    std::string record = dir + "/record.txt";
    startServer({"--marker", "MY-MARKER", "--virus-name", "Test.Virus", "--skip", clean + ".iso",
                 "--record", record});

    struct Case {
        std::string request, reply;
    } cases[] = {
        {"new:SOA", "OK"},
        {"SOA#set:common.MaxFileSize=524288000", "OK"},
        {"SOA#scan:" + infected + "\r\n", "infected Test.Virus"},
        {"SOA#scan:" + clean + "\r\n", "OK"},
        {"SOA#scan:" + clean + ".iso\r\n", "SKIP"},
        {"SOA#scan:" + infectedCr + "\r\n", "infected Test.Virus"},
        // Not found is no verdict: the path of a file opened and unlinked, for one.
        {"SOA#scan:" + clean + " (deleted)\r\n", "ERROR cannot read " + clean + " (deleted)"},
        {"delete:SOA", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ask(c.request), c.reply) << c.request;

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(record);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_NE(got.str().find("SOA#scan:" + infected), std::string::npos);
    EXPECT_NE(got.str().find("delete:SOA"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(sock)) << "the socket goes with the server";
}

TEST_F(ScanServerProgramTest, FixedReplyForEveryScan) {
    std::string infected = dir + "/infected.txt";
    std::ofstream(infected) << "MY-MARKER";
    startServer({"--marker", "MY-MARKER", "--reply", "OK fixed"});
    EXPECT_EQ(ask("SOA#scan:" + infected + "\r\n"), "OK fixed");
    EXPECT_EQ(ask("SOA#scan:" + dir + "/missing\r\n"), "OK fixed");
    EXPECT_EQ(ask("new:SOA"), "OK");
}

TEST_F(ScanServerProgramTest, WithoutSocketUsage) {
    pid_t child = -1;
    char prog[] = SCAN_SERVER_PROGRAM;
    char* argv[] = {prog, nullptr};
    ASSERT_EQ(posix_spawn(&child, SCAN_SERVER_PROGRAM, nullptr, nullptr, argv, environ), 0);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 64);
}

}  // namespace
