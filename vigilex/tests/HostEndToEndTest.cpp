// vigilex-host guarding a real directory of this machine: a private tmpfs mounted inside the
// sandbox, real processes reading it, the test scan server registered through the user client
// and this test acting as the business-client daemon on the kernel-control socket.
#include <FSWKernelCommon.h>
#include <HostClient.h>
#include <HostProtocol.h>
#include <TestScanServer.h>

#include "HostProcesses.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <poll.h>
#include <string>
#include <IOKit/IOReturn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

using namespace host_e2e;

class HostEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(kWatched);
        ASSERT_EQ(mount("vigilex-watched", kWatched.c_str(), "tmpfs", 0, "size=16m"), 0)
            << std::strerror(errno);
        // Only the guarded subfolder is watched; its sibling on the same mount is not.
        std::filesystem::create_directories(kGuarded);
        std::filesystem::create_directories(kGuarded + "-sibling");
        infected = kGuarded + "/eicar.com";
        clean = kGuarded + "/notes.txt";
        std::ofstream(infected) << "X5O!P%@AP " << kMarker << "\n";
        std::ofstream(clean) << "nothing to see\n";
        infectedProgram = kGuarded + "/infected-true";
        std::filesystem::copy_file("/bin/true", infectedProgram);
        std::ofstream(infectedProgram, std::ios::app) << kMarker;
        std::filesystem::permissions(infectedProgram, std::filesystem::perms::owner_all);

        host = spawn({VIGILEX_HOST, "--watch", kGuarded, "--log", "/var/log/vigilex-host.log"});
        ASSERT_TRUE(waitForOutput(host, "vigilex-host: ready", &hostOutput)) << hostOutput;
    }
    void TearDown() override {
        kctl.close();
        if (scanServer.pid > 0) {
            kill(scanServer.pid, SIGTERM);
            waitExit(scanServer);
        }
        if (host.pid > 0) {
            kill(host.pid, SIGTERM);
            waitExit(host);
        }
        umount2(kWatched.c_str(), MNT_DETACH);
    }
    // A host with few descriptors, as a service manager's default limit gives it.
    void restartHostWithDescriptors(int n) {
        kill(host.pid, SIGTERM);
        ASSERT_EQ(waitExit(host), 0);
        hostOutput.clear();
        std::string limit = "--nofile=" + std::to_string(n) + ":" + std::to_string(n);
        host = spawn({"/usr/bin/prlimit", limit, VIGILEX_HOST, "--watch", kGuarded, "--log",
                      "/var/log/vigilex-host.log"});
        ASSERT_TRUE(waitForOutput(host, "vigilex-host: ready", &hostOutput)) << hostOutput;
    }
    void startScanServer() {
        scanServer = spawn({VIGILEX_CTL, "scan-server", "--scan-socket", kScanSocket});
        std::string seen;
        ASSERT_TRUE(waitForOutput(scanServer, "registered", &seen)) << seen;
    }
    // Connects as the business-client daemon, names its own pid and sets the switch.
    void businessClient(bool enable) {
        ASSERT_EQ(kctl.connect(vigilex::kDefaultKernelControlSocket, kFSWCtlName), 0);
        uint32_t pid = static_cast<uint32_t>(getpid());
        ASSERT_EQ(
            kctl.setOption(kFSWCtlOptExcludePid, std::string(reinterpret_cast<char*>(&pid), 4)), 0);
        ASSERT_EQ(kctl.setOption(enable ? kFSWCtlOptEnableKext : kFSWCtlOptDisableKext, ""), 0);
    }
    std::vector<vigilex::KctlReport> reports(size_t atLeast) {
        std::vector<vigilex::KctlReport> all;
        auto end = std::chrono::steady_clock::now() + 5s;
        while (all.size() < atLeast && std::chrono::steady_clock::now() < end) {
            std::string data;
            if (kctl.receive(8192, 200, &data) != 0)
                continue;
            stream += data;
            for (auto& r : vigilex::takeReports(&stream))
                all.push_back(r);
        }
        return all;
    }

    std::string infected, clean, infectedProgram, hostOutput, stream;
    Child host, scanServer;
    vigilex::KernelControlSocket kctl;
};

