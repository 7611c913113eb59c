#include "zv_socket.h"

#include <IOKit/IOLib.h>
#include <string.h>
#include <sys/errno.h>

#include "FSWKernelCommon.h"

namespace {
// Each send and each receive may take this long (microseconds); a scan that times out lets the
// access go ahead.
const int kSocketTimeoutMicroseconds = 1000000;
// A frame's payload is sent and received in at most this many pieces.
const int kMaxTransferPieces = 5;
#if defined(__APPLE__)
// The length byte of a local address.
const unsigned char kUnixAddressLength = 106;
#endif

// A message of the one buffer iov, set to the frame header; the payload loops move iov on.
void header_message(struct msghdr* msg, struct iovec* iov, uint8_t* header, size_t size) {
    iov->iov_base = header;
    iov->iov_len = size;
    memset(msg, 0, sizeof(*msg));
    msg->msg_iov = iov;
    msg->msg_iovlen = 1;
}
}  // namespace

zv_socket::zv_socket() : m_timeout_us(kSocketTimeoutMicroseconds), m_socket(nullptr) {}

zv_socket::~zv_socket() {
    close();
}

void zv_socket::close() {
    if (m_socket) {
        sock_close(m_socket);
        m_socket = nullptr;
    }
}

int zv_socket::set_timeout(int option) {
    if (option != SO_SNDTIMEO && option != SO_RCVTIMEO)
        return -1;
    struct timeval tv;
    tv.tv_sec = m_timeout_us / 1000000;
    tv.tv_usec = m_timeout_us % 1000000;
    int err = sock_setsockopt(m_socket, SOL_SOCKET, option, &tv, sizeof(tv));
    if (err)
        IOLog("Can't set socket recv timeout %ld.%06d: %d\n", static_cast<long>(tv.tv_sec),
              static_cast<int>(tv.tv_usec), err);
    return err;
}

int zv_socket::connect_unix_sock(const char* path) {
    if (!path)
        return -1;
    close();
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
#if defined(__APPLE__)
    addr.sun_len = kUnixAddressLength;
#endif
    addr.sun_family = AF_UNIX;
    size_t len = strlen(path);
    memcpy(addr.sun_path, path, len < size_t(kUnixPathMax) ? len : size_t(kUnixPathMax));
    int err = sock_socket(PF_LOCAL, SOCK_STREAM, 0, nullptr, nullptr, &m_socket);
    if (err)
        return err;
    set_timeout(SO_RCVTIMEO);
    set_timeout(SO_SNDTIMEO);
    return sock_connect(m_socket, reinterpret_cast<struct sockaddr*>(&addr), 0);
}

int zv_socket::peer(pid_t* pid, int* version, uid_t* uid) {
    if (!m_socket || !pid || !version || !uid)
        return EINVAL;
    audit_token_t token;
    int len = sizeof(token);
    int err = sock_getsockopt(m_socket, SOL_LOCAL, LOCAL_PEERTOKEN, &token, &len);
    if (err)
        return err;
    *uid = token.val[1];
    *pid = static_cast<pid_t>(token.val[5]);
    *version = static_cast<int>(token.val[7]);
    return 0;
}

int zv_socket::write(const char* data, int len) {
    if (!data || len <= 0 || !m_socket)
        return -1;
    if (set_timeout(SO_SNDTIMEO) != 0) {
        IOLog("zv_socket::write: setting the time-out or sending timed out\n");
        return -1;
    }
    uint8_t header[kScanFrameHeaderSize];
    fsw_put_be32(header, static_cast<uint32_t>(len));
    struct iovec iov;
    struct msghdr msg;
    header_message(&msg, &iov, header, sizeof(header));
    size_t sent = 0;
    int err = sock_send(m_socket, &msg, 0, &sent);
    if (err || sent < sizeof(header)) {
        IOLog("failed to send header length");
        return -1;
    }
    size_t done = 0;
    for (int piece = 0; piece < kMaxTransferPieces; ++piece) {
        iov.iov_base = const_cast<char*>(data) + done;
        iov.iov_len = static_cast<size_t>(len) - done;
        err = sock_send(m_socket, &msg, 0, &sent);
        if (err)
            return err;
        done += sent;
        if (done >= static_cast<size_t>(len))
            return 0;
    }
    // Part of the payload is still unsent: the frame is broken.
    IOLog("zv_socket::write: payload not sent whole (%lu of %d bytes)\n",
          static_cast<unsigned long>(done), len);
    return -1;
}

int zv_socket::readln(char* buffer, int size, int* count) {
    if (count)
        *count = 0;
    if (!buffer || size <= 0 || !m_socket)
        return EINVAL;
    int err = set_timeout(SO_RCVTIMEO);
    if (err) {
        IOLog("failed setting timeout..  in read.");
        return err;
    }
    uint8_t header[kScanFrameHeaderSize] = {0, 0, 0, 0};
    struct iovec iov;
    struct msghdr msg;
    header_message(&msg, &iov, header, sizeof(header));
    size_t got = 0;
    err = sock_receive(m_socket, &msg, 0, &got);
    if (err)
        return err;
    const size_t expected = fsw_get_be32(header);

    size_t kept = 0;
    size_t received = 0;
    for (int piece = 0; piece < kMaxTransferPieces; ++piece) {
        iov.iov_base = buffer + kept;
        iov.iov_len = static_cast<size_t>(size) - kept;
        err = sock_receive(m_socket, &msg, 0, &got);
        if (err)
            break;
        received += got;
        kept += got;
        if (kept < static_cast<size_t>(size)) {
            buffer[kept] = '\0';
            while (kept > 0 && got > 0 && (buffer[kept - 1] == '\r' || buffer[kept - 1] == '\n')) {
                buffer[--kept] = '\0';
                --got;
            }
        }
        // Counted on the bytes that arrived, so a reply ending in CR LF is complete too.
        if (kept >= static_cast<size_t>(size) || received >= expected)
            break;
    }
    if (count)
        *count = static_cast<int>(kept);
    return err;
}
