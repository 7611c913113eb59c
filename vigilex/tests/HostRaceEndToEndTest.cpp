// vigilex-host against an ordinary user who races it with the file itself: writes through a
// shared mapping after a clean verdict, swaps the folder of a file between its event and its
// scan, or holds a lease on a file the host has to open. The real host and the real test scan
// server (as root, registered through the user client) guard a folder of a private tmpfs or of
// an ext4 image mounted inside the sandbox; the attacker is user nobody; this test is the
// business-client daemon.
#include <FSWKernelCommon.h>
#include <HostClient.h>
#include <HostProtocol.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "HostProcesses.h"

using namespace std::chrono_literals;

namespace {

using namespace host_e2e;

const uid_t kNobody = 65534;
const std::string kHostLog = "/var/log/vigilex-host.log";
const std::string kImage = "/tmp/vigilex-ext4.img";

// In a forked child: becomes user nobody; false when it could not.
bool becomeNobody() {
    return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

// Runs work in a child as user nobody; what it wrote to the descriptor it was given, once it
// ended. *status: its exit status (work's result), -1 when it could not become nobody.
std::string runAsNobody(const std::function<int(int out)>& work, int* status) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        _exit(becomeNobody() ? work(out[1]) : 125);
    }
    close(out[1]);
    Child c{pid, out[0]};
    std::string seen;
    waitForOutput(c, std::string(1, '\0'), &seen, 20s);  // reads to the end
    int code = waitExit(c, 20s);
    *status = code == 125 ? -1 : code;
    return seen;
}

void say(int out, const std::string& text) {
    ssize_t w = write(out, text.data(), text.size());
    (void)w;
}

bool hasMarker(const std::string& text) {
    return text.find(kMarker) != std::string::npos;
}

// Swaps two folders with each other, again and again, until stopped.
class Swapper {
public:
    Swapper(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
        thread_ = std::thread([this] {
            while (!stop_)
                syscall(SYS_renameat2, AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
        });
    }
    ~Swapper() {
        stop_ = true;
        thread_.join();
    }

private:
    std::string a_, b_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class HostRaceTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        std::filesystem::create_directories(kWatched);
        if (std::string(GetParam()) == "ext4") {
            std::string out;
            ASSERT_EQ(run({"/usr/sbin/mkfs.ext4", "-q", "-F", kImage, "64M"}, &out), 0) << out;
            ASSERT_EQ(run({"/bin/mount", "-o", "loop", kImage, kWatched}, &out), 0) << out;
        } else {
            ASSERT_EQ(mount("vigilex-watched", kWatched.c_str(), "tmpfs", 0, "size=32m"), 0)
                << std::strerror(errno);
        }
        ::chmod(kWatched.c_str(), 0755);
        std::filesystem::create_directories(kGuarded);
        // nobody's own folder in the watched one.
        own = kGuarded + "/nobody";
        std::filesystem::create_directories(own);
        ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);

        host = spawn({VIGILEX_HOST, "--watch", kGuarded, "--log", kHostLog});
        std::string seen;
        ASSERT_TRUE(waitForOutput(host, "vigilex-host: ready", &seen)) << seen;
        ASSERT_TRUE(actAsBusinessClient(kctl));
        scanServer = spawn({ZANVO_TEST_SCAN_SERVER, "--socket", kScanSocket});
        seen.clear();
        ASSERT_TRUE(waitForOutput(scanServer, "listening on", &seen)) << seen;
        ASSERT_EQ(uc.open(vigilex::kDefaultUserClientSocket), kIOReturnSuccess);
        ASSERT_EQ(registerScanServer(uc, scanServer.pid), kIOReturnSuccess);
    }
    void TearDown() override {
        kctl.close();
        uc.close();
        endAll({&scanServer, &host});
        umount2(kWatched.c_str(), MNT_DETACH);
        ::unlink(kImage.c_str());
    }
    // A file of nobody's in its folder.
    std::string ownFile(const std::string& name, const std::string& text, mode_t mode = 0644) {
        std::string path = own + "/" + name;
        std::ofstream(path) << text;
        EXPECT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
        ::chmod(path.c_str(), mode);
        return path;
    }
    // Folders a/ (x infected) and b/ (x clean) of nobody's; the files' text as given.
    void makeSwapFolders(const std::string& infectedText, const std::string& cleanText) {
        for (const char* dir : {"a", "b"}) {
            std::filesystem::create_directory(own + "/" + dir);
            ASSERT_EQ(::chown((own + "/" + dir).c_str(), kNobody, kNobody), 0);
        }
        ownFile("a/x", infectedText, 0755);
        ownFile("b/x", cleanText, 0755);
    }
    // Whichever of a/x and b/x holds the marker now.
    std::string infectedOfTheTwo() {
        return hasMarker(contentsOf(own + "/a/x")) ? own + "/a/x" : own + "/b/x";
    }
    // root reads and runs path: neither gets anything of the marked file.
    void expectRootRefused(const std::string& path, const char* when) {
        std::string out;
        EXPECT_NE(run({"/bin/cat", path}, &out), 0) << when << ": " << out;
        EXPECT_FALSE(hasMarker(out)) << when << ": " << out;
        EXPECT_NE(run({path}, &out), 0) << when << ": " << out;
        EXPECT_EQ(out.find("INFECTED"), std::string::npos) << when << ": " << out;
    }

    std::string own;
    Child host, scanServer;
    vigilex::KernelControlSocket kctl;
    vigilex::UserClientSocket uc;
};

