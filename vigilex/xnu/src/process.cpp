// Processes, credentials and vfs contexts of the layer.
#include <sys/proc.h>
#include <sys/kauth.h>
#include <sys/vnode.h>
#include <xnu/Kauth.h>

#include "internal.h"

#include <cstring>
#include <map>
#include <mutex>

struct xnu_cred {
    uid_t uid;
};

struct xnu_proc {
    int pid;
    int ppid;
    char name[256];
    xnu_cred cred;
};

namespace {
std::mutex g_procMutex;
std::map<int, xnu_proc*>& procTable() {
    static std::map<int, xnu_proc*> table;
    return table;
}
thread_local proc_t t_current = nullptr;
// The credential of work done for no process: the kernel's own, user 0.
xnu_cred g_kernelCred{0};
}  // namespace

namespace xnu {

proc_t makeProcess(int pid, int ppid, const char* name, uid_t uid) {
    auto* p = new xnu_proc{};
    p->pid = pid;
    p->ppid = ppid;
    if (name)
        std::strncpy(p->name, name, sizeof(p->name) - 1);
    p->cred.uid = uid;
    std::lock_guard<std::mutex> lock(g_procMutex);
    procTable()[pid] = p;
    return p;
}

void releaseProcess(proc_t p) {
    if (!p)
        return;
    {
        std::lock_guard<std::mutex> lock(g_procMutex);
        auto it = procTable().find(p->pid);
        if (it != procTable().end() && it->second == p)
            procTable().erase(it);
    }
    delete p;
}

proc_t setCurrentProcess(proc_t p) {
    proc_t previous = t_current;
    t_current = p;
    return previous;
}

}  // namespace xnu

kauth_cred_t xnuCredOf(proc_t p) {
    return p ? &p->cred : &g_kernelCred;
}

extern "C" {

int proc_selfpid(void) {
    return t_current ? t_current->pid : 0;
}

int proc_selfppid(void) {
    return t_current ? t_current->ppid : 0;
}

void proc_selfname(char* buf, int size) {
    if (!buf || size <= 0)
        return;
    buf[0] = '\0';
    if (t_current)
        std::strncpy(buf, t_current->name, size - 1), buf[size - 1] = '\0';
}

proc_t proc_self(void) {
    return t_current;
}

int proc_rele(proc_t) {
    return 0;
}

int proc_pid(proc_t p) {
    return p ? p->pid : -1;
}

int proc_ppid(proc_t p) {
    return p ? p->ppid : -1;
}

void proc_name(int pid, char* buf, int size) {
    if (!buf || size <= 0)
        return;
    buf[0] = '\0';
    std::lock_guard<std::mutex> lock(g_procMutex);
    auto it = procTable().find(pid);
    if (it != procTable().end()) {
        std::strncpy(buf, it->second->name, size - 1);
        buf[size - 1] = '\0';
    }
}

proc_t proc_find(int pid) {
    std::lock_guard<std::mutex> lock(g_procMutex);
    auto it = procTable().find(pid);
    return it == procTable().end() ? nullptr : it->second;
}

kauth_cred_t proc_ucred(proc_t p) {
    return xnuCredOf(p);
}

kauth_cred_t kauth_cred_get(void) {
    return xnuCredOf(t_current);
}

uid_t kauth_cred_getuid(kauth_cred_t cred) {
    return cred ? cred->uid : 0;
}

proc_t vfs_context_proc(vfs_context_t ctx) {
    return ctx ? ctx->proc : nullptr;
}

kauth_cred_t vfs_context_ucred(vfs_context_t ctx) {
    return ctx ? ctx->cred : nullptr;
}

}  // extern "C"
