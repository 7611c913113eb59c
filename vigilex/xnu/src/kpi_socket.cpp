// Kernel sockets as real sockets of the host.
#include <sys/kpi_socket.h>
#include <xnu/Resources.h>

#include <xnu/Kauth.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

struct xnu_socket {
    int fd;
    int domain;
};

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace {
std::atomic<long> g_open{0};
std::atomic<size_t> g_sendLimit{0};

// The local-socket options, from the host's own record of the peer.
errno_t localPeerOption(int fd, int optname, void* optval, int* optlen) {
    struct ucred peer {};
    socklen_t len = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) < 0)
        return errno;
    // The host answers for a socket that is not connected with no process and no user.
    if (peer.pid == 0 && peer.uid == static_cast<uid_t>(-1))
        return ENOTCONN;
    switch (optname) {
        case LOCAL_PEERCRED: {
            if (!optval || *optlen < static_cast<int>(sizeof(struct xucred)))
                return EINVAL;
            struct xucred cred {};
            cred.cr_version = XUCRED_VERSION;
            cred.cr_uid = peer.uid;
            cred.cr_ngroups = 1;
            cred.cr_groups[0] = peer.gid;
            std::memcpy(optval, &cred, sizeof(cred));
            *optlen = sizeof(cred);
            return 0;
        }
        case LOCAL_PEERPID:
            if (!optval || *optlen < static_cast<int>(sizeof(pid_t)))
                return EINVAL;
            std::memcpy(optval, &peer.pid, sizeof(pid_t));
            *optlen = sizeof(pid_t);
            return 0;
        case LOCAL_PEERTOKEN: {
            if (!optval || *optlen < static_cast<int>(sizeof(audit_token_t)))
                return EINVAL;
            // The peer's process itself, held while its version is read: its pid cannot go to
            // another process before the descriptor tells that it ended.
            int pidfd = -1;
            socklen_t fdlen = sizeof(pidfd);
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &fdlen) < 0)
                return errno;
            int version = xnu::hostProcessVersion(peer.pid);
            pollfd ended{pidfd, POLLIN, 0};
            bool gone = ::poll(&ended, 1, 0) != 0 || version == 0;
            ::close(pidfd);
            if (gone)
                return ESRCH;
            audit_token_t token{};
            token.val[1] = peer.uid;
            token.val[2] = peer.gid;
            token.val[5] = static_cast<unsigned int>(peer.pid);
            token.val[7] = static_cast<unsigned int>(version);
            std::memcpy(optval, &token, sizeof(token));
            *optlen = sizeof(token);
            return 0;
        }
        default:
            return ENOPROTOOPT;
    }
}

socklen_t addressLength(const struct sockaddr* to) {
    switch (to->sa_family) {
        case AF_UNIX: {
            auto* un = reinterpret_cast<const struct sockaddr_un*>(to);
            return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                                          strnlen(un->sun_path, sizeof(un->sun_path)));
        }
        case AF_INET:
            return sizeof(struct sockaddr_in);
        case AF_INET6:
            return sizeof(struct sockaddr_in6);
        default:
            return sizeof(struct sockaddr);
    }
}
}  // namespace

namespace xnu {
long openKernelSockets() {
    return g_open.load();
}
void limitKernelSocketSends(size_t maxBytes) {
    g_sendLimit = maxBytes;
}
}  // namespace xnu

extern "C" {

errno_t sock_socket(int domain, int type, int protocol, sock_upcall, void*, socket_t* new_so) {
    if (!new_so)
        return EINVAL;
    *new_so = nullptr;
    int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return errno;
    *new_so = new xnu_socket{fd, domain};
    ++g_open;
    return 0;
}

errno_t sock_connect(socket_t so, const struct sockaddr* to, int flags) {
    if (!so || !to)
        return EINVAL;
    if (flags & MSG_DONTWAIT)
        ::fcntl(so->fd, F_SETFL, ::fcntl(so->fd, F_GETFL) | O_NONBLOCK);
    int r;
    do {
        r = ::connect(so->fd, to, addressLength(to));
    } while (r < 0 && errno == EINTR);
    return r < 0 ? errno : 0;
}

errno_t sock_setsockopt(socket_t so, int level, int optname, const void* optval, int optlen) {
    if (!so)
        return EINVAL;
    return ::setsockopt(so->fd, level, optname, optval, static_cast<socklen_t>(optlen)) < 0 ? errno
                                                                                            : 0;
}

errno_t sock_getsockopt(socket_t so, int level, int optname, void* optval, int* optlen) {
    if (!so || !optlen)
        return EINVAL;
    if (level == SOL_LOCAL && so->domain == AF_UNIX)
        return localPeerOption(so->fd, optname, optval, optlen);
    socklen_t len = static_cast<socklen_t>(*optlen);
    if (::getsockopt(so->fd, level, optname, optval, &len) < 0)
        return errno;
    *optlen = static_cast<int>(len);
    return 0;
}

errno_t sock_send(socket_t so, const struct msghdr* msg, int flags, size_t* sentlen) {
    if (sentlen)
        *sentlen = 0;
    if (!so || !msg)
        return EINVAL;
    // A short send, as a kernel socket may give under memory pressure, when tests ask for one.
    struct msghdr shortened = *msg;
    struct iovec pieces[8];
    size_t limit = g_sendLimit.load();
    if (limit > 0) {
        size_t n = 0;
        for (size_t i = 0; i < msg->msg_iovlen && i < 8 && limit > 0; ++i, ++n) {
            pieces[i] = msg->msg_iov[i];
            if (pieces[i].iov_len > limit)
                pieces[i].iov_len = limit;
            limit -= pieces[i].iov_len;
        }
        shortened.msg_iov = pieces;
        shortened.msg_iovlen = n;
    }
    ssize_t n;
    do {
        n = ::sendmsg(so->fd, &shortened, flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno;
    if (sentlen)
        *sentlen = static_cast<size_t>(n);
    return 0;
}

errno_t sock_receive(socket_t so, struct msghdr* msg, int flags, size_t* recvdlen) {
    if (recvdlen)
        *recvdlen = 0;
    if (!so || !msg)
        return EINVAL;
    ssize_t n;
    do {
        n = ::recvmsg(so->fd, msg, flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno;
    if (recvdlen)
        *recvdlen = static_cast<size_t>(n);
    return 0;
}

errno_t sock_shutdown(socket_t so, int how) {
    if (!so)
        return EINVAL;
    return ::shutdown(so->fd, how) < 0 ? errno : 0;
}

void sock_close(socket_t so) {
    if (!so)
        return;
    ::close(so->fd);
    delete so;
    --g_open;
}

}  // extern "C"
