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
#include <grp.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

using namespace host_e2e;

const std::string kHostLog = "/var/log/vigilex-host.log";

// Runs the rest of a command line as user nobody, who holds no right at all.
std::vector<std::string> asNobody(std::vector<std::string> args) {
    args.insert(args.begin(), kAsNobody.begin(), kAsNobody.end());
    return args;
}

// A FUSE daemon speaking the kernel's protocol on /dev/fuse descriptor fd: its root holds one
// file, "file", of body. Unless told to answer all, it answers only what finding that file takes
// and leaves every open, and every lookup of another name, unanswered; returns when the file
// system goes. Uses nothing but system calls, as in a child forked from threads.
void serveFuse(int fd, const std::string& body, bool answerAll) {
    static char in[1 << 18];
    auto attrOf = [&](uint64_t node, fuse_attr* a) {
        *a = fuse_attr{};
        a->ino = node;
        a->mode = node == FUSE_ROOT_ID ? S_IFDIR | 0755 : S_IFREG | 0644;
        a->nlink = node == FUSE_ROOT_ID ? 2 : 1;
        a->size = node == FUSE_ROOT_ID ? 0 : body.size();
        a->uid = a->gid = 65534;
        a->blksize = 4096;
    };
    for (;;) {
        ssize_t n = read(fd, in, sizeof(in));
        if (n < 0 && (errno == EINTR || errno == ENOENT))
            continue;  // ENOENT: a request interrupted before it was read
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
            return;
        const auto* req = reinterpret_cast<const fuse_in_header*>(in);
        const char* arg = in + sizeof(fuse_in_header);
        union {
            fuse_init_out init;
            fuse_entry_out entry;
            fuse_attr_out attr;
            fuse_open_out open;
            char data[4096];
        } out{};
        size_t size = 0;
        int error = 0;
        switch (req->opcode) {
            case FUSE_INIT:
                out.init.major = FUSE_KERNEL_VERSION;
                out.init.minor = FUSE_KERNEL_MINOR_VERSION;
                out.init.max_write = 65536;
                out.init.max_readahead = reinterpret_cast<const fuse_init_in*>(arg)->max_readahead;
                size = sizeof(out.init);
                break;
            case FUSE_LOOKUP:
                if (req->nodeid != FUSE_ROOT_ID || std::strcmp(arg, "file") != 0) {
                    if (!answerAll)
                        continue;
                    error = -ENOENT;
                    break;
                }
                out.entry.nodeid = 2;
                out.entry.generation = 1;
                attrOf(2, &out.entry.attr);
                size = sizeof(out.entry);
                break;
            case FUSE_GETATTR:
                attrOf(req->nodeid, &out.attr.attr);
                size = sizeof(out.attr);
                break;
            case FUSE_OPEN:
                if (!answerAll)
                    continue;
                out.open.fh = 1;
                size = sizeof(out.open);
                break;
            case FUSE_READ: {
                const auto* read = reinterpret_cast<const fuse_read_in*>(arg);
                if (read->offset < body.size())
                    size = std::min<size_t>(
                        {read->size, body.size() - read->offset, sizeof(out.data)});
                std::memcpy(out.data, body.data() + std::min<size_t>(read->offset, body.size()),
                            size);
                break;
            }
            case FUSE_FLUSH:
            case FUSE_RELEASE:
                break;
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                continue;  // never answered
            default:
                error = -ENOSYS;
        }
        fuse_out_header head{static_cast<uint32_t>(sizeof(fuse_out_header) + size), error,
                             req->unique};
        iovec parts[2] = {{&head, sizeof(head)}, {&out, size}};
        if (writev(fd, parts, 2) < 0 && errno == ENODEV)
            return;
    }
}

