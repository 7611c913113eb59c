#include "TestScanServer.h"

#include <FSWKernelCommon.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace zanvo::testing {

namespace {
// Requests longer than this are not from the extension.
constexpr uint32_t kMaxRequestBytes = 1 << 20;
// Files are searched for the marker up to this size.
constexpr std::streamsize kMaxScannedBytes = 64 << 20;
constexpr auto kPiecePause = std::chrono::milliseconds(20);

bool readAll(int fd, void* buf, size_t len) {
    auto* p = static_cast<char*>(buf);
    while (len > 0) {
        ssize_t n = ::recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool sendAll(int fd, const void* buf, size_t len) {
    auto* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The file a scan request names: the file a descriptor's name under /proc leads to, or the name.
std::string fileNamed(const std::string& name) {
    if (!startsWith(name, "/proc/"))
        return name;
    char target[4096];
    ssize_t n = ::readlink(name.c_str(), target, sizeof(target));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(target))
        return name;
    return std::string(target, static_cast<size_t>(n));
}

enum class Contents { Clean, Marked, Unreadable };

// A file that cannot be found or read is not clean: the server gives no verdict on it.
Contents scanFile(const std::string& path, const std::string& marker) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Contents::Unreadable;
    if (marker.empty())
        return Contents::Clean;
    // The window keeps the marker's length from the previous chunk, so a marker across two
    // chunks is found too.
    std::string window;
    char chunk[8192];
    std::streamsize total = 0;
    while (total < kMaxScannedBytes) {
        in.read(chunk, sizeof(chunk));
        std::streamsize n = in.gcount();
        if (n <= 0)
            break;
        total += n;
        window.append(chunk, static_cast<size_t>(n));
        if (window.find(marker) != std::string::npos)
            return Contents::Marked;
        if (window.size() > marker.size())
            window.erase(0, window.size() - marker.size());
    }
    return in.bad() ? Contents::Unreadable : Contents::Clean;
}
}  // namespace

struct TestScanServer::Connection {
    int fd = -1;
    bool done = false;
    std::thread thread;
};

TestScanServer::TestScanServer(std::string socketPath) : path_(std::move(socketPath)) {}

TestScanServer::~TestScanServer() {
    stop();
}

bool TestScanServer::start() {
    stop();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(addr.sun_path))
        return false;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size());
    ::unlink(path_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 || ::listen(fd, 128) < 0) {
        ::close(fd);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }
    listenFd_ = fd;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void TestScanServer::stop() {
    if (listenFd_ < 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (auto& c : connections_)
            ::shutdown(c->fd, SHUT_RDWR);
    }
    cv_.notify_all();
    acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    std::list<std::unique_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.swap(connections_);
    }
    for (auto& c : all) {
        c->thread.join();
        ::close(c->fd);
    }
    ::unlink(path_.c_str());
}

void TestScanServer::reapFinished() {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->done) {
                finished.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) {
        c->thread.join();
        ::close(c->fd);
    }
}

void TestScanServer::acceptLoop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
        }
        pollfd pfd{listenFd_, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0)
            continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        reapFinished();
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        auto conn = std::make_unique<Connection>();
        conn->fd = fd;
        Connection* raw = conn.get();
        connections_.push_back(std::move(conn));
        raw->thread = std::thread([this, raw] { serve(raw); });
    }
}

bool TestScanServer::pause(std::chrono::milliseconds span) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !cv_.wait_for(lock, span, [this] { return stopping_; });
}

std::string TestScanServer::answerFor(const std::string& request, bool* isScan, bool* noReply) {
    const std::string scanTag = std::string(kScanReqProfileSep) + kScanReqScan;
    const std::string setTag = std::string(kScanReqProfileSep) + kScanReqSetOption;
    std::unique_lock<std::mutex> lock(mutex_);
    *isScan = false;
    *noReply = false;
    bool isOption =
        request.find(setTag) != std::string::npos && request.find(scanTag) == std::string::npos;
    if (startsWith(request, kScanReqNewProfile) || isOption)
        return profileReply_;
    if (startsWith(request, kScanReqDeleteProfile)) {
        *noReply = true;
        return {};
    }
    size_t at = request.find(scanTag);
    if (at == std::string::npos)
        return "ERROR unknown request";
    *isScan = true;
    std::string path = request.substr(at + scanTag.size());
    // Only the request's own line end goes: a file name may end in a line break itself.
    const std::string lineEnd = kScanReqLineEnd;
    if (path.size() >= lineEnd.size() &&
        path.compare(path.size() - lineEnd.size(), lineEnd.size(), lineEnd) == 0)
        path.resize(path.size() - lineEnd.size());
    std::string file = fileNamed(path);
    scannedFiles_.push_back(file);
    if (!scanReply_.empty())
        return scanReply_;
    if (skipPaths_.count(file))
        return kScanReplySkip;
    std::string marker = marker_, name = virusName_;
    lock.unlock();
    switch (scanFile(path, marker)) {
        case Contents::Marked:
            return std::string(kScanReplyInfected) + " " + name;
        case Contents::Unreadable:
            return "ERROR cannot read " + path;
        case Contents::Clean:
            break;
    }
    return kScanReplyOK;
}