TEST_F(HostEndToEndTest, InfectedFileRefusedAndReported_CleanFileReads) {
    startScanServer();
    businessClient(true);
    std::string out;
    EXPECT_NE(run({"/bin/cat", infected}, &out), 0);
    // A refusal through fanotify reaches the process as EPERM (fanotify cannot answer EACCES).
    EXPECT_NE(out.find("Operation not permitted"), std::string::npos) << out;
    std::vector<vigilex::KctlReport> got = reports(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 6u);
    EXPECT_EQ(got[0].payload, "0####" + infected + "####infected " +
                                  zanvo::testing::TestScanServer::kDefaultVirusName);

    EXPECT_EQ(run({infectedProgram}, &out), 127);  // the execution is refused
    EXPECT_EQ(run({"/bin/cat", clean}, &out), 0);
    EXPECT_EQ(out, "nothing to see\n");
}

TEST_F(HostEndToEndTest, WrittenFileRescannedOnClose_CloseGoesAhead) {
    startScanServer();
    businessClient(true);
    std::string out;
    ASSERT_EQ(run({"/bin/cat", clean}, &out), 0);  // found clean
    EXPECT_EQ(run({"/bin/sh", "-c", "echo " + kMarker + " >> " + clean}, &out), 0) << out;
    std::vector<vigilex::KctlReport> got = reports(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].payload.find("####" + clean + "####infected"), std::string::npos);
    EXPECT_NE(run({"/bin/cat", clean}, &out), 0) << out;
}

TEST_F(HostEndToEndTest, WatchedFolderNamedAnyWayIsGuarded) {
    startScanServer();
    businessClient(true);
    std::filesystem::create_directory_symlink(kGuarded, kWatched + "/link");
    const std::string spellings[] = {
        kWatched + "/link",
        kGuarded + "-sibling/../guarded/",
        std::filesystem::relative(kGuarded).string(),
    };
    for (const auto& watch : spellings) {
        kill(host.pid, SIGTERM);
        ASSERT_EQ(waitExit(host), 0);
        hostOutput.clear();
        host = spawn({VIGILEX_HOST, "--watch", watch, "--log", "/var/log/vigilex-host.log"});
        ASSERT_TRUE(waitForOutput(host, "vigilex-host: ready", &hostOutput)) << hostOutput;
        ASSERT_EQ(kctl.connect(vigilex::kDefaultKernelControlSocket, kFSWCtlName), 0);
        ASSERT_EQ(kctl.setOption(kFSWCtlOptEnableKext, ""), 0);
        kctl.close();
        // The scan server registers again with the new host.
        kill(scanServer.pid, SIGTERM);
        waitExit(scanServer);
        startScanServer();
        std::string out;
        EXPECT_NE(run({"/bin/cat", infected}, &out), 0) << watch << ": " << out;
        EXPECT_EQ(run({"/bin/cat", clean}, &out), 0) << watch << ": " << out;
    }
}

TEST_F(HostEndToEndTest, PathsOutsideTheWatchedFolderAreNotScanned) {
    startScanServer();
    businessClient(true);
    std::string out;
    for (const std::string& dir : {kWatched, kGuarded + "-sibling"}) {
        std::string file = dir + "/eicar.com";
        std::filesystem::copy_file(infected, file);
        EXPECT_EQ(run({"/bin/cat", file}, &out), 0) << file << ": " << out;
    }
    EXPECT_NE(run({"/bin/cat", infected}, &out), 0);
}

