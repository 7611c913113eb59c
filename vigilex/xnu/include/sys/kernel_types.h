// Opaque handles and base types of the kernel interfaces. In this layer each handle points to a
// record of our own; kernel code only passes them back to the layer.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifndef ZANVO_XNU_ERRNO_T
#define ZANVO_XNU_ERRNO_T
typedef int errno_t;
#endif

typedef int boolean_t;

typedef struct xnu_vnode* vnode_t;
typedef struct xnu_proc* proc_t;
typedef struct xnu_cred* kauth_cred_t;
typedef struct xnu_vfs_context* vfs_context_t;
typedef struct xnu_socket* socket_t;
