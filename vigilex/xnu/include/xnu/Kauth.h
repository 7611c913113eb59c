// The test side of the kernel's file-access machinery: make vnodes and processes, act as a
// process, and deliver vnode-scope authorisations and file operations to the kauth listeners.
#pragma once

#include <sys/kauth.h>
#include <sys/vnode.h>

namespace xnu {

// A vnode for path (null: a vnode whose path cannot be built) of the given type. vid 0 gives a
// fresh id; a host that maps real files passes a stable id of its own. fileIdPath: the name
// vn_getfileidpath gives (null: none).
vnode_t makeVnode(const char* path, enum vtype type, uint32_t vid = 0,
                  const char* fileIdPath = nullptr);
void releaseVnode(vnode_t vp);

// A process known to proc_find and proc_name until released.
proc_t makeProcess(int pid, int ppid, const char* name, uid_t uid, int version = 0);
// The version a process of this host has as its proc_pidversion: its start time, which with
// the pid names it (0 when it is gone).
int hostProcessVersion(int pid);
// On: proc_find also finds the host's processes that no makeProcess made (vigilex-host).
void findHostProcesses(bool on);
void releaseProcess(proc_t p);

// Makes p the calling thread's current process; returns the previous one (null: none).
proc_t setCurrentProcess(proc_t p);

class CurrentProcessScope {
public:
    explicit CurrentProcessScope(proc_t p) : previous_(setCurrentProcess(p)) {}
    ~CurrentProcessScope() { setCurrentProcess(previous_); }
    CurrentProcessScope(const CurrentProcessScope&) = delete;
    CurrentProcessScope& operator=(const CurrentProcessScope&) = delete;

private:
    proc_t previous_;
};

// Asks every listener of the vnode scope, on the calling thread acting as process proc (null:
// an operation whose context has no process). The answer is DENY when a listener denied,
// else ALLOW when one allowed, else DEFER. *error receives what a denying listener set.
int deliverVnodeAuthorization(proc_t proc, kauth_action_t action, vnode_t vp, vnode_t dvp = nullptr,
                              int* error = nullptr);

// Tells every listener of the file-operation scope, acting as proc, about a file operation.
void deliverFileOp(proc_t proc, kauth_action_t action, uintptr_t arg0, uintptr_t arg1,
                   uintptr_t arg2, uintptr_t arg3);
// The close of vp (known by path) with the given flags (KAUTH_FILEOP_CLOSE_MODIFIED or 0).
void deliverFileOpClose(proc_t proc, vnode_t vp, const char* path, int flags);

// Listeners currently registered in the named scope.
int listenerCount(const char* scope);

}  // namespace xnu
