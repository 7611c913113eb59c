// Vnode helpers: the path of a vnode and a readable form of a kauth vnode action mask.
#pragma once

#include <libkern/OSMalloc.h>
#include <sys/kauth.h>
#include <sys/vnode.h>

enum { kVnodePathSize = 1024, kVnodeActionInfoCount = 18, kVnodeFileIdNameSize = 64 };

struct VnodeActionInfo {
    UInt32 mask;
    const char* name;      // for a file
    const char* dir_name;  // for a directory; null: the file name applies
};

extern const VnodeActionInfo kVnodeActionInfo[kVnodeActionInfoCount];

// Allocates kVnodePathSize bytes from tag into *out and builds the path there; the caller frees
// the buffer with OSFree(*out, kVnodePathSize, tag) whether or not the path was built. A null
// vnode gives 0 and leaves *out untouched; ENOMEM leaves *out null.
errno_t CreateVnodePath(vnode_t vp, char** out, OSMallocTag tag);

// The name the scan server is to open the file by: its file-id name, built into buffer (size
// bytes), which no one can point at another file between the decision and the scan; path when
// the vnode's file system gives no such name.
const char* VnodeScanName(vnode_t vp, const char* path, char* buffer, int size);

// Renders action as the names of its bits joined by "|", unnamed bits as "0x%08x", into a
// buffer from tag; *length receives the buffer size (with terminator), also when ENOMEM.
errno_t CreateVnodeActionString(kauth_action_t action, bool is_dir, char** out, int* length,
                                OSMallocTag tag);
