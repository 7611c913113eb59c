// vigilex-host against what an ordinary user can do to get past it without any privilege: pass
// for the indexing service, stand in for a scan server that ended, or have a file called clean
// by a path the scan server cannot find. Real programs run as user nobody on a private tmpfs
// inside the sandbox; this test is the business-client daemon.
#include <FSWKernelCommon.h>
#include <HostClient.h>
#include <HostProtocol.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HostProcesses.h"

using namespace std::chrono_literals;

namespace {

using namespace host_e2e;

const uid_t kNobody = 65534;

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs a command in a grandchild whose parent has ended: its parent is then process 1, as for a
// daemon. *ppid: the parent it had when it started the command; the result is what it printed.
std::string runOrphaned(const std::vector<std::string>& args, pid_t* ppid) {
    int out[2], info[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(info, O_CLOEXEC) != 0)
        return {};
    pid_t middle = fork();
    if (middle == 0) {
        pid_t self = getpid();
        if (fork() != 0)
            _exit(0);
        for (int i = 0; i < 1000 && getppid() == self; ++i)
            usleep(5000);
        pid_t parent = getppid();
        if (write(info[1], &parent, sizeof(parent)) != sizeof(parent))
            _exit(126);
        execWithOutput(args, out[1]);
    }
    close(out[1]);
    close(info[1]);
    waitpid(middle, nullptr, 0);
    *ppid = -1;
    if (read(info[0], ppid, sizeof(*ppid)) != sizeof(*ppid))
        *ppid = -1;
    close(info[0]);
    Child reader{-1, out[0]};
    std::string seen;
    waitForOutput(reader, std::string(1, '\0'), &seen, 10s);  // reads to the end
    close(out[0]);
    return seen;
}

class HostBypassTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(kWatched);
        ASSERT_EQ(mount("vigilex-watched", kWatched.c_str(), "tmpfs", 0, "size=16m,mode=0755"), 0)
            << std::strerror(errno);
        std::filesystem::create_directories(kGuarded);
        // Readable by everyone, so that only the guard stands between nobody and its contents.
        infected = kGuarded + "/eicar.com";
        std::ofstream(infected) << "X5O!P%@AP " << kMarker << "\n";
        ::chmod(infected.c_str(), 0644);
        host = spawn({VIGILEX_HOST, "--watch", kGuarded, "--log", "/var/log/vigilex-host.log"});
        std::string seen;
        ASSERT_TRUE(waitForOutput(host, "vigilex-host: ready", &seen)) << seen;
        ASSERT_TRUE(actAsBusinessClient(kctl));
    }
    void TearDown() override {
        kctl.close();
        uc.close();
        endAll({&scanServer, &host});
        umount2(kWatched.c_str(), MNT_DETACH);
    }
    // The test scan server program on kScanSocket, as user prefix says; waits until it listens.
    Child startScanServerProgram(const std::vector<std::string>& prefix,
                                 const std::vector<std::string>& options = {}) {
        Child c = spawn(prefix +
                        std::vector<std::string>{ZANVO_TEST_SCAN_SERVER, "--socket", kScanSocket} +
                        options);
        std::string seen;
        EXPECT_TRUE(waitForOutput(c, "listening on", &seen)) << seen;
        return c;
    }
    // The test scan server registered through the user client, as the product's registers.
    void startScanServer() {
        scanServer = startScanServerProgram({});
        ASSERT_EQ(uc.open(vigilex::kDefaultUserClientSocket), kIOReturnSuccess);
        ASSERT_EQ(registerScanServer(uc, scanServer.pid), kIOReturnSuccess);
    }
    // cat as user nobody: its status; *output what it printed.
    int catAsNobody(const std::string& path, std::string* output) {
        return run(kAsNobody + std::vector<std::string>{"/bin/cat", path}, output);
    }

    std::string infected;
    Child host, scanServer;
    vigilex::KernelControlSocket kctl;
    vigilex::UserClientSocket uc;
};

