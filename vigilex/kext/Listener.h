// The access listener: asks the scan server about reads, writes and executions of files, refuses
// infected ones and reports them, and rescans files closed after a write. It never grants an
// access: it refuses it or leaves it to the kernel's other listeners.
#pragma once

#include <kern/locks.h>
#include <libkern/OSMalloc.h>
#include <libkern/c++/OSObject.h>
#include <sys/kauth.h>
#include <sys/vnode.h>

#include "IClientHandler.h"
#include "IFileChecker.h"
#include "IScanHandler.h"
#include "VNodeIDCache.h"
#include "de_zanvo_AtomicPath.h"
#include "de_zanvo_llist.h"

// The extension's memory tag; made and freed by the listener.
extern OSMallocTag gMallocTag;

// The product's own files and sockets (exact length, any case), ending with "EOF".
extern const char* const dont_scan_array[];
// Directories never scanned, ending with "EOF".
extern const char* const de_zanvo_dont_scan_dirs[];

enum {
    kSocketPathSize = 256,
    kScanReplySize = 2048,
    kProcNameSize = 100,
};

class Listener : public OSObject, public IScanHandler {
    OSDeclareDefaultStructors(Listener)

        public :
        // Not part of the driver's start sequence: it also switches scanning on.
        bool init() override;

    void setFileChecker(IFileChecker* checker) { m_fileChecker = checker; }
    void setReportInterface(IClientHandler* handler) { m_reportInterface = handler; }

    bool initialize();
    void deinitialize();
    // The arguments decide nothing.
    bool start(const char* name = nullptr, int length = 0, const char* other = nullptr);
    // Removes the listeners and returns once no callback runs any more.
    bool stop();

    bool set_ssrv_info(UInt32 pid, const char* path);
    bool clear_ssrv_info();
    // The registered scan server's pid version (proc_pidversion), given before set_ssrv_info:
    // only the process with both is the scan server.
    void set_ssrv_version(int version) {
        __atomic_store_n(&m_ssrvVersion, version, __ATOMIC_RELEASE);
        __atomic_store_n(&m_ssrvEnded, false, __ATOMIC_RELEASE);
    }

    // kauth callbacks, with the listener as cookie.
    static int VnodeScopeListener(kauth_cred_t credential, void* idata, kauth_action_t action,
                                  uintptr_t arg0, uintptr_t arg1, uintptr_t arg2, uintptr_t arg3);
    static int FileOpScopeListener(kauth_cred_t credential, void* idata, kauth_action_t action,
                                   uintptr_t arg0, uintptr_t arg1, uintptr_t arg2, uintptr_t arg3);
    static int UnknownScopeListener(kauth_cred_t credential, void* idata, kauth_action_t action,
                                    uintptr_t arg0, uintptr_t arg1, uintptr_t arg2, uintptr_t arg3);

    int vnode_listen_event(kauth_cred_t credential, kauth_action_t action, vfs_context_t context,
                           vnode_t vp, vnode_t dvp, int* errorp);
    int fileop_listen_event(kauth_cred_t credential, kauth_action_t action, vnode_t vp,
                            const char* path, int flags, uintptr_t arg3);
    int unknown_listen_event();

    bool requiresProcessing(vnode_t vp, const char* path, bool use_cache);
    bool requested_by_us(vfs_context_t context);

    // File type code of a vnode: 1 regular, 2 none or directory, 3 link, 4 block device,
    // 5 character device, 6 FIFO, 7 socket, 8 other.
    static int vnode_type(vnode_t vp);
    static bool is_dir(vnode_t vp);
    int one_of_ours(const char* path);
    bool match_pids(UInt32 pid);
    static bool MatchPPidAndName(int ppid, const char* name);
    bool set_soa_opts();
    void clear_excludes();
    void clear_exclude_pids();
    int send_virus_info_to_client(unsigned uid, const char* path, int reason, const char* reply);

    // IScanHandler
    int scanreq_enabler(bool enable) override;
    int scanreq_excludedir(const char* path) override;
    int scanreq_clear_excludedir(const char* path) override;
    int scanreq_clear_all_excludes() override;
    int scanreq_exclude_b2b_pid(int pid) override;
    int scanreq_clear_b2b_pid() override;
    int scanhandler_status(UInt8* out) override;

protected:
    void free() override;

private:
    bool scanning() const { return __atomic_load_n(&m_scanning, __ATOMIC_ACQUIRE); }
    UInt32 ssrvPid() const { return __atomic_load_n(&m_ssrvPid, __ATOMIC_ACQUIRE); }
    // Whether p is the registered scan server: its pid, and the version it had then.
    bool is_scan_server(proc_t p) const;
    // A registration or removal: the clean marks of the answers of the scan server before it
    // go, and marks of answers still coming are not kept.
    void drop_clean_marks();
    // Whether the registered scan server was found ended just now (looked at most once in a
    // while); its clean marks are then dropped.
    bool scan_server_ended();
    void store_clean(vnode_t vp, UInt32 generation);
    UInt32 registration() const { return __atomic_load_n(&m_registration, __ATOMIC_ACQUIRE); }
    UInt32 b2bPid() const { return __atomic_load_n(&m_b2bPid, __ATOMIC_ACQUIRE); }
    static bool is_backup_or_index_service(uid_t uid, int ppid, const char* name);
    bool excludedByList(const char* path);
    void callbackEnter();
    void callbackExit();
    void waitForCallbacks();

    // Default member values: the object's constructors come from the metaclass macros.
    IFileChecker* m_fileChecker = nullptr;
    IClientHandler* m_reportInterface = nullptr;
    SInt32 m_inflight = 0;  // vnode-scope decisions that passed the first filters
    kauth_listener_t m_vnodeListener = nullptr;
    kauth_listener_t m_fileopListener = nullptr;
    bool m_profileCreated = false;
    lck_grp_t* m_lockGroup = nullptr;
    lck_grp_attr_t* m_lockGroupAttr = nullptr;
    lck_rw_t* m_listLock = nullptr;
    UInt32 m_ssrvPid = 0;
    int m_ssrvVersion = 0;
    UInt32 m_registration = 0;   // counts registrations and removals
    UInt64 m_ssrvCheckedAt = 0;  // uptime in ns when scan_server_ended last looked
    bool m_ssrvEnded = false;    // the registered scan server was found ended
    UInt32 m_b2bPid = 0;
    de_zanvo_AtomicPath m_sockPath{kSocketPathSize - 1, ""};
    VNodeIDCache* m_cache = nullptr;
    bool m_scanning = false;
    de_zanvo_llist m_excludedDirs;
    de_zanvo_llist m_excludedPids;
    // Callbacks of both scopes inside the listener now; stop waits for it to reach zero.
    SInt32 m_callbacks = 0;
    bool m_stopping = false;
};
