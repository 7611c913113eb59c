#include "FanotifyBridge.h"
#include "HostProtocol.h"

#include <sys/kauth.h>
#include <sys/vnode.h>
#include <xnu/Kauth.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vigilex {

namespace {

constexpr uint64_t kPermissionEvents = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM;
// Writes count only to tell a close after writing from one without (FAN_MODIFY comes before
// the close it precedes, in the order of the queue).
constexpr uint64_t kEvents = kPermissionEvents | FAN_MODIFY | FAN_CLOSE_WRITE;
// Clean-file ids the host remembers; an older file version simply gets a new id.
constexpr size_t kMaxVnodeIds = 65536;
// Files written and not yet closed that the host keeps track of; beyond that it stops telling
// and counts every close for writing as modified.
constexpr size_t kMaxWrittenFiles = 65536;
// macOS's MAXPATHLEN: the extension builds a file's path in a buffer this large.
constexpr size_t kMaxPathLen = 1024;
// statx's mount id that is never given to another mount, where the kernel has it; else the one
// that is (both stand for a mount while it is held).
constexpr unsigned kStatxMntIdUnique = 0x4000;
constexpr unsigned kStatxMask =
    STATX_TYPE | STATX_MODE | STATX_INO | STATX_CTIME | STATX_MNT_ID | kStatxMntIdUnique;
// File systems whose files are never scanned, which the mount table's watch leaves alone (the
// host itself reads /proc while it decides).
const std::set<std::string> kUnscannedFileSystems = {
    "proc",    "sysfs",      "cgroup", "cgroup2",   "devpts",   "mqueue",    "debugfs",
    "tracefs", "securityfs", "pstore", "bpf",       "configfs", "fusectl",   "binfmt_misc",
    "autofs",  "devtmpfs",   "nsfs",   "hugetlbfs", "efivarfs", "rpc_pipefs"};
// A FUSE file system whose daemon a user other than root runs (fusermount gives the mount the
// user's id; a mount by root says 0): the daemon may leave any request unanswered, the kernel's
// open of an event's file for the host and the host's own lookups included.
bool servedByUser(const std::string& type, const std::string& superOptions) {
    if (type != "fuse" && type != "fuseblk" && type.compare(0, 5, "fuse.") != 0)
        return false;
    return ("," + superOptions + ",").find(",user_id=0,") == std::string::npos;
}
// How often a thread's system call is looked at again while the thread is still on its way to
// wait for the answer.
constexpr int kSyscallTries = 100;

enum vtype typeOf(mode_t mode) {
    if (S_ISREG(mode))
        return VREG;
    if (S_ISDIR(mode))
        return VDIR;
    if (S_ISLNK(mode))
        return VLNK;
    if (S_ISFIFO(mode))
        return VFIFO;
    if (S_ISBLK(mode))
        return VBLK;
    if (S_ISCHR(mode))
        return VCHR;
    if (S_ISSOCK(mode))
        return VSOCK;
    return VBAD;
}

// What an open asks, from the opening thread's system call as /proc shows it while the thread
// waits for the answer (the event's own descriptor carries the host's flags, not the opener's):
// READ_DATA, WRITE_DATA or both by the access mode, WRITE_DATA also for O_TRUNC, as on macOS.
// 0 for the open of an execution, which was asked as EXECUTE just before. An open the text does
// not show (another call, io_uring, a thread that no longer waits) asks both.
uint32_t openAction(const std::string& syscall) {
    constexpr uint32_t kBoth = KAUTH_VNODE_READ_DATA | KAUTH_VNODE_WRITE_DATA;
    // The call's number, then its arguments in hexadecimal.
    const char* at = syscall.c_str();
    char* end = nullptr;
    long nr = std::strtol(at, &end, 10);
    unsigned long args[3];
    for (unsigned long& arg : args) {
        if (end == at)
            return kBoth;
        at = end;
        arg = std::strtoul(at, &end, 16);
    }
    if (end == at)
        return kBoth;
    long flags;
    switch (nr) {
#ifdef SYS_open
        case SYS_open:
            flags = static_cast<long>(args[1]);
            break;
#endif
#ifdef SYS_creat
        case SYS_creat:
            flags = O_WRONLY | O_CREAT | O_TRUNC;
            break;
#endif
        case SYS_openat:
        case SYS_open_by_handle_at:
            flags = static_cast<long>(args[2]);
            break;
        case SYS_execve:
        case SYS_execveat:
            return 0;
        default:
            return kBoth;
    }
    uint32_t action = (flags & O_ACCMODE) == O_RDONLY   ? KAUTH_VNODE_READ_DATA
                      : (flags & O_ACCMODE) == O_WRONLY ? KAUTH_VNODE_WRITE_DATA
                                                        : kBoth;
    return flags & O_TRUNC ? action | KAUTH_VNODE_WRITE_DATA : action;
}

// What the kernel adds to the link of a descriptor whose file has lost its name.
const std::string kDeleted = " (deleted)";

bool endsDeleted(const std::string& path) {
    return path.size() > kDeleted.size() &&
           path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
}

// Reads a thread's system call into out (with none, only looks whether the thread is still
// there); false when the thread is gone.
bool readSyscall(int fd, std::string* out) {
    char buf[256];
    for (int tries = 0;; ++tries) {
        ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
        if (n <= 0)
            return false;
        if (!out)
            return true;
        // "running": not yet waiting for the answer, which it is on its way to do.
        if (buf[0] != 'r' || tries + 1 >= kSyscallTries) {
            out->assign(buf, static_cast<size_t>(n));
            return true;
        }
        sched_yield();
    }
}

// Whether the file of one of the host's descriptors (opened for reading) is open for writing
// anywhere now, a writable shared mapping included: the kernel gives a read lease only on a file
// that is not. At an open's permission event the opener's own write access is already counted.
// Unknown (a file system without leases) counts as written. The lease is given back at once.
bool openForWriting(int fd) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0)
        return true;
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
}

