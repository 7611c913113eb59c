// User-process ends of the host's sockets: a kernel-control connection (as the business-client
// daemon holds one) and a user-client connection (as the scan server holds one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vigilex {

class KernelControlSocket {
public:
    KernelControlSocket() = default;
    ~KernelControlSocket();
    KernelControlSocket(const KernelControlSocket&) = delete;
    KernelControlSocket& operator=(const KernelControlSocket&) = delete;

    // Connects to the control named name through the host socket; 0 or an errno.
    int connect(const std::string& socketPath, const std::string& name);
    int setOption(uint32_t option, const std::string& value);
    int getOption(uint32_t option, uint32_t size, std::string* value);
    // Reads up to size queued bytes, waiting at most timeoutMs; EAGAIN after the time-out.
    int receive(uint32_t size, int timeoutMs, std::string* data);
    int send(const std::string& data);
    void close();

private:
    int request(const std::string& payload, std::string* data);
    int fd_ = -1;
};

class UserClientSocket {
public:
    UserClientSocket() = default;
    ~UserClientSocket();
    UserClientSocket(const UserClientSocket&) = delete;
    UserClientSocket& operator=(const UserClientSocket&) = delete;

    // Opens a user client of the extension's driver; an IOReturn.
    int32_t open(const std::string& socketPath, uint32_t type = 0);
    int32_t callMethod(uint32_t selector, const std::vector<uint64_t>& scalarsIn,
                       const std::string& structIn, uint32_t scalarOutCount = 0,
                       uint32_t structOutSize = 0, std::vector<uint64_t>* scalarsOut = nullptr,
                       std::string* structOut = nullptr);
    // Closes the connection as a process does (IOServiceClose).
    int32_t close();
    // Drops the socket without closing the connection, as when the process dies.
    void abandon();
    bool isOpen() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The report records of a kernel-control byte stream: {type, payload}, in order.
struct KctlReport {
    uint32_t type;
    std::string payload;
};
// Takes every whole record off the front of stream.
std::vector<KctlReport> takeReports(std::string* stream);

}  // namespace vigilex
