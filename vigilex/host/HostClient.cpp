#include "HostClient.h"

#include "HostProtocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <IOKit/IOReturn.h>

namespace vigilex {

namespace {
int connectUnix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A reply: i32 result, then the rest.
bool splitReply(const std::string& reply, int32_t* result, std::string* rest) {
    if (reply.size() < 4)
        return false;
    std::memcpy(result, reply.data(), 4);
    if (rest)
        rest->assign(reply, 4, std::string::npos);
    return true;
}
}  // namespace

KernelControlSocket::~KernelControlSocket() {
    close();
}

int KernelControlSocket::request(const std::string& payload, std::string* data) {
    if (fd_ < 0)
        return ENOTCONN;
    std::string reply;
    int32_t result = 0;
    if (!writeFrame(fd_, payload) || !readFrame(fd_, &reply) || !splitReply(reply, &result, data)) {
        close();
        return ENOTCONN;
    }
    return result;
}

int KernelControlSocket::connect(const std::string& socketPath, const std::string& name) {
    close();
    fd_ = connectUnix(socketPath);
    if (fd_ < 0)
        return ECONNREFUSED;
    std::string p;
    putU32(&p, static_cast<uint32_t>(KctlOp::Connect));
    p += name;
    int result = request(p, nullptr);
    if (result != 0)
        close();
    return result;
}

int KernelControlSocket::setOption(uint32_t option, const std::string& value) {
    std::string p;
    putU32(&p, static_cast<uint32_t>(KctlOp::SetOpt));
    putU32(&p, option);
    p += value;
    return request(p, nullptr);
}

int KernelControlSocket::getOption(uint32_t option, uint32_t size, std::string* value) {
    std::string p;
    putU32(&p, static_cast<uint32_t>(KctlOp::GetOpt));
    putU32(&p, option);
    putU32(&p, size);
    return request(p, value);
}

int KernelControlSocket::receive(uint32_t size, int timeoutMs, std::string* data) {
    std::string p;
    putU32(&p, static_cast<uint32_t>(KctlOp::Recv));
    putU32(&p, size);
    putU32(&p, static_cast<uint32_t>(timeoutMs));
    return request(p, data);
}

int KernelControlSocket::send(const std::string& data) {
    std::string p;
    putU32(&p, static_cast<uint32_t>(KctlOp::Send));
    p += data;
    return request(p, nullptr);
}

void KernelControlSocket::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

UserClientSocket::~UserClientSocket() {
    close();
}

int32_t UserClientSocket::open(const std::string& socketPath, uint32_t type) {
    abandon();
    fd_ = connectUnix(socketPath);
    if (fd_ < 0)
        return kIOReturnNotAttached;
    std::string p, reply;
    putU32(&p, static_cast<uint32_t>(UcOp::Open));
    putU32(&p, type);
    int32_t result = kIOReturnError;
    if (!writeFrame(fd_, p) || !readFrame(fd_, &reply) || !splitReply(reply, &result, nullptr))
        result = kIOReturnNotAttached;
    if (result != kIOReturnSuccess)
        abandon();
    return result;
}

int32_t UserClientSocket::callMethod(uint32_t selector, const std::vector<uint64_t>& scalarsIn,
                                     const std::string& structIn, uint32_t scalarOutCount,
                                     uint32_t structOutSize, std::vector<uint64_t>* scalarsOut,
                                     std::string* structOut) {
    if (fd_ < 0)
        return kIOReturnNotOpen;
    std::string p, reply, rest;
    putU32(&p, static_cast<uint32_t>(UcOp::Call));
    putU32(&p, selector);
    putU32(&p, static_cast<uint32_t>(scalarsIn.size()));
    for (uint64_t v : scalarsIn)
        putU64(&p, v);
    putU32(&p, static_cast<uint32_t>(structIn.size()));
    p += structIn;
    putU32(&p, scalarOutCount);
    putU32(&p, structOutSize);
    int32_t result = kIOReturnError;
    if (!writeFrame(fd_, p) || !readFrame(fd_, &reply) || !splitReply(reply, &result, &rest)) {
        abandon();
        return kIOReturnNotAttached;
    }
    size_t pos = 0;
    uint32_t count = 0, size = 0;
    std::vector<uint64_t> scalars;
    if (takeU32(rest, &pos, &count)) {
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t v = 0;
            if (!takeU64(rest, &pos, &v))
                break;
            scalars.push_back(v);
        }
    }
    std::string out;
    if (takeU32(rest, &pos, &size))
        takeBytes(rest, &pos, size, &out);
    if (scalarsOut)
        *scalarsOut = scalars;
    if (structOut)
        *structOut = out;
    return result;
}

int32_t UserClientSocket::close() {
    if (fd_ < 0)
        return kIOReturnNotOpen;
    std::string p, reply;
    putU32(&p, static_cast<uint32_t>(UcOp::Close));
    int32_t result = kIOReturnNotAttached;
    if (writeFrame(fd_, p) && readFrame(fd_, &reply))
        splitReply(reply, &result, nullptr);
    abandon();
    return result;
}

void UserClientSocket::abandon() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

std::vector<KctlReport> takeReports(std::string* stream) {
    std::vector<KctlReport> reports;
    while (stream->size() >= 8) {
        uint32_t type, length;
        std::memcpy(&type, stream->data(), 4);
        std::memcpy(&length, stream->data() + 4, 4);
        type = ntohl(type);
        length = ntohl(length);
        if (stream->size() < 8 + static_cast<size_t>(length))
            break;
        reports.push_back({type, stream->substr(8, length)});
        stream->erase(0, 8 + length);
    }
    return reports;
}

}  // namespace vigilex