void TestScanServer::serve(Connection* conn) {
    int fd = conn->fd;
    uint8_t header[kScanFrameHeaderSize];
    std::string request;
    bool ok = readAll(fd, header, sizeof(header));
    uint32_t len = ok ? fsw_get_be32(header) : 0;
    if (ok && len <= kMaxRequestBytes) {
        request.resize(len);
        ok = len == 0 || readAll(fd, &request[0], len);
    } else {
        ok = false;
    }
    if (ok) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        cv_.notify_all();
        bool isScan = false, noReply = false;
        std::string reply = answerFor(request, &isScan, &noReply);
        ScanReplyMode mode;
        std::chrono::milliseconds delay;
        int pieces;
        bool lineEnd;
        bool keepOpen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            mode = isScan ? mode_ : ScanReplyMode::Normal;
            delay = delay_;
            pieces = isScan ? std::max(1, pieces_) : 1;
            lineEnd = lineEnd_;
            keepOpen = keepOpen_;
        }
        if (!noReply && pause(delay)) {
            if (lineEnd)
                reply += "\r\n";
            switch (mode) {
                case ScanReplyMode::Normal:
                case ScanReplyMode::Garbage: {
                    if (mode == ScanReplyMode::Garbage)
                        reply = "\x01\x7f<<garbage>>";
                    fsw_put_be32(header, static_cast<uint32_t>(reply.size()));
                    bool sent = sendAll(fd, header, sizeof(header));
                    size_t step = (reply.size() + pieces - 1) / pieces;
                    for (size_t off = 0; sent && off < reply.size(); off += step) {
                        if (off > 0 && !pause(kPiecePause))
                            break;
                        sent = sendAll(fd, reply.data() + off, std::min(step, reply.size() - off));
                    }
                    break;
                }
                case ScanReplyMode::BadFrame:
                    fsw_put_be32(header, 1000);
                    sendAll(fd, header, sizeof(header));
                    sendAll(fd, "OK", 2);
                    break;
                case ScanReplyMode::Close:
                    break;
                case ScanReplyMode::Silent:
                    keepOpen = true;
                    break;
            }
            if (keepOpen) {
                char sink[64];
                while (::recv(fd, sink, sizeof(sink), 0) > 0) {
                }
            }
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(mutex_);
    conn->done = true;
}

void TestScanServer::setMarker(const std::string& marker) {
    std::lock_guard<std::mutex> lock(mutex_);
    marker_ = marker;
}
void TestScanServer::setVirusName(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    virusName_ = name;
}
void TestScanServer::addSkipPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    skipPaths_.insert(path);
}
void TestScanServer::setScanReply(const std::string& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    scanReply_ = reply;
}
void TestScanServer::setProfileReply(const std::string& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    profileReply_ = reply;
}
void TestScanServer::setScanReplyMode(ScanReplyMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
}
void TestScanServer::setDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    delay_ = delay;
}
void TestScanServer::setReplyPieces(int pieces) {
    std::lock_guard<std::mutex> lock(mutex_);
    pieces_ = pieces;
}
void TestScanServer::setReplyLineEnd(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    lineEnd_ = on;
}
void TestScanServer::setKeepOpenAfterReply(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    keepOpen_ = on;
}

std::vector<std::string> TestScanServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t TestScanServer::requestCount(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(
        std::count_if(requests_.begin(), requests_.end(),
                      [&](const std::string& r) { return startsWith(r, prefix); }));
}

bool TestScanServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

size_t TestScanServer::scanCount(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(scannedFiles_.begin(), scannedFiles_.end(), path));
}

std::vector<std::string> TestScanServer::scannedFiles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scannedFiles_;
}

void TestScanServer::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    scannedFiles_.clear();
}

}  // namespace zanvo::testing
