#include "HostServices.h"

#include "HostProtocol.h"

#include <FSWKernelCommon.h>
#include <xnu/IOKitControl.h>
#include <xnu/Kauth.h>
#include <xnu/KernControlClient.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vigilex {

namespace {
int listenUnix(const std::string& path, std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        *error = "socket path too long: " + path;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 64) != 0) {
        *error = "cannot listen on " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Longest wait of one receive request; clients ask again.
constexpr int kMaxRecvWaitMs = 1000;

// Sessions of other users held at once. The extension refuses them anyway; without a bound
// they would use up the host's descriptors, and the fanotify events that find none are denied.
constexpr int kMaxUnprivilegedSessions = 16;

uint64_t processKey(pid_t pid, int version) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) |
           static_cast<uint32_t>(version);
}

std::string reply(int32_t result, const std::string& data = std::string()) {
    std::string r(reinterpret_cast<const char*>(&result), 4);
    return r + data;
}
}  // namespace

HostServices::HostServices(IOService* driver, std::string kctlPath, std::string ucPath)
    : driver_(driver), kctlPath_(std::move(kctlPath)), ucPath_(std::move(ucPath)) {}

HostServices::~HostServices() {
    stop();
}

bool HostServices::start(std::string* error) {
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        *error = "pipe failed";
        return false;
    }
    kctlFd_ = listenUnix(kctlPath_, error);
    if (kctlFd_ < 0)
        return false;
    ucFd_ = listenUnix(ucPath_, error);
    if (ucFd_ < 0)
        return false;
    acceptors_.emplace_back(&HostServices::acceptLoop, this, kctlFd_, true);
    acceptors_.emplace_back(&HostServices::acceptLoop, this, ucFd_, false);
    return true;
}

