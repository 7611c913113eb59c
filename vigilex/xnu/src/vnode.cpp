// Vnodes of the layer: a path, a type and an id.
#include <sys/vnode.h>
#include <xnu/Kauth.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

struct xnu_vnode {
    bool hasPath;
    std::string path;
    enum vtype type;
    uint32_t vid;
    bool hasFileIdPath;
    std::string fileIdPath;
};

namespace {
std::atomic<uint32_t> g_nextVid{1};

int copyName(bool has, const std::string& name, char* buf, int* len) {
    if (!buf || !len || *len <= 0)
        return EINVAL;
    if (!has)
        return ENOENT;
    size_t need = name.size() + 1;
    if (need > static_cast<size_t>(*len))
        return ENOSPC;
    std::memcpy(buf, name.c_str(), need);
    *len = static_cast<int>(need);
    return 0;
}
}  // namespace

namespace xnu {

vnode_t makeVnode(const char* path, enum vtype type, uint32_t vid, const char* fileIdPath) {
    auto* vp = new xnu_vnode{path != nullptr,
                             path ? path : "",
                             type,
                             vid,
                             fileIdPath != nullptr,
                             fileIdPath ? fileIdPath : ""};
    if (vid == 0)
        vp->vid = g_nextVid.fetch_add(1);
    return vp;
}

void releaseVnode(vnode_t vp) {
    delete vp;
}

}  // namespace xnu

extern "C" {

enum vtype vnode_vtype(vnode_t vp) {
    return vp ? vp->type : VNON;
}
int vnode_isdir(vnode_t vp) {
    return vnode_vtype(vp) == VDIR;
}
int vnode_isreg(vnode_t vp) {
    return vnode_vtype(vp) == VREG;
}
int vnode_islnk(vnode_t vp) {
    return vnode_vtype(vp) == VLNK;
}
int vnode_isfifo(vnode_t vp) {
    return vnode_vtype(vp) == VFIFO;
}
int vnode_isblk(vnode_t vp) {
    return vnode_vtype(vp) == VBLK;
}
int vnode_ischr(vnode_t vp) {
    return vnode_vtype(vp) == VCHR;
}
uint32_t vnode_vid(vnode_t vp) {
    return vp ? vp->vid : 0;
}

int vn_getpath(vnode_t vp, char* buf, int* len) {
    return vp ? copyName(vp->hasPath, vp->path, buf, len) : EINVAL;
}

int vn_getfileidpath(vnode_t vp, char* buf, int* len) {
    return vp ? copyName(vp->hasFileIdPath, vp->fileIdPath, buf, len) : EINVAL;
}

}  // extern "C"
