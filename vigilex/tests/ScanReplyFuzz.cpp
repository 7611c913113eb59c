// Fuzzes the scan-server reply reader: whatever bytes a peer on the scan socket sends back to a
// scan request, the connector reads them within its buffer and yields one of the verdicts.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "FSWKernelCommon.h"
#include "scan_connector.h"

namespace {
// Relative to the fuzzer's working directory in the build tree.
const char kSocketName[] = "scan-reply.sock";

// A peer that answers each connection with the current input, as raw bytes, then closes.
class RawPeer {
public:
    RawPeer() {
        ::unlink(kSocketName);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, kSocketName, sizeof(addr.sun_path) - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(fd_, 8) != 0)
            std::abort();
        std::thread([this] { serve(); }).detach();
    }
    void setReply(const uint8_t* data, size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        reply_.assign(reinterpret_cast<const char*>(data), size);
    }

private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            uint8_t header[kScanFrameHeaderSize];
            if (::recv(c, header, sizeof(header), MSG_WAITALL) == sizeof(header)) {
                std::string request(fsw_get_be32(header), '\0');
                ::recv(c, &request[0], request.size(), MSG_WAITALL);
                std::string reply;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    reply = reply_;
                }
                ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }
    int fd_ = -1;
    std::mutex mutex_;
    std::string reply_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static RawPeer* peer = new RawPeer;
    static scan_connector* connector = [] {
        auto* c = new scan_connector;
        c->set_scan_sock_path(kSocketName);
        return c;
    }();
    // Larger answers only fill the socket buffer; the reader stops at its own buffer anyway.
    peer->setReply(data, size < 8192 ? size : 8192);
    char reply[kScanRequestSize];
    std::memset(reply, 'z', sizeof(reply));
    int verdict = connector->check_file_for_infection("/fuzz/file", kScanProfileName, 0,
                                                      kScanReasonRead, reply, sizeof(reply));
    if (verdict < Infected || verdict > NoVerdict)
        std::abort();
    if (verdict != NoVerdict && !std::memchr(reply, '\0', sizeof(reply)))
        std::abort();
    return 0;
}