void HostServices::stop() {
    if (stopping_.exchange(true))
        return;
    if (wakePipe_[1] >= 0)
        ::close(wakePipe_[1]);
    for (auto& t : acceptors_)
        t.join();
    acceptors_.clear();
    std::map<uint64_t, std::thread> sessions;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        for (int fd : sessionFds_)
            ::shutdown(fd, SHUT_RDWR);
        sessions.swap(sessions_);
        finished_.clear();
    }
    for (auto& s : sessions)
        s.second.join();
    for (int* fd : {&kctlFd_, &ucFd_, &wakePipe_[0]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    ::unlink(kctlPath_.c_str());
    ::unlink(ucPath_.c_str());
}

void HostServices::acceptLoop(int listenFd, bool kernelControl) {
    short revents = 0;
    while (!stopping_ && waitUnlessWoken(listenFd, POLLIN, wakePipe_[0], &revents)) {
        if (!(revents & POLLIN))
            continue;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            ::close(fd);
            continue;
        }
        std::lock_guard<std::mutex> lock(mtx_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        if (cred.uid != 0 && unprivilegedSessions_ >= kMaxUnprivilegedSessions) {
            ::close(fd);
            continue;
        }
        if (cred.uid != 0)
            ++unprivilegedSessions_;
        // Sessions that ended are joined here, so that a long run keeps no dead threads.
        for (uint64_t id : finished_) {
            sessions_[id].join();
            sessions_.erase(id);
        }
        finished_.clear();
        sessionFds_.insert(fd);
        uint64_t id = nextSession_++;
        if (kernelControl)
            sessions_[id] =
                std::thread(&HostServices::kctlSession, this, id, fd, cred.pid, cred.uid);
        else
            sessions_[id] =
                std::thread(&HostServices::userClientSession, this, id, fd, cred.pid, cred.uid);
    }
}

void HostServices::kctlSession(uint64_t id, int fd, pid_t pid, uid_t uid) {
    xnu::KctlClient* client = nullptr;
    std::string request;
    while (readFrame(fd, &request)) {
        size_t pos = 0;
        uint32_t op = 0;
        if (!takeU32(request, &pos, &op))
            break;
        std::string answer;
        if (!client) {
            if (op != static_cast<uint32_t>(KctlOp::Connect)) {
                answer = reply(ENOTCONN);
            } else {
                std::string name = request.substr(pos);
                answer = reply(
                    xnu::kctlConnect(name.c_str(), xnu::KctlSocketType::Stream, pid, uid, &client));
            }
            if (!writeFrame(fd, answer) || !client)
                break;
            continue;
        }
        uint32_t opt = 0, size = 0, timeout = 0;
        switch (static_cast<KctlOp>(op)) {
            case KctlOp::SetOpt:
                if (!takeU32(request, &pos, &opt)) {
                    answer = reply(EINVAL);
                    break;
                }
                answer = reply(xnu::kctlSetOpt(client, static_cast<int>(opt), request.data() + pos,
                                               request.size() - pos));
                break;
            case KctlOp::GetOpt: {
                if (!takeU32(request, &pos, &opt) || !takeU32(request, &pos, &size)) {
                    answer = reply(EINVAL);
                    break;
                }
                std::string value(std::min<uint32_t>(size, kMaxFrame - 8), '\0');
                size_t len = value.size();
                int err = xnu::kctlGetOpt(client, static_cast<int>(opt), value.data(), &len);
                value.resize(err ? 0 : len);
                answer = reply(err, value);
                break;
            }
            case KctlOp::Recv: {
                if (!takeU32(request, &pos, &size) || !takeU32(request, &pos, &timeout)) {
                    answer = reply(EINVAL);
                    break;
                }
                std::string data(std::min<uint32_t>(size, kMaxFrame - 8), '\0');
                // A session never waits longer than this, so that stop ends it promptly.
                int wait = std::min(static_cast<int>(timeout), kMaxRecvWaitMs);
                if (wait < 0)
                    wait = kMaxRecvWaitMs;
                long n = xnu::kctlRecv(client, data.data(), data.size(), wait);
                data.resize(n > 0 ? static_cast<size_t>(n) : 0);
                answer = reply(n < 0 ? EAGAIN : 0, data);
                break;
            }
            case KctlOp::Send:
                answer = reply(xnu::kctlSend(client, request.data() + pos, request.size() - pos));
                break;
            default:
                answer = reply(EINVAL);
        }
        if (!writeFrame(fd, answer))
            break;
    }
    if (client)
        xnu::kctlDisconnect(client);
    std::lock_guard<std::mutex> lock(mtx_);
    if (uid != 0)
        --unprivilegedSessions_;
    sessionFds_.erase(fd);
    ::close(fd);
    if (!stopping_)
        finished_.push_back(id);
}

void HostServices::userClientSession(uint64_t id, int fd, pid_t pid, uid_t uid) {
    xnu::UserClientConnection* connection = nullptr;
    std::string request;
    bool closed = false;
    while (!closed && readFrame(fd, &request)) {
        size_t pos = 0;
        uint32_t op = 0;
        if (!takeU32(request, &pos, &op))
            break;
        std::string answer;
        if (op == static_cast<uint32_t>(UcOp::Open)) {
            uint32_t type = 0;
            takeU32(request, &pos, &type);
            if (connection) {
                answer = reply(kIOReturnExclusiveAccess);
            } else {
                task_t task = xnu::taskCreate(pid, uid);
                IOReturn result = xnu::serviceOpen(driver_, task, type, &connection);
                xnu::taskRelease(task);
                answer = reply(result);
            }
        } else if (op == static_cast<uint32_t>(UcOp::Close)) {
            if (connection) {
                std::lock_guard<std::mutex> lock(regMtx_);
                answer = reply(xnu::serviceClose(connection));
                dropRegistration(id);
            } else {
                answer = reply(kIOReturnNotOpen);
            }
            connection = nullptr;
            closed = true;
        } else if (op == static_cast<uint32_t>(UcOp::Call) && connection) {
            uint32_t selector = 0, count = 0, structSize = 0, outCount = 0, outStructSize = 0;
            std::vector<uint64_t> scalars;
            std::string structIn;
            bool ok =
                takeU32(request, &pos, &selector) && takeU32(request, &pos, &count) && count <= 16;
            for (uint32_t i = 0; ok && i < count; ++i) {
                uint64_t v = 0;
                ok = takeU64(request, &pos, &v);
                scalars.push_back(v);
            }
            ok = ok && takeU32(request, &pos, &structSize) &&
                 takeBytes(request, &pos, structSize, &structIn) &&
                 takeU32(request, &pos, &outCount) && takeU32(request, &pos, &outStructSize) &&
                 outCount <= 16 && outStructSize <= kMaxFrame / 2;
            if (!ok) {
                answer = reply(kIOReturnBadArgument);
            } else {
                std::vector<uint64_t> out(outCount);
                std::string outStruct(outStructSize, '\0');
                size_t outStructLen = outStruct.size();
                FSWProcessRequest req{};
                bool registration =
                    selector == kFSWProcessReq && structIn.size() == sizeof(FSWProcessRequest);
                if (registration) {
                    std::memcpy(&req, structIn.data(), sizeof(req));
                    registration = req.type == kFSWRequestScanServer;
                }
                std::unique_lock<std::mutex> lock(regMtx_, std::defer_lock);
                if (registration)
                    lock.lock();
                IOReturn result = xnu::connectCallMethod(
                    connection, selector, scalars.data(), count,
                    structIn.empty() ? nullptr : structIn.data(), structIn.size(), out.data(),
                    &outCount, outStruct.empty() ? nullptr : outStruct.data(), &outStructLen);
                // The scan server the driver has now; its accesses are never held.
                if (registration && result == kIOReturnSuccess) {
                    registrar_ = id;
                    registered_ = processKey(static_cast<pid_t>(req.pid),
                                             xnu::hostProcessVersion(static_cast<int>(req.pid)));
                }
                std::string rest;
                putU32(&rest, outCount);
                for (uint32_t i = 0; i < outCount && i < out.size(); ++i)
                    putU64(&rest, out[i]);
                outStruct.resize(std::min(outStructLen, outStruct.size()));
                putU32(&rest, static_cast<uint32_t>(outStruct.size()));
                rest += outStruct;
                answer = reply(result, rest);
            }
        } else {
            answer = reply(kIOReturnNotOpen);
        }
        if (!writeFrame(fd, answer))
            break;
    }
    // A connection still open when its socket went away belongs to a process that died.
    if (connection) {
        std::lock_guard<std::mutex> lock(regMtx_);
        xnu::connectionDied(connection);
        dropRegistration(id);
    }
    std::lock_guard<std::mutex> lock(mtx_);
    if (uid != 0)
        --unprivilegedSessions_;
    sessionFds_.erase(fd);
    ::close(fd);
    if (!stopping_)
        finished_.push_back(id);
}

void HostServices::dropRegistration(uint64_t session) {
    if (registrar_ != session)
        return;
    registrar_ = 0;
    registered_ = 0;
}

bool HostServices::isTrustedPid(pid_t pid, int version) const {
    return pid != 0 && registered_.load() == processKey(pid, version);
}

}  // namespace vigilex
