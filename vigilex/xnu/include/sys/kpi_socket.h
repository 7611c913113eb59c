// Kernel sockets. In this layer a kernel socket is a real socket of the host.
#pragma once

#include <sys/kernel_types.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <netinet/in.h>

typedef void (*sock_upcall)(socket_t so, void* cookie, int waitf);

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
