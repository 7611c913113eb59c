#include "FanotifyBridge.h"

#include <sys/kauth.h>
#include <sys/vnode.h>
#include <xnu/Kauth.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vigilex {

namespace {

constexpr uint64_t kPermissionEvents = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM | FAN_ACCESS_PERM;
constexpr uint64_t kEvents = kPermissionEvents | FAN_CLOSE_WRITE;
// Clean-file ids the host remembers; an older file version simply gets a new id.
constexpr size_t kMaxVnodeIds = 65536;

std::string fdPath(int fd) {
    char link[64], buf[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, buf, sizeof(buf) - 1);
    if (n <= 0)
        return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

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

// How long facts about a process are reused.
constexpr auto kProcessFactsLifetime = std::chrono::seconds(1);
// A reader busy with the extension this long hands the lead on.
constexpr auto kTakeOver = std::chrono::milliseconds(5);
// After this long without work the timing reader stops timing.
constexpr auto kTimerRest = std::chrono::seconds(1);
// How often the deadline of waiting accesses is checked.
constexpr auto kDeadlineCheck = std::chrono::milliseconds(250);

}  // namespace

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
    // Every event held costs a descriptor: take all the limit allows, and hold events with
    // at most half of it, leaving the rest to scan connections, sessions and the host itself.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        if (files.rlim_cur < files.rlim_max) {
            rlimit raised{files.rlim_max, files.rlim_max};
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
                files = raised;
        }
        if (files.rlim_cur != RLIM_INFINITY)
            maxHeldFds_ = static_cast<int>(std::min<rlim_t>(files.rlim_cur / 2, kMaxHeldFds));
    }
    // Events name files by their resolved paths: compare them with resolved watched paths.
    for (auto& path : watched_) {
        char resolved[PATH_MAX];
        if (!::realpath(path.c_str(), resolved)) {
            *error = "cannot watch " + path + ": " + std::strerror(errno);
            return false;
        }
        path = resolved;
    }
    fanFd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                           O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fanFd_ < 0) {
        *error = std::string("fanotify_init: ") + std::strerror(errno);
        return false;
    }
    for (const auto& path : watched_) {
        if (fanotify_mark(fanFd_, FAN_MARK_ADD | FAN_MARK_MOUNT, kEvents, AT_FDCWD, path.c_str()) !=
            0) {
            *error = "fanotify_mark " + path + ": " + std::strerror(errno);
            ::close(fanFd_);
            fanFd_ = -1;
            return false;
        }
    }
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        *error = "pipe failed";
        return false;
    }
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
    const pid_t hostPid = ::getpid();
    std::unique_lock<std::mutex> lock(leadMtx_);
    while (!stopping_) {
        if (leader_ < 0)
            leader_ = self;
        if (leader_ != self) {
            // One reader leads: it waits for an event and answers it itself. While it is busy
            // with the extension for longer than kTakeOver, the timing reader takes the lead,
            // so that accesses answered at once (the scan server's) never wait behind a scan.
            if (timer_ < 0)
                timer_ = self;
            if (timer_ != self || !timerArmed_) {
                leadCv_.wait(lock);
                continue;
            }
            auto now = std::chrono::steady_clock::now();
            if (leaderBusy_ && now - busySince_ >= kTakeOver) {
                leader_ = self;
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
        if (!got) {
            lock.lock();
            continue;
        }
        bool permission = md.mask & kPermissionEvents;
        std::string path = fdPath(md.fd);
        // The host's own accesses, the scan server's and those outside the watched paths are
        // never held: answered here, before any work.
        // Events beyond the descriptor budget go ahead at once: an event that finds no free
        // descriptor would be denied by the kernel itself.
        bool overloaded = heldFds_.load() >= maxHeldFds_;
        if (overloaded || md.pid == hostPid || (trusted_ && trusted_(md.pid)) || !isWatched(path)) {
            if (permission) {
                fanotify_response r{md.fd, FAN_ALLOW};
                ssize_t w = ::write(fanFd_, &r, sizeof(r));
                (void)w;
            }
            ::close(md.fd);
            lock.lock();
            continue;
        }
        ++heldFds_;
        struct stat st {};
        if (::fstat(md.fd, &st) != 0)
            st.st_mode = 0;
        int64_t ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
        Event ev{0,
                 md.fd,
                 md.pid,
                 md.mask,
                 std::move(path),
                 st.st_mode,
                 vnodeId(st.st_dev, st.st_ino, ctimeNs)};
        if (permission) {
            std::lock_guard<std::mutex> pending(pendingMtx_);
            ev.id = nextId_++;
            pending_[ev.id] = {md.fd, std::chrono::steady_clock::now() + kAnswerDeadline};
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

void FanotifyBridge::release(const Event& ev) {
    if (ev.mask & kPermissionEvents) {
        answer(ev.id, true);
    } else {
        ::close(ev.fd);
        --heldFds_;
    }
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

void FanotifyBridge::answer(uint64_t id, bool allow) {
    std::lock_guard<std::mutex> lock(pendingMtx_);
    auto it = pending_.find(id);
    if (it == pending_.end())
        return;
    fanotify_response r{it->second.fd, static_cast<__u32>(allow ? FAN_ALLOW : FAN_DENY)};
    ssize_t w = ::write(fanFd_, &r, sizeof(r));
    (void)w;
    ::close(it->second.fd);
    --heldFds_;
    pending_.erase(it);
}

uint32_t FanotifyBridge::vnodeId(dev_t dev, ino_t ino, int64_t ctimeNs) {
    FileVersion key{static_cast<uint64_t>(dev), static_cast<uint64_t>(ino), ctimeNs};
    std::lock_guard<std::mutex> lock(vidMtx_);
    auto it = vids_.find(key);
    if (it != vids_.end())
        return it->second;
    if (vidOrder_.size() >= kMaxVnodeIds) {
        vids_.erase(vidOrder_.front());
        vidOrder_.pop_front();
    }
    uint32_t vid = nextVid_++;
    if (nextVid_ == 0)
        nextVid_ = 1;
    vids_[key] = vid;
    vidOrder_.push_back(key);
    return vid;
}

FanotifyBridge::ProcessFacts FanotifyBridge::processFacts(pid_t pid) {
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(procMtx_);
        auto it = procs_.find(pid);
        if (it != procs_.end() && now - it->second.read < kProcessFactsLifetime)
            return it->second;
    }
    ProcessFacts facts;
    facts.read = now;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Name:", 0) == 0) {
            size_t start = line.find_first_not_of(" \t", 5);
            facts.name = start == std::string::npos ? "" : line.substr(start);
        } else if (line.rfind("PPid:", 0) == 0) {
            facts.ppid = std::atoi(line.c_str() + 5);
        } else if (line.rfind("Uid:", 0) == 0) {
            facts.uid = static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
        }
    }
    std::lock_guard<std::mutex> lock(procMtx_);
    if (procs_.size() > 4096)
        procs_.clear();
    procs_[pid] = facts;
    return facts;
}

void FanotifyBridge::handle(const Event& ev) {
    bool permission = ev.mask & kPermissionEvents;
    vnode_t vp = xnu::makeVnode(ev.path.c_str(), typeOf(ev.mode), ev.vid);
    ProcessFacts facts = processFacts(ev.pid);
    proc_t proc = xnu::makeProcess(ev.pid, facts.ppid, facts.name.c_str(), facts.uid);

    if (permission) {
        kauth_action_t action = 0;
        if (ev.mask & (FAN_OPEN_PERM | FAN_ACCESS_PERM))
            action |= KAUTH_VNODE_READ_DATA;
        if (ev.mask & FAN_OPEN_EXEC_PERM)
            action |= KAUTH_VNODE_EXECUTE;
        int result = xnu::deliverVnodeAuthorization(proc, action, vp);
        answer(ev.id, result != KAUTH_RESULT_DENY);
    }
    if (ev.mask & FAN_CLOSE_WRITE) {
        xnu::deliverFileOpClose(proc, vp, ev.path.c_str(), KAUTH_FILEOP_CLOSE_MODIFIED);
        if (!permission) {
            ::close(ev.fd);
            --heldFds_;
        }
    }
    xnu::releaseProcess(proc);
    xnu::releaseVnode(vp);
}

}  // namespace vigilex