// A FUSE file system mounted as fusermount mounts one for a user (for user_id, group alike),
// served by a daemon running as that user; unmounted, daemon ended, when it goes.
struct FuseMount {
    FuseMount(const std::string& at, unsigned userId, bool allowOther, const std::string& body,
              const char* type = "fuse")
        : point(at) {
        int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return;
        std::string options =
            "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=" + std::to_string(userId) +
            ",group_id=" + std::to_string(userId) + (allowOther ? ",allow_other" : "");
        if (mount("vigilex-fuse", at.c_str(), type, MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            error = errno;
            close(fd);
            return;
        }
        mounted = true;
        daemon = fork();
        if (daemon == 0) {
            gid_t none[1] = {};
            if (setgroups(0, none) != 0 || setresgid(userId, userId, userId) != 0 ||
                setresuid(userId, userId, userId) != 0)
                _exit(1);
            serveFuse(fd, body, userId == 0);
            _exit(0);
        }
        close(fd);
    }
    ~FuseMount() { end(); }
    void end() {
        // The daemon's end fails every request still waiting for it.
        if (daemon > 0) {
            kill(daemon, SIGKILL);
            waitpid(daemon, nullptr, 0);
            daemon = -1;
        }
        if (mounted)
            umount2(point.c_str(), MNT_DETACH);
        mounted = false;
    }
    std::string point;
    bool mounted = false;
    int error = 0;
    pid_t daemon = -1;
};

class HostEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(kWatched);
        ASSERT_EQ(mount("vigilex-watched", kWatched.c_str(), "tmpfs", 0, "size=96m"), 0)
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
        std::filesystem::permissions(infectedProgram, std::filesystem::perms::owner_all |
                                                          std::filesystem::perms::group_exec |
                                                          std::filesystem::perms::others_exec);