// How long what /proc says of a thread is reused: its user, name and parent change while it
// lives.
constexpr auto kProcessFactsLifetime = std::chrono::seconds(1);
// A reader busy with the extension this long hands the lead on.
constexpr auto kTakeOver = std::chrono::milliseconds(5);
// After this long without work the timing reader stops timing.
constexpr auto kTimerRest = std::chrono::seconds(1);
// How often the deadline of waiting accesses is checked.
constexpr auto kDeadlineCheck = std::chrono::milliseconds(250);

}  // namespace

bool FanotifyBridge::statFile(int dirFd, const char* path, int flags, FileFacts* file) {
    struct statx sx {};
    if (::statx(dirFd, path, flags, kStatxMask, &sx) != 0)
        return false;
    file->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    file->ino = sx.stx_ino;
    file->mountId = sx.stx_mnt_id;
    file->ctimeNs = static_cast<int64_t>(sx.stx_ctime.tv_sec) * 1000000000 + sx.stx_ctime.tv_nsec;
    file->mode = sx.stx_mode;
    return true;
}

FanotifyBridge::Task::~Task() {
    if (syscallFd >= 0)
        ::close(syscallFd);
}

FanotifyBridge::FanotifyBridge(std::vector<std::string> watchedPaths, TrustedPid trusted)
    : watched_(std::move(watchedPaths)), trusted_(std::move(trusted)) {
    for (auto& p : watched_)
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
}

FanotifyBridge::~FanotifyBridge() {
    stop();
}

