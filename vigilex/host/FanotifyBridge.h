// Turns fanotify events on the watched paths into the extension's kauth callbacks, where macOS
// asks them: an open becomes a vnode-scope authorisation for what it opens the file for, an
// open for execution one to execute it, and a close after the file was written the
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
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct fanotify_event_metadata;

namespace vigilex {

class FanotifyBridge {
public:
    // Processes whose accesses are answered at once, without asking the extension: a pid and
    // its version (xnu::hostProcessVersion).
    using TrustedPid = std::function<bool(pid_t, int)>;

    FanotifyBridge(std::vector<std::string> watchedPaths, TrustedPid trusted);
    ~FanotifyBridge();

    // Marks the file systems of the watched paths as a whole (every mount of them, in every
    // namespace) and starts answering; false with a reason.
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
    // What /proc says of the process that accessed a file.
    struct ProcessFacts {
        pid_t pid = 0;
        int ppid = 0;
        uid_t uid = static_cast<uid_t>(-1);
        std::string name;
        int version = 0;  // tells the process from a later one given its pid
    };
    // A thread that accessed a file.
    struct Task {
        Task() = default;
        Task(const Task&) = delete;
        Task& operator=(const Task&) = delete;
        ~Task();
        // Its /proc/TID/syscall, kept open: once the thread is gone, reading it fails.
        int syscallFd = -1;
        ProcessFacts process;
        std::chrono::steady_clock::time_point read;  // when process was read
    };
    // What statx says of the file of an event.
    struct FileFacts {
        uint64_t dev = 0, ino = 0, mountId = 0;
        int64_t ctimeNs = 0;
        mode_t mode = 0;
    };
    struct Event {
        uint64_t id;       // of a permission event; 0 for a close after writing
        int fd;            // held until the event's handling ends: the scan server opens it
        uint32_t action;   // what a permission event asks (kauth vnode actions)
        std::string path;  // the file's path as the extension gets it
        // Taken while the event is fresh, in the kernel's order.
        mode_t mode;
        uint32_t vid;
        ProcessFacts process;
    };

    static bool statFile(int dirFd, const char* path, int flags, FileFacts* file);
    void readLoop(int self);
    void workLoop();
    void deadlineLoop();
    // The work done on an event as it is read, in the order the kernel queued it: true when
    // ev is to go to the extension, false when the event was dealt with here.
    bool take(const fanotify_event_metadata& md, Event* ev);
    void handle(const Event& ev);
    void release(const Event& ev);
    // Answers a permission event once; later answers of the same event are dropped.
    void answer(uint64_t id, bool allow);
    bool isWatched(const std::string& path) const;
    bool noteWrites(int fd, const FileFacts& file, uint64_t mask);
    // The user who opened the file for writing last: noted at such an open, and given to the
    // close for writing of a process that has already ended.
    void noteWriter(const FileFacts& file, bool permission, uint32_t action, ProcessFacts* process);
    void nameFile(int fd, const FileFacts& file, std::string* name, bool* watched);
    std::string fdPath(int fd) const;
    std::string pathHere(int fd, const FileFacts& file);
    // Follows the mount table: a file system mounted at or under a watched path is marked, and
    // so is one mounted later above one (over it, or over a folder holding it), whose files
    // then have the watched paths.
    void mountLoop();
    void markMounts(bool atStart);
    // One line of the mount table.
    struct MountLine {
        uint64_t id = 0;
        std::string point, type, superOptions;
    };
    // Reads the mount table, and notes which mounts the host may reach into: none of a FUSE
    // file system a user serves, whose daemon may never answer.
    std::vector<MountLine> readMountTable();
    // Opens path (O_PATH) one name at a time, each looked up on a mount the host may reach into,
    // following symbolic links when told to (else a link on the way fails); -1 on failure,
    // EACCES when the way leads into a mount the host may not reach. resolved gets the path.
    int openReachable(const std::string& path, bool follow, std::string* resolved = nullptr);
    // Whether the host may reach into the mount (by the mount table's id); a mount the table did
    // not show is looked up afresh.
    bool reachable(uint64_t mountTableId);
    uint64_t mountTableId(int fd) const;  // the mount table's id of a descriptor's mount
    ProcessFacts processOf(pid_t tid, std::string* syscall);
    // The file's id while it keeps its change time and its clean marks.
    uint32_t vnodeId(const FileFacts& file);
    // An id no other event gets: nothing marked clean under it is ever looked up again.
    uint32_t oneOffVnodeId();
    // Drops the file's clean marks: its next event gets a new id.
    void forgetVnodeId(const FileFacts& file);
    uint32_t newVnodeId();  // with vidMtx_ held

    // Event descriptors held at most (set from the descriptor limit at start).
    static constexpr int kMaxHeldFds = 1 << 20;
    std::vector<std::string> watched_;
    TrustedPid trusted_;
    pid_t hostPid_ = 0;
    std::string fdNames_;  // "/proc/HOSTPID/fd/": the host's descriptors by name
    std::atomic<int> heldFds_{0};
    int maxHeldFds_ = kMaxHeldFds;
    size_t maxTasks_ = 1024;
    int fanFd_ = -1;
    int procFds_ = -1;  // /proc/self/fd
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

    // The watched paths' mounts here: their ids, and a descriptor on each to find files by.
    struct Mount {
        uint64_t dev, id;
        int fd;
    };
    std::vector<Mount> mounts_;  // the watched paths' own first, then those followed (fd -1)
    size_t ownMounts_ = 0;
    mutable std::shared_mutex mountsMtx_;
    std::set<uint64_t> mountsAtStart_;  // mount ids as the mount table gives them
    int mountInfo_ = -1;                // /proc/self/mountinfo
    int procFdInfo_ = -1;               // /proc/self/fdinfo
    std::mutex tableMtx_;
    std::unordered_map<uint64_t, bool> reachable_;  // by the mount table's ids, under tableMtx_
    std::thread mountWatch_;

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

    // A file (change time 0), or one version of it.
    struct FileKey {
        uint64_t dev, ino;
        int64_t ctimeNs;
        bool operator==(const FileKey& o) const {
            return dev == o.dev && ino == o.ino && ctimeNs == o.ctimeNs;
        }
    };
    struct FileKeyHash {
        size_t operator()(const FileKey& k) const {
            return std::hash<uint64_t>()(k.ino * 1000003u ^ k.dev) ^
                   std::hash<int64_t>()(k.ctimeNs);
        }
    };
    // Stable vnode ids: one per file (device, inode), kept while it keeps its change time.
    struct VnodeId {
        int64_t ctimeNs;
        uint32_t vid;
    };
    std::mutex vidMtx_;
    std::unordered_map<FileKey, VnodeId, FileKeyHash> vids_;
    std::deque<FileKey> vidOrder_;
    uint32_t nextVid_ = 1;

    // Files written since their last close for writing.
    std::mutex writtenMtx_;
    std::unordered_set<FileKey, FileKeyHash> written_;
    bool lostWrites_ = false;  // once too many were held: every close for writing counts
    std::unordered_map<FileKey, uid_t, FileKeyHash> writers_;  // under writtenMtx_

    // Threads that accessed watched files lately.
    std::mutex taskMtx_;
    std::unordered_map<pid_t, std::shared_ptr<const Task>> tasks_;
};

}  // namespace vigilex