        host = spawn({VIGILEX_HOST, "--watch", kGuarded, "--log", kHostLog});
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
        host = spawn(
            {"/usr/bin/prlimit", limit, VIGILEX_HOST, "--watch", kGuarded, "--log", kHostLog});
        ASSERT_TRUE(waitForOutput(host, "vigilex-host: ready", &hostOutput)) << hostOutput;
    }
    // The scan server in this process, registered as the product's registers itself, and this
    // process the business client: every request it gets shows a decision.
    void scanHere(zanvo::testing::TestScanServer& server) {
        ASSERT_TRUE(server.start());
        ASSERT_EQ(uc.open(vigilex::kDefaultUserClientSocket), kIOReturnSuccess);
        ASSERT_EQ(registerScanServer(uc, getpid()), kIOReturnSuccess);
        businessClient(true);
    }
    // Scans of path the scan server got, once it got the expected number (a close is scanned
    // after the process ends) and every scan of accesses before has arrived.
    size_t scansOf(zanvo::testing::TestScanServer& server, const std::string& path,
                   size_t expected) {
        auto end = std::chrono::steady_clock::now() + 10s;
        while (server.scanCount(path) < expected && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        // An access to a new file comes after them in the kernel's queue.
        std::string later = kGuarded + "/later-" + std::to_string(++laterFiles);
        std::ofstream(later) << "later\n";
        size_t before = server.requestCount();
        EXPECT_EQ(run({"/bin/cat", later}, nullptr), 0);
        EXPECT_TRUE(server.waitForRequests(before + 1, 5s));
        std::this_thread::sleep_for(200ms);
        return server.scanCount(path);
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

    // Root's reads of files each end well within a second.
    void expectReadsInASecond(std::initializer_list<std::string> files, const char* what) {
        for (const std::string& file : files) {
            Child reader = spawn({"/bin/cat", file});
            auto begin = std::chrono::steady_clock::now();
            EXPECT_EQ(waitExit(reader, 1s), 0) << what << ": " << file;
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - begin);
            EXPECT_LT(took.count(), 1000) << what << ": " << file;
        }
    }

    std::string infected, clean, infectedProgram, hostOutput, stream;
    Child host, scanServer;
    vigilex::KernelControlSocket kctl;
    vigilex::UserClientSocket uc;
    int laterFiles = 0;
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
    // Written in two goes: the marker comes once the first write was long seen.
    EXPECT_EQ(
        run({"/bin/sh", "-c", "(echo more; sleep 0.3; echo " + kMarker + ") >> " + clean}, &out), 0)
        << out;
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
        host = spawn({VIGILEX_HOST, "--watch", watch, "--log", kHostLog});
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

TEST_F(HostEndToEndTest, ProcessThatChangesItsUserIsReportedAsTheUserItBecame) {
    startScanServer();
    businessClient(true);
    // One thread refused as root, then again once it runs as user nobody.
    pid_t child = fork();
    if (child == 0) {
        if (open(infected.c_str(), O_RDONLY) >= 0 || errno != EPERM)
            _exit(10);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(11);
        // Longer than the host reuses what it read of a process.
        std::this_thread::sleep_for(1500ms);
        _exit(open(infected.c_str(), O_RDONLY) < 0 && errno == EPERM ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<vigilex::KctlReport> got = reports(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload.rfind("0####" + infected + "####", 0), 0u) << got[0].payload;
    EXPECT_EQ(got[1].payload.rfind("65534####" + infected + "####", 0), 0u) << got[1].payload;
}

TEST_F(HostEndToEndTest, CloseOfAProcessThatEndedIsReportedAsTheUserWhoWroteTheFile) {
    startScanServer();
    businessClient(true);
    const std::string own = kGuarded + "/nobody";
    std::filesystem::create_directories(own);
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    const std::string body = std::string("X5O!P%@AP ") + kMarker + "\n";
    for (int i = 0; i < 5; ++i) {
        const std::string file = own + "/written-" + std::to_string(i);
        // Its last descriptor closes as it ends, and it is gone before the host reads the close.
        pid_t child = fork();
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(10);
            int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
            _exit(fd >= 0 && write(fd, body.data(), body.size()) == ssize_t(body.size()) ? 0 : 11);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::vector<vigilex::KctlReport> got = reports(1);
        ASSERT_EQ(got.size(), 1u) << file;
        EXPECT_EQ(got[0].payload.rfind("65534####" + file + "####infected", 0), 0u)
            << got[0].payload;
    }
}

TEST_F(HostEndToEndTest, FileSystemsMountedAtUnderOrAboveAWatchedPathLaterAreGuarded) {
    startScanServer();
    businessClient(true);
    struct Case {
        const char* what;
        std::string mountPoint, file;
    } cases[] = {
        {"under it, as a removable disk", kGuarded + "/media", kGuarded + "/media/disk/eicar.com"},
        {"over it", kGuarded, kGuarded + "/eicar-over.com"},
        {"over a folder holding it", kWatched, kGuarded + "/eicar-above.com"},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(c.mountPoint);
        ASSERT_EQ(mount("vigilex-later", c.mountPoint.c_str(), "tmpfs", 0, "size=4m"), 0)
            << c.what << ": " << std::strerror(errno);
        std::filesystem::create_directories(std::filesystem::path(c.file).parent_path());
        std::ofstream(c.file) << "X5O!P%@AP " << kMarker << "\n";
        ASSERT_EQ(::chmod(c.file.c_str(), 0644), 0);
        // The host follows the mount table on its own time.
        std::string out;
        bool refused = false;
        for (auto end = std::chrono::steady_clock::now() + 3s;
             !refused && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
            refused = run(asNobody({"/bin/cat", c.file}), &out) != 0;
        EXPECT_TRUE(refused) << c.what << ": " << out;
        EXPECT_EQ(out.find(kMarker), std::string::npos) << c.what << ": " << out;
        ASSERT_EQ(umount2(c.mountPoint.c_str(), MNT_DETACH), 0) << c.what;
    }
}

TEST_F(HostEndToEndTest, NoUsersFuseDaemonStallsTheHost) {
    startScanServer();
    businessClient(true);
    std::string out;
    ASSERT_EQ(run({"/bin/cat", clean}, &out), 0) << out;  // clean, and known so
    const std::string body = "X5O!P%@AP " + kMarker + "\n";
    struct Case {
        const char* what;
        unsigned userId;
        bool allowOther;  // as fusermount gives it where fuse.conf says user_allow_other
        const char* type;
    } cases[] = {
        {"nobody's, open to others", 65534, true, "fuse"},
        {"nobody's, named by its daemon (as sshfs), open to others", 65534, true, "fuse.vigilex"},
        {"nobody's, for him alone", 65534, false, "fuse"},
        {"root's, open to others", 0, true, "fuse.vigilex"},
    };
    const std::string folder = kGuarded + "/nobody-fuse", disk = kGuarded + "/disk";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    for (const auto& c : cases) {
        FuseMount fuse(folder, c.userId, c.allowOther, body, c.type);
        ASSERT_TRUE(fuse.mounted) << c.what << ": " << std::strerror(fuse.error);
        // Another watched file system, mounted after it: once its infected file is refused the
        // host has read the mount table with the FUSE mount in it.
        std::filesystem::create_directories(disk);
        ASSERT_EQ(mount("vigilex-disk", disk.c_str(), "tmpfs", 0, "size=1m"), 0) << c.what;
        std::ofstream(disk + "/eicar.com") << body;
        std::ofstream(disk + "/notes.txt") << "nothing to see\n";
        ASSERT_EQ(::chmod((disk + "/eicar.com").c_str(), 0644), 0);
        bool refused = false;
        for (auto end = std::chrono::steady_clock::now() + 3s;
             !refused && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
            refused = run(asNobody({"/bin/cat", disk + "/eicar.com"}), &out) != 0;
        EXPECT_TRUE(refused) << c.what << ": " << out;

        Child opener = spawn(asNobody({"/bin/cat", folder + "/file"}));
        std::this_thread::sleep_for(300ms);
        expectReadsInASecond({clean, disk + "/notes.txt"}, c.what);
        if (c.userId == 0) {
            // Still guarded: its daemon answers, and the infected file is refused.
            std::string seen;
            waitForOutput(opener, "Operation not permitted", &seen, 3s);
            EXPECT_EQ(waitExit(opener, 3s), 1) << c.what << ": " << seen;
            EXPECT_NE(seen.find("Operation not permitted"), std::string::npos) << c.what;
            EXPECT_EQ(seen.find(kMarker), std::string::npos) << c.what << ": " << seen;
        }
        // A user's daemon leaves its own user's open waiting until it ends.
        fuse.end();
        if (opener.pid > 0) {
            kill(opener.pid, SIGKILL);
            waitExit(opener);
        }
        ASSERT_EQ(umount2(disk.c_str(), MNT_DETACH), 0) << c.what;
    }
}

// The host names a file reached through another namespace's mount by its path here, which a user's
// FUSE mount may cover.
TEST_F(HostEndToEndTest, NoUsersFuseMountOverAFolderStallsTheHostNamingAFileInIt) {
    startScanServer();
    businessClient(true);
    std::string out;
    ASSERT_EQ(run({"/bin/cat", clean}, &out), 0) << out;
    const std::string folder = kGuarded + "/nobody-fuse", go = "/tmp/vigilex-fuse-go";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/x") << "nothing to see\n";
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((folder + "/x").c_str(), 65534, 65534), 0);
    // In a namespace of its own and in the folder before the folder is covered.
    Child opener = spawn(asNobody({"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                                   "cd " + folder + " && echo in && while [ ! -e " + go +
                                       " ]; do sleep 0.02; done && exec /bin/cat x"}));
    std::string seen;
    ASSERT_TRUE(waitForOutput(opener, "in\n", &seen)) << seen;
    FuseMount fuse(folder, 65534, true, "");
    ASSERT_TRUE(fuse.mounted) << std::strerror(fuse.error);
    std::ofstream(kGuarded + "/uncached.txt") << "nothing to see\n";
    std::ofstream(go) << "";
    std::this_thread::sleep_for(300ms);
    expectReadsInASecond({clean, kGuarded + "/uncached.txt"}, "after the covered file's open");
    // Scanned by the host's descriptor, and read.
    EXPECT_TRUE(waitForOutput(opener, "nothing to see", &seen, 3s)) << seen;
    EXPECT_EQ(waitExit(opener, 3s), 0) << seen;
}

// Mounted before the host starts, with a watched path in it.
TEST_F(HostEndToEndTest, NoUsersFuseMountStallsTheHostAtItsStart) {
    const std::string folder = kGuarded + "/nobody-fuse";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    FuseMount fuse(folder, 65534, true, "");
    ASSERT_TRUE(fuse.mounted) << std::strerror(fuse.error);
    kill(host.pid, SIGTERM);
    ASSERT_EQ(waitExit(host), 0);
    hostOutput.clear();
    host = spawn({VIGILEX_HOST, "--watch", kGuarded, "--watch", folder, "--log", kHostLog});
    ASSERT_TRUE(waitForOutput(host, "vigilex-host: ready", &hostOutput, 5s)) << hostOutput;
    EXPECT_NE(hostOutput.find("not watching " + folder + ": it lies in a user's FUSE mount"),
              std::string::npos)
        << hostOutput;
    startScanServer();
    businessClient(true);
    std::string out;
    ASSERT_EQ(run({"/bin/cat", clean}, &out), 0) << out;
    EXPECT_NE(run({"/bin/cat", infected}, &out), 0) << out;  // the other path still guarded
    std::ofstream(kGuarded + "/uncached.txt") << "nothing to see\n";
    Child opener = spawn(asNobody({"/bin/cat", folder + "/file"}));
    std::this_thread::sleep_for(300ms);
    expectReadsInASecond({clean, kGuarded + "/uncached.txt"}, "beside the mount from the start");
    fuse.end();
    if (opener.pid > 0) {
        kill(opener.pid, SIGKILL);
        waitExit(opener);
    }
}

TEST_F(HostEndToEndTest, HostLogIsReadableByRootAlone) {
    startScanServer();
    businessClient(true);
    std::string out;
    ASSERT_NE(run({"/bin/cat", infected}, &out), 0) << out;
    // Made by the host, and made private again when another made it first.
    for (bool madeBefore : {false, true}) {
        if (madeBefore) {
            kill(host.pid, SIGTERM);
            ASSERT_EQ(waitExit(host), 0);
            ASSERT_EQ(::chmod(kHostLog.c_str(), 0644), 0);
            hostOutput.clear();
            host = spawn({VIGILEX_HOST, "--watch", kGuarded, "--log", kHostLog});
            ASSERT_TRUE(waitForOutput(host, "vigilex-host: ready", &hostOutput)) << hostOutput;
        }
        struct stat st {};
        ASSERT_EQ(::stat(kHostLog.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "made before: " << madeBefore;
        EXPECT_NE(run(asNobody({"/bin/cat", kHostLog}), &out), 0) << out;
        EXPECT_EQ(out.find(infected), std::string::npos) << out;
    }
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

TEST_F(HostEndToEndTest, InfectedFileRefusedThroughEveryMountOfItsFileSystem) {
    startScanServer();
    businessClient(true);
    // A mount of the same file system elsewhere in this namespace, made by root.
    const std::string elsewhere = "/tmp/vigilex-elsewhere";
    std::filesystem::create_directories(elsewhere);
    ASSERT_EQ(mount(kGuarded.c_str(), elsewhere.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    struct Case {
        const char* what;
        std::vector<std::string> command;
        std::string file;  // as the report names it
    };
    const Case cases[] = {
        {"a mount namespace of its own",
         {"/usr/bin/unshare", "-Urm", "/bin/cat", infected},
         infected},
        {"a mount of its own elsewhere",
         {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
          "mount --bind " + kGuarded + " /mnt && cat /mnt/eicar.com"},
         infected},
        {"an execution in a namespace of its own",
         {"/usr/bin/unshare", "-Urm", infectedProgram},
         infectedProgram},
        {"another mount here", {"/bin/cat", elsewhere + "/eicar.com"}, infected},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_NE(run(asNobody(c.command), &out), 0) << c.what << ": " << out;
        EXPECT_EQ(out.find(kMarker), std::string::npos) << c.what << ": " << out;
        // Reported with the file's path here.
        std::vector<vigilex::KctlReport> got = reports(1);
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].payload, "65534####" + c.file + "####infected " +
                                      zanvo::testing::TestScanServer::kDefaultVirusName)
            << c.what;
    }
    umount2(elsewhere.c_str(), MNT_DETACH);
}

// Makes the folders of dirs below base one by one (the whole path may be longer than the
// system takes at once) and writes text into file there; a shell command that reaches it.
std::string makeDeep(const std::string& base, const std::vector<std::string>& dirs,
                     const std::string& file, const std::string& text) {
    int fd = open(base.c_str(), O_PATH | O_DIRECTORY);
    std::string cd = "cd " + base;
    for (const auto& d : dirs) {
        mkdirat(fd, d.c_str(), 0755);
        int next = openat(fd, d.c_str(), O_PATH | O_DIRECTORY);
        close(fd);
        fd = next;
        cd += " && cd " + d;
    }
    int out = openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(write(out, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(out);
    close(fd);
    return cd;
}

TEST_F(HostEndToEndTest, FilesWithoutAPathThatFitsAreScannedThroughTheHostsDescriptor) {
    startScanServer();
    businessClient(true);
    std::filesystem::create_directory(kGuarded + "/open");
    std::filesystem::permissions(kGuarded + "/open", std::filesystem::perms::all);
    struct Case {
        const char* what;
        std::string command;  // run as nobody by the shell
    };
    std::vector<Case> cases;
    // Longer than the extension's path buffer, then longer than the kernel names a path.
    for (size_t levels : {5, 17}) {
        std::string cd = makeDeep(kGuarded, std::vector<std::string>(levels, std::string(250, 'd')),
                                  "eicar.com", "X5O!P%@AP " + kMarker + "\n");
        cases.push_back({levels == 5 ? "a path of 1300 bytes" : "a path of 4300 bytes",
                         cd + " && cat eicar.com"});
    }
    // A file written, deleted and opened again through the writer's descriptor.
    cases.push_back({"a deleted file", "exec 3>" + kGuarded + "/open/gone.com && echo " + kMarker +
                                           " >&3 && rm " + kGuarded +
                                           "/open/gone.com && cat /proc/self/fd/3"});
    for (const Case& c : cases) {
        std::string out;
        EXPECT_NE(run(asNobody({"/bin/sh", "-c", c.command}), &out), 0) << c.what << ": " << out;
        EXPECT_EQ(out.find(kMarker), std::string::npos) << c.what << ": " << out;
    }
    for (const auto& r : reports(cases.size()))
        EXPECT_NE(r.payload.find("####/proc/" + std::to_string(host.pid) + "/fd/"),
                  std::string::npos)
            << r.payload;
    // A clean file at such a path still reads.
    std::string cd = makeDeep(kGuarded, std::vector<std::string>(5, std::string(250, 'd')),
                              "notes.txt", "nothing to see\n");
    std::string out;
    EXPECT_EQ(run(asNobody({"/bin/sh", "-c", cd + " && cat notes.txt"}), &out), 0) << out;
    EXPECT_EQ(out, "nothing to see\n");
}

TEST_F(HostEndToEndTest, OpensAreDecidedByWhatTheyOpenTheFileFor) {
    startScanServer();
    businessClient(true);
    const std::string writable = kGuarded + "/writable.com";
    std::ofstream(writable) << "X5O!P%@AP " << kMarker << "\n";
    std::filesystem::permissions(writable, std::filesystem::perms::all);
    struct Case {
        const char* what;
        std::vector<std::string> command;
        int reason;  // as the extension logs a refusal: 2 execute, 3 read, 4 write
    };
    const Case cases[] = {
        {"an open for writing", {"/bin/sh", "-c", "echo more >> " + writable}, 4},
        {"an open for reading and writing", {"/bin/sh", "-c", ": <> " + writable}, 3},
        {"an open for reading", {"/bin/cat", writable}, 3},
        {"an execution", {infectedProgram}, 2},
    };
    for (const Case& c : cases) {
        size_t logged = contentsOf(kHostLog).size();
        std::string out;
        EXPECT_NE(run(asNobody(c.command), &out), 0) << c.what << ": " << out;
        EXPECT_EQ(out.find(kMarker), std::string::npos) << c.what << ": " << out;
        std::string path = c.reason == 2 ? infectedProgram : writable;
        std::string line = "blocked for access(" + std::to_string(c.reason) + ") -- " + path;
        EXPECT_NE(contentsOf(kHostLog).find(line, logged), std::string::npos) << c.what;
    }
    // The refused write left the file as it was.
    EXPECT_EQ(contentsOf(writable), "X5O!P%@AP " + kMarker + "\n");
}

TEST_F(HostEndToEndTest, WrittenFilesAreRescannedOnClose_OpensForWritingAreNotCached) {
    zanvo::testing::TestScanServer server(kScanSocket);
    scanHere(server);
    std::filesystem::permissions(clean, std::filesystem::perms::all);
    struct Step {
        const char* what;
        std::string command;  // run as nobody by the shell
        size_t scans;         // of the file, all steps so far
    };
    const Step steps[] = {
        {"opened for writing, closed unwritten", ": >> " + clean, 1},
        {"read after an open for writing", "cat " + clean, 2},
        {"read again", "cat " + clean, 2},
        // A file open for writing has no clean mark, not even for the open that makes the
        // writer: the open is scanned, and so is its close.
        {"written", "echo more >> " + clean, 4},
        {"read after the close found it clean", "cat " + clean, 4},
        {"written in two goes", "(echo more; sleep 0.3; echo more) >> " + clean, 6},
        {"written again", "echo more >> " + clean, 8},
    };
    for (const Step& s : steps) {
        std::string out;
        EXPECT_EQ(run(asNobody({"/bin/sh", "-c", s.command}), &out), 0) << s.what << ": " << out;
        EXPECT_EQ(scansOf(server, clean, s.scans), s.scans) << s.what;
    }
}

TEST_F(HostEndToEndTest, ScanServerIsAskedByTheHostsDescriptor_FiltersAndReportsUseThePath) {
    zanvo::testing::TestScanServer server(kScanSocket);
    scanHere(server);
    const std::string excluded = kGuarded + "/excluded";
    std::filesystem::create_directory(excluded);
    std::filesystem::copy_file(infected, excluded + "/eicar.com");
    ASSERT_EQ(kctl.setOption(kFSWCtlOptExcludeDir, excluded), 0);
    size_t logged = contentsOf(kHostLog).size();
    std::string out;
    EXPECT_NE(run(asNobody({"/bin/cat", infected}), &out), 0) << out;
    // profile "#scan:" the host's descriptor of the file "\r\n"
    std::vector<std::string> got = server.requests();
    ASSERT_FALSE(got.empty());
    const std::string prefix = "SOA#scan:/proc/" + std::to_string(host.pid) + "/fd/";
    ASSERT_EQ(got.back().rfind(prefix, 0), 0u) << got.back();
    std::string fd = got.back().substr(prefix.size());
    ASSERT_GE(fd.size(), 3u) << got.back();
    EXPECT_EQ(fd.substr(fd.size() - 2), "\r\n");
    fd.resize(fd.size() - 2);
    EXPECT_EQ(fd.find_first_not_of("0123456789"), std::string::npos) << got.back();
    EXPECT_EQ(server.scanCount(infected), 1u);
    std::vector<vigilex::KctlReport> reported = reports(1);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].payload, "65534####" + infected + "####infected " +
                                       zanvo::testing::TestScanServer::kDefaultVirusName);
    EXPECT_NE(contentsOf(kHostLog).find("blocked for access(3) -- " + infected, logged),
              std::string::npos);
    // The excluded folder is told by the file's path.
    size_t before = server.requestCount();
    EXPECT_EQ(run(asNobody({"/bin/cat", excluded + "/eicar.com"}), &out), 0) << out;
    EXPECT_EQ(server.requestCount(), before);
}

TEST_F(HostEndToEndTest, ReadsAndTheExecutionsOwnOpenAskNothingMore) {
    zanvo::testing::TestScanServer server(kScanSocket);
    // Skipped files are never marked clean: every decision on them asks the scan server.
    const std::string big = kGuarded + "/big.bin";
    const std::string program = kGuarded + "/clean-true";
    server.addSkipPath(big);
    server.addSkipPath(program);
    scanHere(server);
    {
        std::ofstream out(big, std::ios::binary);
        std::string mib(1 << 20, 'a');
        for (int i = 0; i < 64; ++i)
            out << mib;
    }
    std::filesystem::copy_file("/bin/true", program);
    std::filesystem::permissions(program, std::filesystem::perms::all);
    std::string out;
    EXPECT_EQ(run(asNobody({"/bin/dd", "if=" + big, "of=/dev/null", "bs=1k"}), &out), 0) << out;
    EXPECT_NE(out.find("65536+0 records in"), std::string::npos) << out;
    EXPECT_EQ(scansOf(server, big, 1), 1u);
    EXPECT_EQ(run(asNobody({program}), &out), 0) << out;
    EXPECT_EQ(scansOf(server, program, 1), 1u);
}

TEST_F(HostEndToEndTest, StoppedScanServerCostsAnOpenOneTimeOut) {
    startScanServer();
    businessClient(true);
    const std::string big = kGuarded + "/big.txt";
    std::ofstream(big) << std::string(4 << 20, 'a');  // read by cat in many calls
    ASSERT_EQ(kill(scanServer.pid, SIGSTOP), 0);
    auto start = std::chrono::steady_clock::now();
    std::string out;
    EXPECT_EQ(run(asNobody({"/bin/cat", big}), &out), 0);
    auto took = std::chrono::steady_clock::now() - start;
    kill(scanServer.pid, SIGCONT);
    EXPECT_EQ(out.size(), 4u << 20);
    // The connector's one-second time-out, once.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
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

// Scripts name-0, name-1, ... in the guarded folder that run /bin/true, each with its number
// and text in its first line; their paths.
std::vector<std::string> writeScripts(const std::string& name, int count,
                                      const std::string& text = "") {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        paths.push_back(kGuarded + "/" + name + "-" + std::to_string(i));
        std::ofstream(paths.back()) << "#!/bin/true " << i << text << "\n";
        std::filesystem::permissions(paths.back(), std::filesystem::perms::owner_all);
    }
    return paths;
}

// Starts every program at once; how many of them did not end well.
int refusedOf(const std::vector<std::string>& programs) {
    std::vector<Child> children;
    for (const auto& p : programs)
        children.push_back(spawn({p}));
    int refused = 0;
    for (auto& c : children)
        refused += waitExit(c) != 0;
    return refused;
}

TEST_F(HostEndToEndTest, ManyParallelExecutionsOnAHostWithFewDescriptorsAreNotRefused) {
    // Executions: the decision limit never lets them go unscanned, so all of them wait.
    std::vector<std::string> programs = writeScripts("many", 300);
    restartHostWithDescriptors(256);
    // A slow scan server in this process.
    zanvo::testing::TestScanServer server(kScanSocket);
    server.setDelay(200ms);
    scanHere(server);

    EXPECT_EQ(refusedOf(programs), 0);
    std::string out;
    EXPECT_NE(run({"/bin/cat", infected}, &out), 0) << out;
    uc.close();
    server.stop();
}

TEST_F(HostEndToEndTest, ScanServerStaysExemptWhenAReplacedRegistrationsClientCloses) {
    // More executions than the host has threads to ask the extension with: were the scan
    // server's reads held behind them, the scans would time out and the programs run.
    std::vector<std::string> programs = writeScripts("replaced", 64, " " + kMarker);
    zanvo::testing::TestScanServer server(kScanSocket);
    vigilex::UserClientSocket earlier;
    ASSERT_EQ(earlier.open(vigilex::kDefaultUserClientSocket), kIOReturnSuccess);
    ASSERT_EQ(registerScanServer(earlier, getpid()), kIOReturnSuccess);
    scanHere(server);
    // The driver keeps the newer registration when the replaced one's client goes.
    earlier.close();

    EXPECT_EQ(refusedOf(programs), static_cast<int>(programs.size()));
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
