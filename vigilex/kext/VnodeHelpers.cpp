#include "VnodeHelpers.h"

#include <stdio.h>
#include <string.h>
#include <sys/errno.h>

const VnodeActionInfo kVnodeActionInfo[kVnodeActionInfoCount] = {
    {KAUTH_VNODE_READ_DATA, "READ_DATA", "LIST_DIRECTORY"},
    {KAUTH_VNODE_WRITE_DATA, "WRITE_DATA", "ADD_FILE"},
    {KAUTH_VNODE_EXECUTE, "EXECUTE", "SEARCH"},
    {KAUTH_VNODE_DELETE, "DELETE", nullptr},
    {KAUTH_VNODE_APPEND_DATA, "APPEND_DATA", "ADD_SUBDIRECTORY"},
    {KAUTH_VNODE_DELETE_CHILD, "DELETE_CHILD", nullptr},
    {KAUTH_VNODE_READ_ATTRIBUTES, "READ_ATTRIBUTES", nullptr},
    {KAUTH_VNODE_WRITE_ATTRIBUTES, "WRITE_ATTRIBUTES", nullptr},
    {KAUTH_VNODE_READ_EXTATTRIBUTES, "READ_EXTATTRIBUTES", nullptr},
    {KAUTH_VNODE_WRITE_EXTATTRIBUTES, "WRITE_EXTATTRIBUTES", nullptr},
    {KAUTH_VNODE_READ_SECURITY, "READ_SECURITY", nullptr},
    {KAUTH_VNODE_WRITE_SECURITY, "WRITE_SECURITY", nullptr},
    {KAUTH_VNODE_TAKE_OWNERSHIP, "TAKE_OWNERSHIP", nullptr},
    {KAUTH_VNODE_SYNCHRONIZE, "SYNCHRONIZE", nullptr},
    {KAUTH_VNODE_LINKTARGET, "LINKTARGET", nullptr},
    {KAUTH_VNODE_CHECKIMMUTABLE, "CHECKIMMUTABLE", nullptr},
    {KAUTH_VNODE_ACCESS, "ACCESS", nullptr},
    {KAUTH_VNODE_NOIMMUTABLE, "NOIMMUTABLE", nullptr},
};

errno_t CreateVnodePath(vnode_t vp, char** out, OSMallocTag tag) {
    if (!vp)
        return 0;
    if (!out)
        return EINVAL;
    *out = static_cast<char*>(OSMalloc(kVnodePathSize, tag));
    if (!*out)
        return ENOMEM;
    int len = kVnodePathSize;
    return vn_getpath(vp, *out, &len);
}

const char* VnodeScanName(vnode_t vp, const char* path, char* buffer, int size) {
    int len = size;
    return vp && buffer && vn_getfileidpath(vp, buffer, &len) == 0 ? buffer : path;
}

namespace {
// With buffer null only counts; returns the text length without terminator.
size_t render_action(UInt32 action, bool is_dir, char* buffer) {
    size_t len = 0;
    // Every name after the first follows a "|".
    auto separate = [&] {
        if (len > 0) {
            if (buffer)
                buffer[len] = '|';
            ++len;
        }
    };
    UInt32 remaining = action;
    for (int i = 0; i < kVnodeActionInfoCount && remaining; ++i) {
        const VnodeActionInfo& row = kVnodeActionInfo[i];
        if (!(remaining & row.mask))
            continue;
        const char* name = is_dir && row.dir_name ? row.dir_name : row.name;
        size_t name_len = strlen(name);
        separate();
        if (buffer)
            memcpy(buffer + len, name, name_len);
        len += name_len;
        remaining &= ~row.mask;
    }
    if (remaining) {
        separate();
        if (buffer)
            snprintf(buffer + len, 11, "0x%08x", remaining);
        len += 10;
    }
    if (buffer)
        buffer[len] = '\0';
    return len;
}
}  // namespace

errno_t CreateVnodeActionString(kauth_action_t action, bool is_dir, char** out, int* length,
                                OSMallocTag tag) {
    if (!out || !length)
        return EINVAL;
    UInt32 bits = static_cast<UInt32>(action);
    int size = static_cast<int>(render_action(bits, is_dir, nullptr)) + 1;
    *length = size;
    *out = static_cast<char*>(OSMalloc(static_cast<UInt32>(size), tag));
    if (!*out)
        return ENOMEM;
    render_action(bits, is_dir, *out);
    return 0;
}
