// Processes, credentials and vfs contexts of the layer.
#include <sys/proc.h>
#include <sys/kauth.h>
#include <sys/vnode.h>
#include <xnu/Kauth.h>

#include "internal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

struct xnu_cred {
    uid_t uid;
};

struct xnu_proc {
    int pid;
    int ppid;
    char name[256];
    xnu_cred cred;
    int version;
    bool found;  // made by proc_find for one caller: proc_rele frees it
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
std::atomic<bool> g_hostProcesses{false};

// The host's process pid as a record of its own; null when there is none.
xnu_proc* readHostProcess(int pid) {
    if (pid <= 0)
        return nullptr;
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    FILE* status = std::fopen((dir + "status").c_str(), "re");
    if (!status)
        return nullptr;
    auto* p = new xnu_proc{};
    p->pid = pid;
    p->found = true;
    char line[256];
    while (std::fgets(line, sizeof(line), status)) {
        if (std::strncmp(line, "Name:", 5) == 0) {
            const char* name = line + 5 + std::strspn(line + 5, " \t");
            std::strncpy(p->name, name, std::strcspn(name, "\n"));
        } else if (std::strncmp(line, "PPid:", 5) == 0) {
            p->ppid = std::atoi(line + 5);
        } else if (std::strncmp(line, "Uid:", 4) == 0) {
            p->cred.uid = static_cast<uid_t>(std::strtoul(line + 4, nullptr, 10));
        }
    }
    std::fclose(status);
    p->version = xnu::hostProcessVersion(pid);
    if (p->version == 0) {
        delete p;
        return nullptr;
    }
    return p;
}
}  // namespace

namespace xnu {

proc_t makeProcess(int pid, int ppid, const char* name, uid_t uid, int version) {
    auto* p = new xnu_proc{};
    p->pid = pid;
    p->version = version;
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

int hostProcessVersion(int pid) {
    FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (!stat)
        return 0;
    char line[1024];
    bool read = std::fgets(line, sizeof(line), stat) != nullptr;
    std::fclose(stat);
    // The name may hold blanks and parentheses: the fields count from the last ')'. The start
    // time, in clock ticks since boot, is the 22nd field, the 20th after the name.
    const char* field = read ? std::strrchr(line, ')') : nullptr;
    for (int i = 0; field && i < 20; ++i)
        field = std::strchr(field + 1, ' ');
    if (!field)
        return 0;
    unsigned long long start = std::strtoull(field + 1, nullptr, 10);
    // Never 0, which stands for an unknown process.
    return static_cast<int>(start % 0x7fffffffULL) + 1;
}

void findHostProcesses(bool on) {
    g_hostProcesses = on;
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

int proc_rele(proc_t p) {
    if (p && p->found)
        delete p;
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
    {
        std::lock_guard<std::mutex> lock(g_procMutex);
        auto it = procTable().find(pid);
        if (it != procTable().end())
            return it->second;
    }
    return g_hostProcesses ? readHostProcess(pid) : nullptr;
}

int proc_pidversion(proc_t p) {
    return p ? p->version : 0;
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
