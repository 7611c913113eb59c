// Kernel sockets. In this layer a kernel socket is a real socket of the host.
#pragma once

#include <sys/kernel_types.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <netinet/in.h>

typedef void (*sock_upcall)(socket_t so, void* cookie, int waitf);

// Options of local sockets, read with sock_getsockopt at level SOL_LOCAL: who is on the other end
// of a connection, as of when that process connected or began to listen. ENOTCONN while the
// socket is not connected.
#define SOL_LOCAL 0
#define LOCAL_PEERCRED 0x001   // struct xucred
#define LOCAL_PEERPID 0x002    // pid_t
#define LOCAL_PEERTOKEN 0x006  // audit_token_t; ESRCH once that process has ended

// Who a process is: val[1] its effective user, val[5] its pid, val[7] its pid version
// (proc_pidversion), which tells it from a later process given the same pid.
typedef struct {
    unsigned int val[8];
} audit_token_t;

#define XUCRED_VERSION 0
#define XU_NGROUPS 16
// A user's credentials as handed out to callers: the effective user and the groups.
struct xucred {
    u_int cr_version;
    uid_t cr_uid;
    short cr_ngroups;
    gid_t cr_groups[XU_NGROUPS];
};

extern "C" {
errno_t sock_socket(int domain, int type, int protocol, sock_upcall callback, void* cookie,
                    socket_t* new_so);
// Blocking unless MSG_DONTWAIT is in flags.
errno_t sock_connect(socket_t so, const struct sockaddr* to, int flags);
errno_t sock_setsockopt(socket_t so, int level, int optname, const void* optval, int optlen);
errno_t sock_getsockopt(socket_t so, int level, int optname, void* optval, int* optlen);
// A time-out gives EWOULDBLOCK; *sentlen / *recvdlen receive the byte count when given.
errno_t sock_send(socket_t so, const struct msghdr* msg, int flags, size_t* sentlen);
errno_t sock_receive(socket_t so, struct msghdr* msg, int flags, size_t* recvdlen);
errno_t sock_shutdown(socket_t so, int how);
void sock_close(socket_t so);
}