TEST_F(HostBypassTest, CopyNamedLikeTheIndexerOrphanedToInit_ExemptOnlyAsRoot) {
    startScanServer();
    const std::string indexer = "/tmp/indexer/mds";
    std::filesystem::create_directories("/tmp/indexer");
    std::filesystem::copy_file("/bin/cat", indexer);
    ::chmod(indexer.c_str(), 0755);
    struct Case {
        const char* user;
        std::vector<std::string> prefix;
        bool exempt;
    } cases[] = {{"nobody", kAsNobody, false}, {"root", {}, true}};
    for (const auto& c : cases) {
        pid_t ppid = 0;
        std::string out =
            runOrphaned(c.prefix + std::vector<std::string>{indexer, infected}, &ppid);
        ASSERT_EQ(ppid, 1) << "orphans here go to a subreaper, not to process 1";
        EXPECT_EQ(out.find(kMarker) != std::string::npos, c.exempt) << c.user << ": " << out;
        if (!c.exempt) {
            EXPECT_NE(out.find("Operation not permitted"), std::string::npos) << out;
        }
    }
}

TEST_F(HostBypassTest, StandInOnTheSocketOfAnEndedScanServer_LearnsNothingAndDecidesNothing) {
    startScanServer();
    std::string out;
    ASSERT_NE(run({"/bin/cat", infected}, &out), 0) << out;
    kill(scanServer.pid, SIGTERM);
    ASSERT_EQ(waitExit(scanServer), 0);

    // Still registered, the scan server's path is free: nobody listens there, calls every file
    // clean and writes down what it is asked.
    const std::string record = "/tmp/stand-in-requests";
    Child standIn = startScanServerProgram(kAsNobody, {"--reply", "OK", "--record", record});
    auto start = std::chrono::steady_clock::now();
    // As with no scan server at all, the access goes ahead, in no more than a time-out.
    EXPECT_EQ(run({"/bin/cat", infected}, &out), 0) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    kill(standIn.pid, SIGTERM);
    ASSERT_EQ(waitExit(standIn), 0);
    ASSERT_TRUE(std::filesystem::exists(record));
    EXPECT_EQ(contentsOf(record), "") << "the stand-in learned a path";

    // A scan server registered by its process is asked (as root, like the product's: it opens
    // files by the host's descriptors under /proc); the stand-in's answer marked nothing clean.
    scanServer = startScanServerProgram({});
    ASSERT_EQ(registerScanServer(uc, scanServer.pid), kIOReturnSuccess);
    EXPECT_NE(catAsNobody(infected, &out), 0) << out;
    EXPECT_EQ(out.find(kMarker), std::string::npos) << out;
}

TEST_F(HostBypassTest, FileReopenedThroughProcAfterUnlink_NeverCalledClean) {
    startScanServer();
    // nobody's own folder, and its file with a second name.
    const std::string own = kGuarded + "/nobody";
    const std::string first = own + "/first", second = own + "/second";
    std::filesystem::create_directories(own);
    std::ofstream(first) << kMarker;
    ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(first.c_str(), kNobody, kNobody), 0);

    // Holds the file without opening its contents, removes the first name and opens the
    // contents through the held descriptor: the event's path is then that of no file.
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(10);
        if (link(first.c_str(), second.c_str()) != 0)
            _exit(11);
        int held = open(first.c_str(), O_PATH);
        if (held < 0 || unlink(first.c_str()) != 0)
            _exit(12);
        int reopened = open(("/proc/self/fd/" + std::to_string(held)).c_str(), O_RDONLY);
        _exit(reopened >= 0 || errno == EPERM ? 0 : 13);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::string out;
    EXPECT_NE(catAsNobody(second, &out), 0) << out;
    EXPECT_EQ(out.find(kMarker), std::string::npos) << out;
}

}  // namespace
