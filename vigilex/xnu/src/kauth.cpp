// Kauth scopes: listeners are kept per scope; a delivery calls a snapshot of them without any
// lock held, so callbacks may run in any number at once and may outlive their removal.
#include <sys/kauth.h>
#include <sys/vnode.h>
#include <xnu/Kauth.h>

#include "internal.h"

#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <vector>

struct xnu_kauth_listener {
    std::string scope;
    kauth_scope_callback_t callback;
    void* idata;
};

namespace {
std::mutex g_kauthMutex;
std::list<xnu_kauth_listener*>& listeners() {
    static std::list<xnu_kauth_listener*> all;
    return all;
}

bool knownScope(const char* id) {
    return std::strcmp(id, KAUTH_SCOPE_VNODE) == 0 || std::strcmp(id, KAUTH_SCOPE_FILEOP) == 0;
}

std::vector<xnu_kauth_listener> snapshot(const char* scope) {
    std::vector<xnu_kauth_listener> out;
    std::lock_guard<std::mutex> lock(g_kauthMutex);
    for (auto* l : listeners())
        if (l->scope == scope)
            out.push_back(*l);
    return out;
}
}  // namespace

extern "C" {

kauth_listener_t kauth_listen_scope(const char* identifier, kauth_scope_callback_t callback,
                                    void* idata) {
    if (!identifier || !callback || !knownScope(identifier))
        return nullptr;
    auto* l = new xnu_kauth_listener{identifier, callback, idata};
    std::lock_guard<std::mutex> lock(g_kauthMutex);
    listeners().push_back(l);
    return l;
}

void kauth_unlisten_scope(kauth_listener_t listener) {
    if (!listener)
        return;
    {
        std::lock_guard<std::mutex> lock(g_kauthMutex);
        listeners().remove(listener);
    }
    delete listener;
}

}  // extern "C"

namespace xnu {

int deliverVnodeAuthorization(proc_t proc, kauth_action_t action, vnode_t vp, vnode_t dvp,
                              int* error) {
    CurrentProcessScope acting(proc);
    xnu_vfs_context ctx{proc, xnuCredOf(proc)};
    int err = 0;
    bool denied = false, allowed = false;
    for (const auto& l : snapshot(KAUTH_SCOPE_VNODE)) {
        int r = l.callback(ctx.cred, l.idata, action, reinterpret_cast<uintptr_t>(&ctx),
                           reinterpret_cast<uintptr_t>(vp), reinterpret_cast<uintptr_t>(dvp),
                           reinterpret_cast<uintptr_t>(&err));
        denied = denied || r == KAUTH_RESULT_DENY;
        allowed = allowed || r == KAUTH_RESULT_ALLOW;
    }
    if (error)
        *error = err;
    return denied ? KAUTH_RESULT_DENY : allowed ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
}

void deliverFileOp(proc_t proc, kauth_action_t action, uintptr_t arg0, uintptr_t arg1,
                   uintptr_t arg2, uintptr_t arg3) {
    CurrentProcessScope acting(proc);
    for (const auto& l : snapshot(KAUTH_SCOPE_FILEOP))
        l.callback(xnuCredOf(proc), l.idata, action, arg0, arg1, arg2, arg3);
}

void deliverFileOpClose(proc_t proc, vnode_t vp, const char* path, int flags) {
    deliverFileOp(proc, KAUTH_FILEOP_CLOSE, reinterpret_cast<uintptr_t>(vp),
                  reinterpret_cast<uintptr_t>(path), static_cast<uintptr_t>(flags), 0);
}

int listenerCount(const char* scope) {
    return static_cast<int>(snapshot(scope).size());
}

}  // namespace xnu