TEST_F(HostEndToEndTest, UnprivilegedProcessesAreRefusedAndStillScanned) {
    startScanServer();
    businessClient(true);
    // A child as user nobody: the user client and the kernel control refuse it, and holding
    // the user-client socket open earns its own accesses nothing.
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        vigilex::UserClientSocket uc;
        if (uc.open(vigilex::kDefaultUserClientSocket) != kIOReturnNotPrivileged)
            _exit(11);
        int raw = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, vigilex::kDefaultUserClientSocket);
        if (connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            _exit(12);
        vigilex::KernelControlSocket kctl;
        if (kctl.connect(vigilex::kDefaultKernelControlSocket, kFSWCtlName) != EPERM)
            _exit(13);
        int fd = open(infected.c_str(), O_RDONLY);
        _exit(fd < 0 && errno == EPERM ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(HostEndToEndTest, OnlyTheScanServerRegisteredNowIsExempt) {
    // A registration names a process; the scan server's own registration then replaces it.
    int gate = -1;
    Child replaced = spawn({"/bin/cat", infected}, &gate);
    vigilex::UserClientSocket first;
    ASSERT_EQ(first.open(vigilex::kDefaultUserClientSocket), kIOReturnSuccess);
    ASSERT_EQ(registerScanServer(first, replaced.pid), kIOReturnSuccess);
    startScanServer();
    // Scanning on, without naming this process as the business client.
    ASSERT_EQ(kctl.connect(vigilex::kDefaultKernelControlSocket, kFSWCtlName), 0);
    ASSERT_EQ(kctl.setOption(kFSWCtlOptEnableKext, ""), 0);

    std::string out;
    ASSERT_TRUE(letRun(gate));
    EXPECT_NE(finish(replaced, &out), 0) << out;
    EXPECT_EQ(out.find(kMarker), std::string::npos) << out;

    // An administrator merely holding an open user client is scanned like anyone else.
    vigilex::UserClientSocket holder;
    ASSERT_EQ(holder.open(vigilex::kDefaultUserClientSocket), kIOReturnSuccess);
    errno = 0;
    int fd = open(infected.c_str(), O_RDONLY);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, EPERM);
    if (fd >= 0)
        close(fd);
    EXPECT_EQ(reports(2).size(), 2u);
}

TEST_F(HostEndToEndTest, UnprivilegedConnectionFloodLeavesFileAccessesAlone) {
    restartHostWithDescriptors(256);
    startScanServer();
    businessClient(true);

    // User nobody holds far more connections to both sockets than the host has descriptors.
    pid_t flood = forkReady([] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return false;
        static std::vector<int> held;
        auto end = std::chrono::steady_clock::now() + 3s;
        for (int i = 0; held.size() < 400 && std::chrono::steady_clock::now() < end; ++i) {
            // Non-blocking: a connect the host is too busy to accept fails instead of waiting.
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strcpy(addr.sun_path, i % 2 ? vigilex::kDefaultUserClientSocket
                                             : vigilex::kDefaultKernelControlSocket);
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
                held.push_back(fd);
            } else {
                close(fd);
                std::this_thread::sleep_for(1ms);
            }
        }
        return true;
    });
    ASSERT_GT(flood, 0);
    std::this_thread::sleep_for(300ms);  // the host has taken what it accepts

    std::string out;
    EXPECT_EQ(run({"/bin/cat", clean}, &out), 0) << out;
    EXPECT_EQ(out, "nothing to see\n");
    EXPECT_NE(run({"/bin/cat", infected}, &out), 0) << out;
    EXPECT_EQ(reports(1).size(), 1u);
    kill(flood, SIGKILL);
    waitpid(flood, nullptr, 0);
}