bool FanotifyBridge::start(std::string* error) {
    hostPid_ = ::getpid();
    fdNames_ = "/proc/" + std::to_string(hostPid_) + "/fd/";
    // A lease the host holds for a moment (openForWriting) that someone breaks signals the host.
    ::signal(SIGIO, SIG_IGN);
    // Every event held costs a descriptor: take all the limit allows, and hold events with
    // at most half of it, leaving the rest to scan connections, sessions and the host itself.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        if (files.rlim_cur < files.rlim_max) {
            rlimit raised{files.rlim_max, files.rlim_max};
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
                files = raised;
        }
        if (files.rlim_cur != RLIM_INFINITY) {
            maxHeldFds_ = static_cast<int>(std::min<rlim_t>(files.rlim_cur / 2, kMaxHeldFds));
            maxTasks_ = std::clamp<size_t>(files.rlim_cur / 8, 8, maxTasks_);
        }
    }
    for (auto [dir, fd] : {std::pair<const char*, int*>{"/proc/self/fd", &procFds_},
                           {"/proc/self/fdinfo", &procFdInfo_}}) {
        *fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (*fd < 0) {
            *error = std::string(dir) + ": " + std::strerror(errno);
            return false;
        }
    }
    mountInfo_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (mountInfo_ < 0) {
        *error = std::string("/proc/self/mountinfo: ") + std::strerror(errno);
        return false;
    }
    readMountTable();
    // Events name files by their resolved paths: compare them with resolved watched paths.
    std::vector<std::string> paths;
    for (const auto& path : watched_) {
        std::string resolved;
        int at = openReachable(path, true, &resolved);
        if (at < 0 && errno == EXDEV) {
            // Its files are a user's FUSE daemon's: the host would wait on it for each of them.
            std::fprintf(stderr, "vigilex-host: not watching %s: it lies in a user's FUSE mount\n",
                         path.c_str());
            continue;
        }
        // Kept to find files of its file system by their handles (which takes no O_PATH
        // descriptor).
        int fd = at < 0 ? -1
                        : ::openat(procFds_, std::to_string(at).c_str(),
                                   O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        FileFacts file;
        if (fd < 0 || !statFile(fd, "", AT_EMPTY_PATH, &file)) {
            *error = "cannot watch " + path + ": " + std::strerror(errno);
            for (int f : {fd, at})
                if (f >= 0)
                    ::close(f);
            return false;
        }
        ::close(at);
        paths.push_back(resolved);
        mounts_.push_back({file.dev, file.mountId, fd});
    }
    watched_ = std::move(paths);
    // The event's pid is the thread's, whose system call tells what an open is for; no
    // written-file notice may be lost. The kernel's open of an event's file never waits (for a
    // user's lease to be given up): one that would fails at once, the access it was asked for is
    // refused, and a notice is dropped.
    fanFd_ = fanotify_init(
        FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_TID | FAN_UNLIMITED_QUEUE,
        O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK);
    if (fanFd_ < 0) {
        *error = std::string("fanotify_init: ") + std::strerror(errno);
        return false;
    }
    for (size_t i = 0; i < watched_.size(); ++i) {
        // By the descriptor, so that the path is not looked up once more.
        if (fanotify_mark(fanFd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kEvents, procFds_,
                          std::to_string(mounts_[i].fd).c_str()) != 0) {
            *error = "fanotify_mark " + watched_[i] + ": " + std::strerror(errno);
            ::close(fanFd_);
            fanFd_ = -1;
            return false;
        }
    }
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        *error = "pipe failed";
        return false;
    }
    ownMounts_ = mounts_.size();
    markMounts(true);
    mountWatch_ = std::thread(&FanotifyBridge::mountLoop, this);
    for (int i = 0; i < kWorkers; ++i)
        workers_.emplace_back(&FanotifyBridge::workLoop, this);
    deadline_ = std::thread(&FanotifyBridge::deadlineLoop, this);
    for (int i = 0; i < kReaders; ++i)
        readers_.emplace_back(&FanotifyBridge::readLoop, this, i);
    return true;
}

void FanotifyBridge::stop() {
    if (fanFd_ < 0 || stopping_.exchange(true))
        return;
    ::close(wakePipe_[1]);
    {
        std::lock_guard<std::mutex> lock(leadMtx_);
        leadCv_.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(queueMtx_);
        queueCv_.notify_all();
    }
    // Nothing waits for the extension any more, not even behind a scan still running.
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> lock(pendingMtx_);
        for (auto& p : pending_)
            ids.push_back(p.first);
        pendingCv_.notify_all();
    }
    for (uint64_t id : ids)
        answer(id, true);
    for (auto& t : readers_)
        t.join();
    readers_.clear();
    deadline_.join();
    mountWatch_.join();
    for (auto& t : workers_)
        t.join();
    workers_.clear();
    {
        std::lock_guard<std::mutex> lock(queueMtx_);
        for (auto& ev : queue_)
            release(ev);
        queue_.clear();
    }
    // Closing the group removes its marks and lets anything still queued in the kernel pass.
    ::close(fanFd_);
    fanFd_ = -1;
    ::close(wakePipe_[0]);
    ::close(mountInfo_);
    mountInfo_ = -1;
    for (auto& m : mounts_)
        if (m.fd >= 0)
            ::close(m.fd);
    mounts_.clear();
    ::close(procFds_);
    procFds_ = -1;
    ::close(procFdInfo_);
    procFdInfo_ = -1;
    tasks_.clear();
}

void FanotifyBridge::mountLoop() {
    // The mount table tells of every change by a priority event.
    short revents = 0;
    while (!stopping_ && waitUnlessWoken(mountInfo_, POLLPRI, wakePipe_[0], &revents)) {
        if (revents & (POLLPRI | POLLERR))
            markMounts(false);
    }
}

