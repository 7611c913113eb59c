#include "HostProtocol.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace vigilex {

namespace {
bool writeAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool readAll(int fd, char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::recv(fd, data, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

bool writeFrame(int fd, const std::string& payload) {
    if (payload.size() > kMaxFrame)
        return false;
    uint32_t len = static_cast<uint32_t>(payload.size());
    std::string frame(reinterpret_cast<const char*>(&len), sizeof(len));
    frame += payload;
    return writeAll(fd, frame.data(), frame.size());
}

bool readFrame(int fd, std::string* payload) {
    uint32_t len = 0;
    if (!readAll(fd, reinterpret_cast<char*>(&len), sizeof(len)))
        return false;
    if (len > kMaxFrame)
        return false;
    payload->assign(len, '\0');
    return len == 0 || readAll(fd, payload->data(), len);
}

void putU32(std::string* out, uint32_t v) {
    out->append(reinterpret_cast<const char*>(&v), 4);
}
void putU64(std::string* out, uint64_t v) {
    out->append(reinterpret_cast<const char*>(&v), 8);
}

bool takeU32(const std::string& in, size_t* pos, uint32_t* v) {
    if (in.size() < *pos + 4)
        return false;
    std::memcpy(v, in.data() + *pos, 4);
    *pos += 4;
    return true;
}

bool takeU64(const std::string& in, size_t* pos, uint64_t* v) {
    if (in.size() < *pos + 8)
        return false;
    std::memcpy(v, in.data() + *pos, 8);
    *pos += 8;
    return true;
}

bool takeBytes(const std::string& in, size_t* pos, size_t n, std::string* out) {
    if (in.size() < *pos + n)
        return false;
    out->assign(in, *pos, n);
    *pos += n;
    return true;
}

bool waitUnlessWoken(int fd, short events, int wakeFd, short* revents) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (fds[1].revents)
            return false;
        *revents = fds[0].revents;
        return true;
    }
}

}  // namespace vigilex