TEST_F(HostEndToEndTest, ManyParallelExecutionsOnAHostWithFewDescriptorsAreNotRefused) {
    constexpr int kFiles = 300;
    // Executions: the decision limit never lets them go unscanned, so all of them wait.
    for (int i = 0; i < kFiles; ++i) {
        std::string program = kGuarded + "/many-" + std::to_string(i);
        std::ofstream(program) << "#!/bin/true " << i << "\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    restartHostWithDescriptors(256);
    // A slow scan server in this process, registered as the product's registers itself.
    zanvo::testing::TestScanServer server(kScanSocket);
    server.setDelay(200ms);
    ASSERT_TRUE(server.start());
    vigilex::UserClientSocket uc;
    ASSERT_EQ(uc.open(vigilex::kDefaultUserClientSocket), kIOReturnSuccess);
    ASSERT_EQ(registerScanServer(uc, getpid()), kIOReturnSuccess);
    businessClient(true);

    std::vector<Child> programs;
    for (int i = 0; i < kFiles; ++i)
        programs.push_back(spawn({kGuarded + "/many-" + std::to_string(i)}));
    int refused = 0;
    for (auto& p : programs)
        refused += waitExit(p) != 0;
    EXPECT_EQ(refused, 0);
    std::string out;
    EXPECT_NE(run({"/bin/cat", infected}, &out), 0) << out;
    uc.close();
    server.stop();
}

TEST_F(HostEndToEndTest, ScanServerRefusedItsOwnReadNeverCallsAFileClean) {
    // The registration names another process, so the scan server's reads are watched too:
    // reading a file to scan it asks the scan server again, and an inner read gets refused.
    pid_t serverPid = forkReady([] {
        static zanvo::testing::TestScanServer server(kScanSocket);
        return server.start();
    });
    ASSERT_GT(serverPid, 0);
    Child other = spawn({"/bin/sleep", "30"});
    vigilex::UserClientSocket uc;
    ASSERT_EQ(uc.open(vigilex::kDefaultUserClientSocket), kIOReturnSuccess);
    ASSERT_EQ(registerScanServer(uc, other.pid), kIOReturnSuccess);
    ASSERT_EQ(kctl.connect(vigilex::kDefaultKernelControlSocket, kFSWCtlName), 0);
    ASSERT_EQ(kctl.setOption(kFSWCtlOptEnableKext, ""), 0);
    std::string out;
    run({"/bin/cat", infected}, &out);  // refused or not, as the nested answers fall
    // Registered rightly now: the file was never marked clean, so it is refused.
    ASSERT_EQ(registerScanServer(uc, serverPid), kIOReturnSuccess);
    EXPECT_NE(run({"/bin/cat", infected}, &out), 0) << out;
    uc.close();
    kill(serverPid, SIGKILL);
    waitpid(serverPid, nullptr, 0);
    kill(other.pid, SIGKILL);
    waitExit(other);
}

TEST_F(HostEndToEndTest, NothingHeldBeforeRegistrationOrWhileScanningIsOff) {
    businessClient(true);
    std::string out;
    EXPECT_EQ(run({"/bin/cat", infected}, &out), 0) << out;  // no scan server yet
    startScanServer();
    ASSERT_EQ(kctl.setOption(kFSWCtlOptDisableKext, ""), 0);
    EXPECT_EQ(run({"/bin/cat", infected}, &out), 0) << out;
    ASSERT_EQ(kctl.setOption(kFSWCtlOptEnableKext, ""), 0);
    EXPECT_NE(run({"/bin/cat", infected}, &out), 0) << out;
}

TEST_F(HostEndToEndTest, KilledScanServerLetsAccessesThrough) {
    startScanServer();
    businessClient(true);
    std::string out;
    ASSERT_NE(run({"/bin/cat", infected}, &out), 0);
    kill(scanServer.pid, SIGKILL);
    waitExit(scanServer);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"/bin/cat", infected}, &out), 0) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(HostEndToEndTest, BusinessClientStandInStopsOnARefusedOption) {
    // The exclusion list holds 127 directories: the 128th is refused.
    std::vector<std::string> args = {VIGILEX_CTL, "business-client", "--enable"};
    for (int i = 1; i <= 128; ++i) {
        args.push_back("--exclude-dir");
        args.push_back("/excluded/" + std::to_string(i));
    }
    std::string out;
    EXPECT_EQ(run(args, &out), 1) << out;
    EXPECT_NE(out.find("vigilex-ctl: exclude directory /excluded/128: " +
                       std::string(std::strerror(ENOBUFS))),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("ready"), std::string::npos) << out;
}

TEST_F(HostEndToEndTest, HostExitsCleanlyAndLeavesNothingBehind) {
    startScanServer();
    businessClient(true);
    kill(host.pid, SIGTERM);
    EXPECT_EQ(waitExit(host), 0);
    EXPECT_FALSE(std::filesystem::exists(vigilex::kDefaultKernelControlSocket));
    EXPECT_FALSE(std::filesystem::exists(vigilex::kDefaultUserClientSocket));
    std::string out;
    EXPECT_EQ(run({"/bin/cat", infected}, &out), 0) << out;
    // The scan server saw its user client die with the host.
    kill(scanServer.pid, SIGTERM);
    EXPECT_EQ(waitExit(scanServer), 0);
}

}  // namespace