std::vector<FanotifyBridge::MountLine> FanotifyBridge::readMountTable() {
    std::string table;
    char buf[8192];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(mountInfo_, buf, sizeof(buf), at)) > 0; at += n)
        table.append(buf, static_cast<size_t>(n));
    std::vector<MountLine> lines;
    size_t begin = 0;
    while (begin < table.size()) {
        size_t end = table.find('\n', begin);
        if (end == std::string::npos)
            end = table.size();
        std::istringstream in(table.substr(begin, end - begin));
        begin = end + 1;
        MountLine line;
        std::string parent, devNumbers, root, escaped, word, source;
        if (!(in >> line.id >> parent >> devNumbers >> root >> escaped))
            continue;
        while (in >> word && word != "-") {
        }
        in >> line.type >> source >> line.superOptions;
        for (size_t i = 0; i < escaped.size(); ++i) {
            // Blanks, tabs, new lines and backslashes come as three octal digits.
            if (escaped[i] == '\\' && i + 3 < escaped.size()) {
                line.point += static_cast<char>(std::stoi(escaped.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                line.point += escaped[i];
            }
        }
        lines.push_back(std::move(line));
    }
    std::lock_guard<std::mutex> lock(tableMtx_);
    reachable_.clear();
    for (const auto& line : lines)
        reachable_[line.id] = !servedByUser(line.type, line.superOptions);
    return lines;
}

bool FanotifyBridge::reachable(uint64_t mountTableId) {
    for (bool reread : {false, true}) {
        if (reread)
            readMountTable();
        std::lock_guard<std::mutex> lock(tableMtx_);
        auto it = reachable_.find(mountTableId);
        if (it != reachable_.end())
            return it->second;
    }
    return false;
}

uint64_t FanotifyBridge::mountTableId(int fd) const {
    int info = ::openat(procFdInfo_, std::to_string(fd).c_str(), O_RDONLY | O_CLOEXEC);
    if (info < 0)
        return 0;
    char buf[512];
    ssize_t n = ::read(info, buf, sizeof(buf) - 1);
    ::close(info);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    const char* at = std::strstr(buf, "\nmnt_id:");
    return at ? std::strtoull(at + 8, nullptr, 10) : 0;
}

// Each name is looked up on a mount already known to be reachable, by an O_PATH open, which
// crosses onto a mount's root without asking its file system anything; the new mount is then
// checked before anything is asked of it.
int FanotifyBridge::openReachable(const std::string& path, bool follow, std::string* resolved) {
    std::vector<std::string> names;  // still to walk, the next one last
    auto push = [&names](const std::string& p) {
        std::vector<std::string> parts;
        std::istringstream in(p);
        for (std::string name; std::getline(in, name, '/');)
            if (!name.empty() && name != ".")
                parts.push_back(name);
        names.insert(names.end(), parts.rbegin(), parts.rend());
    };
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    char cwd[PATH_MAX] = "";
    if (path[0] != '/' && !::getcwd(cwd, sizeof(cwd)))
        return -1;
    push(path[0] == '/' ? path : std::string(cwd) + "/" + path);
    std::string at;  // where fd is; empty for the root
    int fd = -1, links = 0;
    auto fail = [&fd](int err) {
        if (fd >= 0)
            ::close(fd);
        errno = err;
        return -1;
    };
    auto enter = [&](int next) {
        if (next < 0)
            return fail(errno);
        if (fd >= 0)
            ::close(fd);
        fd = next;
        return reachable(mountTableId(fd)) ? 0 : fail(EXDEV);
    };
    if (enter(::open("/", O_PATH | O_CLOEXEC)) < 0)
        return -1;
    while (!names.empty()) {
        std::string name = std::move(names.back());
        names.pop_back();
        if (name == "..") {
            at.resize(at.empty() ? 0 : at.rfind('/'));
            if (enter(::openat(fd, "..", O_PATH | O_CLOEXEC)) < 0)
                return -1;
            continue;
        }
        int next = ::openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return fail(errno);
        if (!reachable(mountTableId(next))) {
            ::close(next);
            return fail(EXDEV);
        }
        struct stat st {};
        if (follow && ::fstat(next, &st) == 0 && S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = ::readlinkat(next, "", target, sizeof(target));
            ::close(next);
            if (n <= 0 || n >= static_cast<ssize_t>(sizeof(target)) || ++links > 40)
                return fail(ELOOP);
            std::string link(target, static_cast<size_t>(n));
            if (link[0] == '/') {
                at.clear();
                if (enter(::open("/", O_PATH | O_CLOEXEC)) < 0)
                    return -1;
            }
            push(link);
            continue;
        }
        ::close(fd);
        fd = next;
        at += "/" + name;
    }
    if (resolved)
        *resolved = at.empty() ? "/" : at;
    return fd;
}

void FanotifyBridge::markMounts(bool atStart) {
    std::vector<Mount> followed;
    for (const MountLine& line : readMountTable()) {
        if (kUnscannedFileSystems.count(line.type))
            continue;
        const std::string& point = line.point;
        const uint64_t id = line.id;
        if (atStart)
            mountsAtStart_.insert(id);
        bool above = !mountsAtStart_.count(id) &&
                     std::any_of(watched_.begin(), watched_.end(), [&](const std::string& w) {
                         return point == "/" || w.compare(0, point.size() + 1, point + "/") == 0;
                     });
        if (!isWatched(point) && !above)
            continue;
        // Decided from the table's line alone: nothing is asked of a user's FUSE daemon, not even
        // of its mount's root.
        if (servedByUser(line.type, line.superOptions))
            continue;
        // Marked by the very mount the line tells of, which another may cover by now.
        int fd = openReachable(point, false);
        if (fd < 0 || mountTableId(fd) != id) {
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        if (fanotify_mark(fanFd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kEvents, procFds_,
                          std::to_string(fd).c_str()) != 0) {
            std::fprintf(stderr, "vigilex-host: cannot watch the mount %s: %s\n", point.c_str(),
                         std::strerror(errno));
            ::close(fd);
            continue;
        }
        FileFacts file;
        if (statFile(fd, "", AT_EMPTY_PATH, &file))
            followed.push_back({file.dev, file.mountId, -1});
        ::close(fd);
    }
    std::unique_lock<std::shared_mutex> lock(mountsMtx_);
    mounts_.resize(ownMounts_);
    mounts_.insert(mounts_.end(), followed.begin(), followed.end());
}

bool FanotifyBridge::isWatched(const std::string& path) const {
    for (const auto& w : watched_) {
        if (w == "/")
            return true;
        if (path.compare(0, w.size(), w) == 0 && (path.size() == w.size() || path[w.size()] == '/'))
            return true;
    }
    return false;
}

void FanotifyBridge::readLoop(int self) {
    std::unique_lock<std::mutex> lock(leadMtx_);
    while (!stopping_) {
        if (leader_ < 0)
            leader_ = self;
        if (leader_ != self) {
            // One reader leads: it waits for an event and answers it itself. While it is busy
            // with the extension for longer than kTakeOver, the timing reader takes the lead,
            // so that accesses answered at once (the scan server's) never wait behind a scan.
            // Only a leader that is busy is replaced, so events are read, and their read-time
            // work done, one at a time in the kernel's order.
            if (timer_ < 0)
                timer_ = self;
            if (timer_ != self || !timerArmed_) {
                leadCv_.wait(lock);
                continue;
            }
            auto now = std::chrono::steady_clock::now();
            if (leaderBusy_ && now - busySince_ >= kTakeOver) {
                leader_ = self;
                leaderBusy_ = false;
                timer_ = -1;
                leadCv_.notify_all();  // another reader times the new leader
                continue;
            }
            if (!leaderBusy_ && now - lastBusy_ > kTimerRest)
                timerArmed_ = false;
            leadCv_.wait_for(lock, kTakeOver);
            continue;
        }
        lock.unlock();
        fanotify_event_metadata md;
        bool got = false;
        pollfd fds[2] = {{fanFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) >= 0 && !fds[1].revents) {
            ssize_t len = ::read(fanFd_, &md, sizeof(md));  // one event per read
            got = len >= static_cast<ssize_t>(FAN_EVENT_METADATA_LEN) &&
                  md.vers == FANOTIFY_METADATA_VERSION && md.fd >= 0;
        } else if (fds[1].revents) {
            lock.lock();
            break;
        }
        Event ev;
        if (!got || !take(md, &ev)) {
            lock.lock();
            continue;
        }
        lock.lock();
        if (busyReaders_ + 1 >= kReaders) {
            // The last reader free to lead keeps leading: the event goes to a worker.
            lock.unlock();
            {
                std::lock_guard<std::mutex> queue(queueMtx_);
                queue_.push_back(std::move(ev));
                queueCv_.notify_one();
            }
            lock.lock();
            continue;
        }
        ++busyReaders_;
        leaderBusy_ = true;
        busySince_ = std::chrono::steady_clock::now();
        if (!timerArmed_) {
            timerArmed_ = true;
            leadCv_.notify_all();
        }
        lock.unlock();
        handle(ev);
        lock.lock();
        --busyReaders_;
        lastBusy_ = std::chrono::steady_clock::now();
        if (leader_ == self)
            leaderBusy_ = false;
    }
    leadCv_.notify_all();
}

bool FanotifyBridge::take(const fanotify_event_metadata& md, Event* ev) {
    const bool permission = md.mask & kPermissionEvents;
    // Answered here, before any further work.
    auto pass = [&] {
        if (permission) {
            fanotify_response r{md.fd, FAN_ALLOW};
            ssize_t w = ::write(fanFd_, &r, sizeof(r));
            (void)w;
        }
        ::close(md.fd);
        return false;
    };
    FileFacts file;  // all 0 when unknown: then the file has no name here
    bool known = statFile(md.fd, "", AT_EMPTY_PATH, &file);
    // A file has no clean mark while it has a writer, through whatever path it was opened, and
    // loses it when its last writer goes (writes through a mapping tell of themselves no other
    // way): its marks are dropped whenever an event finds it open for writing, and at every
    // close for writing.
    bool writer = false;
    if (known && S_ISREG(file.mode)) {
        if (permission)
            writer = openForWriting(md.fd);
        if (writer || (md.mask & FAN_CLOSE_WRITE))
            forgetVnodeId(file);
    }
    // Of the notices, only a close after the file was written goes on.
    if (!permission && !(known && noteWrites(md.fd, file, md.mask))) {
        ::close(md.fd);
        return false;
    }
    // Events beyond the descriptor budget go ahead at once: an event that finds no free
    // descriptor would be denied by the kernel itself.
    if (heldFds_.load() >= maxHeldFds_)
        return pass();
    std::string name;
    bool watched = true;
    nameFile(md.fd, file, &name, &watched);
    if (!watched)
        return pass();
    std::string syscall;
    ProcessFacts process = processOf(md.pid, permission ? &syscall : nullptr);
    // The host's own accesses and the scan server's are never held.
    if (process.pid == hostPid_ || (trusted_ && trusted_(process.pid, process.version)))
        return pass();
    uint32_t action = 0;
    if (md.mask & FAN_OPEN_EXEC_PERM)
        action |= KAUTH_VNODE_EXECUTE;
    if (md.mask & FAN_OPEN_PERM)
        action |= openAction(syscall);
    if (permission && !action)
        return pass();  // the open of an execution already asked
    noteWriter(file, permission, action, &process);
    ++heldFds_;
    *ev = Event{0,
                md.fd,
                action,
                std::move(name),
                file.mode,
                writer ? oneOffVnodeId() : vnodeId(file),
                std::move(process)};
    if (permission) {
        std::lock_guard<std::mutex> pending(pendingMtx_);
        ev->id = nextId_++;
        pending_[ev->id] = {md.fd, std::chrono::steady_clock::now() + kAnswerDeadline};
    }
    return true;
}

// A file's first write is enough to know: its further writes are ignored (an ignore mark on
// the file) until a close for writing takes the mark off, so that writing costs no event per
// write. Writes while the mark goes are seen by the rescan, which begins after.
bool FanotifyBridge::noteWrites(int fd, const FileFacts& file, uint64_t mask) {
    FileKey key{file.dev, file.ino, 0};
    std::lock_guard<std::mutex> lock(writtenMtx_);
    if ((mask & FAN_MODIFY) && !written_.count(key)) {
        if (written_.size() >= kMaxWrittenFiles) {
            fanotify_mark(fanFd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
            written_.clear();
            lostWrites_ = true;
        }
        written_.insert(key);
        fanotify_mark(fanFd_, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORED_SURV_MODIFY,
                      FAN_MODIFY, fd, nullptr);
    }
    if (!(mask & FAN_CLOSE_WRITE))
        return false;
    if (written_.erase(key)) {
        fanotify_mark(fanFd_, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, FAN_MODIFY, fd, nullptr);
        return true;
    }
    return lostWrites_;
}

void FanotifyBridge::noteWriter(const FileFacts& file, bool permission, uint32_t action,
                                ProcessFacts* process) {
    const uid_t unknown = static_cast<uid_t>(-1);
    if (permission ? !(action & KAUTH_VNODE_WRITE_DATA) || process->uid == unknown
                   : process->uid != unknown)
        return;
    FileKey key{file.dev, file.ino, 0};
    std::lock_guard<std::mutex> lock(writtenMtx_);
    if (permission) {
        if (writers_.size() >= kMaxWrittenFiles)
            writers_.clear();
        writers_[key] = process->uid;
        return;
    }
    auto it = writers_.find(key);
    if (it != writers_.end())
        process->uid = it->second;
}

// A file is named by its path in this host's namespace. One without such a path (deleted, or
// not reachable here) or whose path does not fit the extension's buffer is named by the host's
// descriptor of the event under /proc, by which the scan server reaches the very same file.
void FanotifyBridge::nameFile(int fd, const FileFacts& file, std::string* name, bool* watched) {
    std::shared_lock<std::shared_mutex> mounts(mountsMtx_);
    bool here = std::any_of(mounts_.begin(), mounts_.end(),
                            [&](const Mount& m) { return m.id == file.mountId; });
    std::string path = here ? fdPath(fd) : pathHere(fd, file);
    bool deleted = endsDeleted(path);
    if (deleted)
        path.resize(path.size() - kDeleted.size());
    // A file the host cannot name may lie in a watched path.
    *watched = path.empty() || isWatched(path);
    if (!path.empty() && !deleted && path.size() < kMaxPathLen)
        *name = std::move(path);
    else
        *name = fdNames_ + std::to_string(fd);
}

// What the link of one of the host's descriptors under /proc says; empty when it says nothing
// (a path longer than the kernel names).
std::string FanotifyBridge::fdPath(int fd) const {
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(procFds_, std::to_string(fd).c_str(), buf, sizeof(buf));
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof(buf)))
        return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

// The path in this host's namespace of a file reached through another mount (one of another
// namespace, where paths are the other namespace's): found by its handle through the watched
// path's own mount of that file system, and checked to name the very same file.
std::string FanotifyBridge::pathHere(int fd, const FileFacts& file) {
    auto mount = std::find_if(mounts_.begin(), mounts_.end(),
                              [&](const Mount& m) { return m.dev == file.dev && m.fd >= 0; });
    if (mount == mounts_.end())
        return std::string();
    alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ];
    auto* handle = reinterpret_cast<file_handle*>(storage);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    if (::name_to_handle_at(fd, "", handle, &mountId, AT_EMPTY_PATH) != 0)
        return std::string();
    int found = ::open_by_handle_at(mount->fd, handle, O_PATH | O_CLOEXEC);
    if (found < 0)
        return std::string();
    std::string path = fdPath(found);
    ::close(found);
    // Looked up so that a user's FUSE mount over a folder on the way is never asked.
    FileFacts named;
    int at = openReachable(path, false);
    bool same = at >= 0 && statFile(at, "", AT_EMPTY_PATH, &named) && named.dev == file.dev &&
                named.ino == file.ino;
    if (at >= 0)
        ::close(at);
    if (!same) {
        // Kept only when it says the file is deleted: then it tells where the file was.
        if (!endsDeleted(path))
            path.clear();
    }
    return path;
}

void FanotifyBridge::release(const Event& ev) {
    if (ev.id)
        answer(ev.id, true);
    ::close(ev.fd);
    --heldFds_;
}

void FanotifyBridge::workLoop() {
    for (;;) {
        Event ev;
        {
            std::unique_lock<std::mutex> lock(queueMtx_);
            queueCv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            ev = std::move(queue_.front());
            queue_.pop_front();
        }
        if (stopping_) {
            release(ev);
            continue;
        }
        handle(ev);
    }
}

void FanotifyBridge::deadlineLoop() {
    std::unique_lock<std::mutex> lock(pendingMtx_);
    while (!stopping_) {
        auto now = std::chrono::steady_clock::now();
        auto next = now + kDeadlineCheck;
        std::vector<uint64_t> late;
        for (auto& p : pending_) {
            if (p.second.deadline <= now)
                late.push_back(p.first);
            else if (p.second.deadline < next)
                next = p.second.deadline;
        }
        if (!late.empty()) {
            lock.unlock();
            for (uint64_t id : late)
                answer(id, true);
            lock.lock();
            continue;
        }
        pendingCv_.wait_until(lock, next);
    }
}

// The event's descriptor stays with the event until its handling ends, also when the deadline
// answered it first: the scan server opens the file by it.
void FanotifyBridge::answer(uint64_t id, bool allow) {
    std::lock_guard<std::mutex> lock(pendingMtx_);
    auto it = pending_.find(id);
    if (it == pending_.end())
        return;
    fanotify_response r{it->second.fd, static_cast<__u32>(allow ? FAN_ALLOW : FAN_DENY)};
    ssize_t w = ::write(fanFd_, &r, sizeof(r));
    (void)w;
    pending_.erase(it);
}

uint32_t FanotifyBridge::newVnodeId() {
    uint32_t vid = nextVid_++;
    if (nextVid_ == 0)
        nextVid_ = 1;
    return vid;
}

uint32_t FanotifyBridge::vnodeId(const FileFacts& file) {
    FileKey key{file.dev, file.ino, 0};
    std::lock_guard<std::mutex> lock(vidMtx_);
    auto it = vids_.find(key);
    if (it != vids_.end()) {
        if (it->second.ctimeNs == file.ctimeNs)
            return it->second.vid;
        it->second = {file.ctimeNs, newVnodeId()};
        return it->second.vid;
    }
    if (vidOrder_.size() >= kMaxVnodeIds) {
        vids_.erase(vidOrder_.front());
        vidOrder_.pop_front();
    }
    uint32_t vid = newVnodeId();
    vids_[key] = {file.ctimeNs, vid};
    vidOrder_.push_back(key);
    return vid;
}

uint32_t FanotifyBridge::oneOffVnodeId() {
    std::lock_guard<std::mutex> lock(vidMtx_);
    return newVnodeId();
}

void FanotifyBridge::forgetVnodeId(const FileFacts& file) {
    std::lock_guard<std::mutex> lock(vidMtx_);
    vids_.erase(FileKey{file.dev, file.ino, 0});
}

FanotifyBridge::ProcessFacts FanotifyBridge::processOf(pid_t tid, std::string* syscall) {
    std::shared_ptr<const Task> known;
    {
        std::lock_guard<std::mutex> lock(taskMtx_);
        auto it = tasks_.find(tid);
        if (it != tasks_.end())
            known = it->second;
    }
    auto now = std::chrono::steady_clock::now();
    // Reading the system call also tells that the thread is still the one the facts are of.
    if (known && now - known->read < kProcessFactsLifetime &&
        readSyscall(known->syscallFd, syscall))
        return known->process;
    auto task = std::make_shared<Task>();
    task->read = now;
    ProcessFacts& facts = task->process;
    facts.pid = tid;
    const std::string dir = "/proc/" + std::to_string(tid) + "/";
    task->syscallFd = ::open((dir + "syscall").c_str(), O_RDONLY | O_CLOEXEC);
    if (FILE* status = std::fopen((dir + "status").c_str(), "re")) {
        char line[256];
        while (std::fgets(line, sizeof(line), status)) {
            if (std::strncmp(line, "Tgid:", 5) == 0)
                facts.pid = std::atoi(line + 5);
            else if (std::strncmp(line, "PPid:", 5) == 0)
                facts.ppid = std::atoi(line + 5);
            else if (std::strncmp(line, "Uid:", 4) == 0)
                facts.uid = static_cast<uid_t>(std::strtoul(line + 4, nullptr, 10));
        }
        std::fclose(status);
    }
    facts.version = xnu::hostProcessVersion(facts.pid);
    // The name of the process, not of one of its threads.
    if (FILE* comm = std::fopen(("/proc/" + std::to_string(facts.pid) + "/comm").c_str(), "re")) {
        char line[64];
        if (std::fgets(line, sizeof(line), comm))
            facts.name.assign(line, std::strcspn(line, "\n"));
        std::fclose(comm);
    }
    // A thread already gone is known by its id alone and not kept.
    if (task->syscallFd < 0 || !readSyscall(task->syscallFd, syscall))
        return facts;
    std::lock_guard<std::mutex> lock(taskMtx_);
    if (tasks_.size() >= maxTasks_)
        tasks_.clear();
    tasks_[tid] = task;
    return facts;
}

void FanotifyBridge::handle(const Event& ev) {
    // The scan server is asked about the very file of the event, by the host's descriptor of it;
    // its path only names it to the filters and in reports.
    const std::string fileId = fdNames_ + std::to_string(ev.fd);
    vnode_t vp = xnu::makeVnode(ev.path.c_str(), typeOf(ev.mode), ev.vid, fileId.c_str());
    proc_t proc = xnu::makeProcess(ev.process.pid, ev.process.ppid, ev.process.name.c_str(),
                                   ev.process.uid, ev.process.version);
    if (ev.id) {
        int result = xnu::deliverVnodeAuthorization(proc, ev.action, vp);
        answer(ev.id, result != KAUTH_RESULT_DENY);
    } else {
        xnu::deliverFileOpClose(proc, vp, ev.path.c_str(), KAUTH_FILEOP_CLOSE_MODIFIED);
    }
    ::close(ev.fd);
    --heldFds_;
    xnu::releaseProcess(proc);
    xnu::releaseVnode(vp);
}

}  // namespace vigilex