// A script of exactly kScriptSize bytes that prints what it is.
constexpr size_t kScriptSize = 256;
std::string script(const std::string& says, const std::string& comment = "") {
    std::string text = "#!/bin/sh\necho " + says + "\n# " + comment;
    text.resize(kScriptSize - 1, ' ');
    return text + "\n";
}

TEST_P(HostRaceTest, ScriptWrittenThroughASharedMapping_NeverReadOrRunFromAStaleCleanMark) {
    const std::string path = ownFile("script", "", 0755);
    const std::string clean = script("clean"), infected = script("INFECTED", kMarker);
    int mapped[2], go[2];
    ASSERT_EQ(pipe2(mapped, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        close(mapped[0]);
        close(go[1]);
        if (!becomeNobody())
            _exit(10);
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0 || write(fd, clean.data(), clean.size()) != static_cast<ssize_t>(clean.size()))
            _exit(11);
        close(fd);  // scanned on close, clean
        fd = open(path.c_str(), O_RDWR);
        auto* map = static_cast<char*>(
            mmap(nullptr, kScriptSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (fd < 0 || map == MAP_FAILED)
            _exit(12);
        map[kScriptSize - 2] = ' ';  // this fault changes the change time; no write event
        int reader = open(path.c_str(), O_RDONLY);  // scanned, clean
        if (reader < 0)
            _exit(13);
        close(reader);
        std::memcpy(map, infected.data(), kScriptSize);  // the page is dirty already
        char c;
        if (write(mapped[1], "m", 1) != 1 || read(go[0], &c, 1) != 1)
            _exit(14);
        munmap(map, kScriptSize);
        close(fd);
        _exit(0);
    }
    close(mapped[1]);
    close(go[0]);
    char c = 0;
    ASSERT_EQ(read(mapped[0], &c, 1), 1) << "the child did not map the file";
    EXPECT_EQ(contentsOf(path), infected);
    expectRootRefused(path, "while the mapping is held");
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(mapped[0]);
    close(go[1]);
    expectRootRefused(path, "after the mapping went");
}

TEST_P(HostRaceTest, FolderSwappedWhileAReadIsDecided_NoAllowedReadGetsInfectedBytes) {
    makeSwapFolders("X5O!P%@AP " + kMarker + "\n", "nothing to see\n");
    const std::string target = own + "/a/x";
    int status = -1;
    std::string tally = runAsNobody(
        [&](int out) {
            int allowed = 0, infected = 0, refused = 0;
            {
                Swapper swapper(own + "/a", own + "/b");
                for (int i = 0; i < 200; ++i) {
                    int fd = open(target.c_str(), O_RDONLY);
                    if (fd < 0) {
                        refused += errno == EPERM;
                        continue;
                    }
                    char buf[256];
                    ssize_t n = read(fd, buf, sizeof(buf));
                    close(fd);
                    ++allowed;
                    infected += n > 0 && hasMarker(std::string(buf, static_cast<size_t>(n)));
                }
            }
            say(out, std::to_string(allowed) + " " + std::to_string(infected) + " " +
                         std::to_string(refused));
            return 0;
        },
        &status);
    ASSERT_EQ(status, 0);
    int allowed = -1, infected = -1, refused = -1;
    ASSERT_EQ(std::sscanf(tally.c_str(), "%d %d %d", &allowed, &infected, &refused), 3) << tally;
    EXPECT_EQ(infected, 0) << "of " << allowed << " allowed reads";
    // Both files were met: the clean one reads, the infected one is refused.
    EXPECT_GT(allowed, 0);
    EXPECT_GT(refused, 0);
    expectRootRefused(infectedOfTheTwo(), "after the race");
}

TEST_P(HostRaceTest, FolderSwappedWhileAnExecutionIsDecided_NoInfectedScriptRuns) {
    makeSwapFolders(script("INFECTED", kMarker), script("clean"));
    const std::string target = own + "/a/x";
    int status = -1;
    std::string tally = runAsNobody(
        [&](int out) {
            int ran = 0, infected = 0;
            {
                Swapper swapper(own + "/a", own + "/b");
                for (int i = 0; i < 100; ++i) {
                    std::string printed;
                    ran += run({target}, &printed) == 0;
                    infected += printed.find("INFECTED") != std::string::npos;
                }
            }
            say(out, std::to_string(ran) + " " + std::to_string(infected));
            return 0;
        },
        &status);
    ASSERT_EQ(status, 0);
    int ran = -1, infected = -1;
    ASSERT_EQ(std::sscanf(tally.c_str(), "%d %d", &ran, &infected), 2) << tally;
    EXPECT_EQ(infected, 0) << "of " << ran << " runs";
    EXPECT_GT(ran, 0);
    expectRootRefused(infectedOfTheTwo(), "after the race");
}

std::atomic<int> g_signals{0};
void noteSignal(int) {
    ++g_signals;
}

// Threads of a process now.
size_t threadsOf(pid_t pid) {
    size_t n = 0;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        n += e.is_directory();
    return n;
}

TEST_P(HostRaceTest, FolderSwappedForALinkToAFifoOutside_ScanServerNeverWaitsOnIt) {
    makeSwapFolders("X5O!P%@AP " + kMarker + "\n", "nothing to see\n");
    // b/ becomes a link to nobody's folder outside the watched paths, which holds a FIFO x.
    const std::string outside = "/tmp/vigilex-outside";
    std::filesystem::create_directories(outside);
    ASSERT_EQ(::chown(outside.c_str(), kNobody, kNobody), 0);
    std::filesystem::remove_all(own + "/b");
    const size_t idle = threadsOf(scanServer.pid);
    int status = -1;
    runAsNobody(
        [&](int) {
            if (mkfifo((outside + "/x").c_str(), 0666) != 0 ||
                symlink(outside.c_str(), (own + "/b").c_str()) != 0)
                return 1;
            Swapper swapper(own + "/a", own + "/b");
            for (int i = 0; i < 100; ++i) {
                // Not held up by the FIFO itself when the swap makes a/x name it.
                int fd = open((own + "/a/x").c_str(), O_RDONLY | O_NONBLOCK);
                if (fd >= 0)
                    close(fd);
            }
            return 0;
        },
        &status);
    ASSERT_EQ(status, 0);
    // Every scan came to its end: the server is back to the threads it has when idle.
    auto end = std::chrono::steady_clock::now() + 1s;
    while (threadsOf(scanServer.pid) > idle && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_LE(threadsOf(scanServer.pid), idle);
    // And it answers a scan of a new file at once.
    const std::string fresh = ownFile("fresh", "nothing to see\n");
    auto start = std::chrono::steady_clock::now();
    std::string out;
    EXPECT_EQ(run({"/bin/cat", fresh}, &out), 0) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // An unblocked FIFO reader lets a scan server that did wait end cleanly.
    int unblock = open((outside + "/x").c_str(), O_RDWR | O_NONBLOCK);
    if (unblock >= 0)
        close(unblock);
}

TEST_P(HostRaceTest, LeaseOnAWrittenFile_NoAccessWaitsForTheHost) {
    const std::string leased = ownFile("leased", "nothing to see\n");
    const std::string cached = kGuarded + "/cached.txt";
    const std::string unwatched = kWatched + "/unwatched.txt";
    std::ofstream(cached) << "nothing to see\n";
    std::ofstream(unwatched) << "nothing to see\n";
    std::string out;
    ASSERT_EQ(run({"/bin/cat", cached}, &out), 0) << out;  // scanned once, clean
    // nobody writes its file through a second descriptor, closes that and takes a write lease
    // (once the host is done with the close), then opens the file again: the host has to open
    // it for that open's decision.
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        if (!becomeNobody())
            _exit(10);
        signal(SIGIO, noteSignal);  // told that the lease is to be broken
        int fd = open(leased.c_str(), O_RDONLY);
        int writer = open(leased.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0 || writer < 0 || write(writer, "more\n", 5) != 5)
            _exit(11);
        close(writer);
        bool held = false;
        for (int i = 0; i < 400 && !held; ++i) {
            held = fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
            if (!held)
                std::this_thread::sleep_for(5ms);
        }
        if (!held)
            _exit(12);
        pid_t reopen = fork();
        if (reopen == 0) {
            int again = open(leased.c_str(), O_RDONLY | O_NONBLOCK);
            _exit(again >= 0 ? 0 : errno);
        }
        if (write(ready[1], "r", 1) != 1)
            _exit(13);
        // What the lease holder sees: its reopen's answer, and whether it was told.
        int reopened = -1;
        waitpid(reopen, &reopened, 0);
        std::string seen = "reopen " + std::string(std::strerror(WEXITSTATUS(reopened))) +
                           ", told " + std::to_string(g_signals.load());
        say(ready[1], seen);
        std::this_thread::sleep_for(5s);
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "nobody took no lease";
    std::this_thread::sleep_for(100ms);  // the host is at the reopen now
    for (const std::string& file : {cached, unwatched}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run({"/bin/cat", file}, &out), 0) << file << ": " << out;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << file;
    }
    // The access the host could not open the file for is refused; the holder is told to give
    // the lease up, as by any other open.
    Child told{holder, ready[0]};
    std::string seen;
    ASSERT_TRUE(waitForOutput(told, ", told ", &seen, 2s)) << seen;
    EXPECT_EQ(seen.find("told 0"), std::string::npos) << seen;
    EXPECT_NE(seen.find("reopen " + std::string(std::strerror(EPERM))), std::string::npos) << seen;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, HostRaceTest, ::testing::Values("tmpfs", "ext4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

}  // namespace
