// Vnodes (files as the kernel sees them) and the vfs context of an operation.
#pragma once

#include <sys/kernel_types.h>

enum vtype { VNON, VREG, VDIR, VBLK, VCHR, VLNK, VSOCK, VFIFO, VBAD, VSTR, VCPLX };

extern "C" {
enum vtype vnode_vtype(vnode_t vp);
int vnode_isdir(vnode_t vp);
int vnode_isreg(vnode_t vp);
int vnode_islnk(vnode_t vp);
int vnode_isfifo(vnode_t vp);
int vnode_isblk(vnode_t vp);
int vnode_ischr(vnode_t vp);
// The vnode's generation id.
uint32_t vnode_vid(vnode_t vp);
// Writes the vnode's path into buf; *len: in the buffer size, out the length with terminator.
// ENOSPC when the buffer is too small, ENOENT when the vnode has no known path.
int vn_getpath(vnode_t vp, char* buf, int* len);
// This layer's own: writes the vnode's file-id name into buf, a name that reaches this very file
// however its path is changed or re-pointed (on macOS the volume's file-id path, /.vol/FSID/ID;
// here the host's descriptor of the file under /proc). *len as for vn_getpath; ENOENT when the
// vnode's file system gives it no such name.
int vn_getfileidpath(vnode_t vp, char* buf, int* len);

proc_t vfs_context_proc(vfs_context_t ctx);
kauth_cred_t vfs_context_ucred(vfs_context_t ctx);
}
