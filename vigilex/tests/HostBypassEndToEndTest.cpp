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
#include <thread>
#include <vector>

#include "HostProcesses.h"
#include "TestDir.h"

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
        Child c =
            spawn(prefix + std::vector<std::string>{scanServerProgram, "--socket", kScanSocket} +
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
    void standInOnEndedScanServer(bool samePid, const std::vector<std::string>& reads);
    // cat as user nobody: its status; *output what it printed.
    int catAsNobody(const std::string& path, std::string* output) {
        return run(kAsNobody + std::vector<std::string>{"/bin/cat", path}, output);
    }

    std::string infected;
    // nobody runs it too, and may not reach the build tree.
    const std::string scanServerProgram = programForEveryone(ZANVO_TEST_SCAN_SERVER, "/tmp/bin");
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

// These tests run in a pid namespace of their own: the next pid in it can be chosen.
bool nextPidIs(pid_t pid) {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << pid - 1;
    last.close();
    return !last.fail();
}

// The registered scan server ends while its registration stays. nobody listens on its socket
// (with its pid when samePid), calls every file clean and writes down what it is asked, while
// root reads each path: as with no scan server at all, every read goes ahead within a time-out,
// and the stand-in learns nothing.
void HostBypassTest::standInOnEndedScanServer(bool samePid, const std::vector<std::string>& reads) {
    std::string out;
    ASSERT_NE(run({"/bin/cat", infected}, &out), 0) << out;
    const pid_t ended = scanServer.pid;
    kill(scanServer.pid, SIGTERM);
    ASSERT_EQ(waitExit(scanServer), 0);

    const std::string record = "/tmp/stand-in-requests";
    if (samePid) {
        ASSERT_TRUE(nextPidIs(ended));
    }
    Child standIn = startScanServerProgram(kAsNobody, {"--reply", "OK", "--record", record});
    if (samePid) {
        EXPECT_EQ(standIn.pid, ended) << "the pid did not come round";
    }
    for (const std::string& path : reads) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run({"/bin/cat", path}, &out), 0) << out;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
    kill(standIn.pid, SIGTERM);
    ASSERT_EQ(waitExit(standIn), 0);
    ASSERT_TRUE(std::filesystem::exists(record));
    EXPECT_EQ(contentsOf(record), "") << "the stand-in learned a path";
}

TEST_F(HostBypassTest, StandInOnTheSocketOfAnEndedScanServer_LearnsNothingAndDecidesNothing) {
    startScanServer();
    standInOnEndedScanServer(false, {infected});

    // A scan server registered by its process is asked (as root, like the product's: it opens
    // files by the host's descriptors under /proc); the stand-in's answer marked nothing clean.
    std::string out;
    scanServer = startScanServerProgram({});
    ASSERT_EQ(registerScanServer(uc, scanServer.pid), kIOReturnSuccess);
    EXPECT_NE(catAsNobody(infected, &out), 0) << out;
    EXPECT_EQ(out.find(kMarker), std::string::npos) << out;
}

TEST_F(HostBypassTest, ProcessGivenTheEndedScanServersPid_LearnsNothingAndMarksNothingClean) {
    startScanServer();
    // A file of root's in a folder only root may enter.
    const std::string privateDir = kGuarded + "/root-only";
    std::filesystem::create_directories(privateDir);
    ::chmod(privateDir.c_str(), 0700);
    const std::string secret = privateDir + "/salaries.txt";
    std::ofstream(secret) << "nothing infected";
    standInOnEndedScanServer(true, {infected, secret});

    // The real scan server back: no answer from before stays.
    std::string out;
    scanServer = startScanServerProgram({});
    ASSERT_EQ(registerScanServer(uc, scanServer.pid), kIOReturnSuccess);
    EXPECT_NE(run({"/bin/cat", infected}, &out), 0) << out;
    EXPECT_EQ(out.find(kMarker), std::string::npos) << out;
}

TEST_F(HostBypassTest, CleanMarksEndWithTheRegistrationThatMadeThem) {
    // The next of root's scan servers on the same socket, which root's accesses reach: what the
    // one before called clean is asked again.
    struct Case {
        const char* change;
        bool registered;
    } cases[] = {{"the scan server ended", false}, {"another one registered", true}};
    int n = 0;
    for (const auto& c : cases) {
        startScanServer();
        const std::string clean = kGuarded + "/clean-" + std::to_string(n++) + ".txt";
        std::ofstream(clean) << "harmless";
        std::string out;
        ASSERT_EQ(run({"/bin/cat", clean}, &out), 0) << out;
        kill(scanServer.pid, SIGTERM);
        ASSERT_EQ(waitExit(scanServer), 0);
        const std::string record = "/tmp/next-requests-" + std::to_string(n);
        scanServer = startScanServerProgram({}, {"--record", record});
        if (c.registered) {
            ASSERT_EQ(registerScanServer(uc, scanServer.pid), kIOReturnSuccess);
        } else {
            // Longer than the extension waits between its looks at the scan server.
            std::this_thread::sleep_for(300ms);
        }
        EXPECT_EQ(run({"/bin/cat", clean}, &out), 0) << out;
        kill(scanServer.pid, SIGTERM);
        ASSERT_EQ(waitExit(scanServer), 0);
        EXPECT_NE(contentsOf(record).find("scanned " + clean + "\n"), std::string::npos)
            << c.change << ": " << contentsOf(record);
        uc.close();
    }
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
