// Turns fanotify events on the watched paths into the extension's kauth callbacks: opens,
// opens for execution and reads become vnode-scope authorisations, a close after writing the
// file-operation close. A refusal becomes FAN_DENY; everything else is allowed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vigilex {

class FanotifyBridge {
public:
    // Processes whose accesses are answered at once, without asking the extension.
    using TrustedPid = std::function<bool(pid_t)>;

    FanotifyBridge(std::vector<std::string> watchedPaths, TrustedPid trusted);
    ~FanotifyBridge();

    // Marks the mounts of the watched paths and starts answering; false with a reason.
    bool start(std::string* error);
    // Allows whatever is still waiting, removes every mark and stops.
    void stop();

    // An access waits at most this long for the extension; then it is allowed. The extension's
    // own time-outs end a scan well before; this bounds a wait that nothing else ends.
    static constexpr std::chrono::seconds kAnswerDeadline{8};
    // Threads that read events and ask the extension themselves, one leading at a time; one
    // of them always stays free to lead, so accesses answered at once are never held up.
    static constexpr int kReaders = 8;
    // Threads that take the events a last free reader hands on; more wait in line.
    static constexpr int kWorkers = 32;

private:
    struct Event {
        uint64_t id;
        int fd;
        pid_t pid;
        uint64_t mask;
        std::string path;
        // Taken while the event is fresh: once the deadline answered it, its fd is gone.
        mode_t mode;
        uint32_t vid;
    };

    void readLoop(int self);
    void workLoop();
    void deadlineLoop();
    void handle(const Event& ev);
    void release(const Event& ev);
    struct ProcessFacts {
        int ppid = 0;
        uid_t uid = static_cast<uid_t>(-1);
        std::string name;
        std::chrono::steady_clock::time_point read;
    };
    ProcessFacts processFacts(pid_t pid);
    // Answers a permission event once; later answers of the same event are dropped.
    void answer(uint64_t id, bool allow);
    bool isWatched(const std::string& path) const;
    uint32_t vnodeId(dev_t dev, ino_t ino, int64_t ctimeNs);

    // Event descriptors held at most (set from the descriptor limit at start).
    static constexpr int kMaxHeldFds = 1 << 20;
    std::vector<std::string> watched_;
    TrustedPid trusted_;
    std::atomic<int> heldFds_{0};
    int maxHeldFds_ = kMaxHeldFds;
    int fanFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread deadline_;
    std::vector<std::thread> readers_, workers_;
    // Who leads the reading, and whether the leader is busy with the extension.
    std::mutex leadMtx_;
    std::condition_variable leadCv_;
    int leader_ = -1, timer_ = -1, busyReaders_ = 0;
    bool leaderBusy_ = false, timerArmed_ = false;
    std::chrono::steady_clock::time_point busySince_, lastBusy_;

    std::mutex queueMtx_;
    std::condition_variable queueCv_;
    std::deque<Event> queue_;

    std::mutex pendingMtx_;
    std::condition_variable pendingCv_;
    struct Pending {
        int fd;
        std::chrono::steady_clock::time_point deadline;
    };
    std::map<uint64_t, Pending> pending_;
    uint64_t nextId_ = 1;

    // Stable vnode ids: one per file version (device, inode, change time).
    std::mutex vidMtx_;
    struct FileVersion {
        uint64_t dev, ino;
        int64_t ctimeNs;
        bool operator==(const FileVersion& o) const {
            return dev == o.dev && ino == o.ino && ctimeNs == o.ctimeNs;
        }
    };
    struct FileVersionHash {
        size_t operator()(const FileVersion& v) const {
            return std::hash<uint64_t>()(v.ino * 1000003u ^ v.dev) ^
                   std::hash<int64_t>()(v.ctimeNs);
        }
    };
    std::unordered_map<FileVersion, uint32_t, FileVersionHash> vids_;
    std::deque<FileVersion> vidOrder_;
    uint32_t nextVid_ = 1;

    // What /proc says of recent accessing processes, kept briefly.
    std::mutex procMtx_;
    std::unordered_map<pid_t, ProcessFacts> procs_;
};

}  // namespace vigilex
