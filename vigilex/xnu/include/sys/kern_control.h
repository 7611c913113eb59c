// Kernel controls: a kernel extension registers a named control, user processes connect to it
// with a socket, set and get options on it and receive the records the extension queues.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/kpi_mbuf.h>

#ifndef ZANVO_XNU_ERRNO_T
#define ZANVO_XNU_ERRNO_T
typedef int errno_t;
#endif

#define MAX_KCTL_NAME 96

// Registration flags.
#define CTL_FLAG_PRIVILEGED 0x1       // only super-user processes may connect
#define CTL_FLAG_REG_ID_UNIT 0x2      // the registration names its own id and unit
#define CTL_FLAG_REG_SOCK_STREAM 0x4  // clients use stream sockets (datagram otherwise)

// Flags of the enqueue calls.
#define CTL_DATA_NOWAKEUP 0x1
#define CTL_DATA_EOR 0x2

// Socket option level of kernel-control options.
#define SYSPROTO_CONTROL 2

typedef struct xnu_kctl* kern_ctl_ref;

// The address of one connection: the control's id and the connection's unit number.
struct sockaddr_ctl {
    uint8_t sc_len;
    uint8_t sc_family;
    uint16_t ss_sysaddr;
    uint32_t sc_id;
    uint32_t sc_unit;
    uint32_t sc_reserved[5];
};

typedef errno_t (*ctl_connect_func)(kern_ctl_ref kctlref, struct sockaddr_ctl* sac,
                                    void** unitinfo);
typedef errno_t (*ctl_disconnect_func)(kern_ctl_ref kctlref, uint32_t unit, void* unitinfo);
typedef errno_t (*ctl_send_func)(kern_ctl_ref kctlref, uint32_t unit, void* unitinfo, mbuf_t m,
                                 int flags);
typedef errno_t (*ctl_setopt_func)(kern_ctl_ref kctlref, uint32_t unit, void* unitinfo, int opt,
                                   void* data, size_t len);
typedef errno_t (*ctl_getopt_func)(kern_ctl_ref kctlref, uint32_t unit, void* unitinfo, int opt,
                                   void* data, size_t* len);

struct kern_ctl_reg {
    char ctl_name[MAX_KCTL_NAME];
    uint32_t ctl_id;
    uint32_t ctl_unit;
    uint32_t ctl_flags;
    uint32_t ctl_sendsize;  // 0: the default
    uint32_t ctl_recvsize;  // 0: the default
    ctl_connect_func ctl_connect;
    ctl_disconnect_func ctl_disconnect;
    ctl_send_func ctl_send;
    ctl_setopt_func ctl_setopt;
    ctl_getopt_func ctl_getopt;
};

extern "C" {
errno_t ctl_register(struct kern_ctl_reg* userkctl, kern_ctl_ref* kctlref);
// EBUSY while clients are connected: the control stays registered.
errno_t ctl_deregister(kern_ctl_ref kctlref);
// Queues the packet for the client of unit; on success the packet belongs to the control,
// on failure (EINVAL: no such client, ENOBUFS: no receive space) it stays the caller's.
errno_t ctl_enqueuembuf(kern_ctl_ref kctlref, uint32_t unit, mbuf_t m, uint32_t flags);
errno_t ctl_enqueuedata(kern_ctl_ref kctlref, uint32_t unit, void* data, size_t len,
                        uint32_t flags);
// The free receive space of the client of unit.
errno_t ctl_getenqueuespace(kern_ctl_ref kctlref, uint32_t unit, size_t* space);
}
