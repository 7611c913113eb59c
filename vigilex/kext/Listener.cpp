#include "Listener.h"

#include <IOKit/IOLib.h>
#include <libkern/OSAtomic.h>
#include <string.h>
#include <strings.h>
#include <kern/clock.h>
#include <sys/errno.h>
#include <sys/proc.h>
#include <sys/systm.h>

#include "FSWKernelCommon.h"
#include "VnodeHelpers.h"
#include "de_zanvo_Utils.h"

OSDefineMetaClassAndStructors(Listener, OSObject)

    OSMallocTag gMallocTag = nullptr;

const char* const dont_scan_array[] = {
    "/tmp/avsock",
    "/tmp/avclient",
    "/tmp/uisock",
    "/var/log/zanvo/zvavserver.log",
    "/Applications/ZANVO Antivirus.app/Contents/MacOS/ZANVO Antivirus",
    ("/Applications/ZANVO Antivirus.app/Contents/Backend/ZANVO Antivirus Tray.app/Contents/"
     "MacOS/ZANVO Antivirus Tray"),
    "/Applications/ZANVO Antivirus.app/Contents/Backend/de.zanvo.av/sbin/zvavserver",
    "/Applications/ZANVO Antivirus.app/Contents/Backend/de.zanvo.av/sbin/zvavclientd",
    "/Applications/ZANVO Antivirus.app/Contents/Backend/de.zanvo.av/sbin/zvb2bclientd",
    "/Applications/ZANVO Antivirus.app/Contents/Backend/de.zanvo.av/sbin/zvavupdate",
    "/Applications/ZANVO Antivirus.app/Contents/Backend/de.zanvo.av/bin/zvavclient-cli",
    "/Applications/ZANVO Antivirus.app/Contents/de.zanvo.av/bin/zvavclientc",
    "/Library/LaunchDaemons/de.zanvo.zvkexthandler.plist",
    "/Library/LaunchDaemons/de.zanvo.scanserver.plist",
    "/usr/local/share/.zvscancache.db",
    "/usr/local/share/ScanReport.db-wal",
    "/usr/local/share/ScanReport.db-shm",
    "/usr/local/share/ScanReport.db",
    "/etc/zanvo/zvav.ini",
    "/private/tmp/avsock",
    "/private/etc/zanvo/zvav.ini",
    "/private/var/log/zanvo/zvavserver.log",
    "EOF",
};

const char* const de_zanvo_dont_scan_dirs[] = {"EOF"};

namespace {
const char kMallocTagName[] = "de.zanvo.zvvigilex";
const char kLockGroupName[] = "de.zanvo.zvvigilex";
const char kStopWaitMessage[] = "com_tamrix_driver_fswatch.RemoveListener";

// Reads and writes beyond this many running decisions are left unscanned, so that a slow scan
// server is not flooded with blocking requests; executions are never turned away.
const SInt32 kMaxInflightDecisions = 20;

// How often, at most, a clean mark's use looks whether the registered scan server still runs:
// the marks of its answers go within this time of its end.
const UInt64 kScanServerCheckIntervalNs = 100ULL * 1000 * 1000;
// Stopping polls for running callbacks this often (seconds), sleeping at least once so that
// callbacks the kernel had already dispatched get into the count.
const long kStopPollSeconds = 1;
const int kStopSleepPriority = 50;
// The largest file and archive the scan server is asked to scan: 500 MiB.
const unsigned kMaxScanSizeBytes = 524288000;

const char* const kBackupAndIndexNames[] = {"backupd", "mds", "backupd-helper"};

bool in_dont_scan_array(const char* path) {
    size_t len = strlen(path);
    for (const char* const* entry = dont_scan_array; strcasecmp(*entry, "EOF") != 0; ++entry)
        if (strlen(*entry) == len && strncasecmp(*entry, path, len) == 0)
            return true;
    return false;
}
}  // namespace

// Thin glue: each kauth callback enters the listener named by its cookie and calls one member;
// the callback count brackets the whole call so that stop can wait for it.
extern "C" {
static int listener_vnode_scope_cb(kauth_cred_t credential, void* idata, kauth_action_t action,
                                   uintptr_t arg0, uintptr_t arg1, uintptr_t arg2, uintptr_t arg3) {
    return Listener::VnodeScopeListener(credential, idata, action, arg0, arg1, arg2, arg3);
}
static int listener_fileop_scope_cb(kauth_cred_t credential, void* idata, kauth_action_t action,
                                    uintptr_t arg0, uintptr_t arg1, uintptr_t arg2,
                                    uintptr_t arg3) {
    return Listener::FileOpScopeListener(credential, idata, action, arg0, arg1, arg2, arg3);
}
}

int Listener::VnodeScopeListener(kauth_cred_t credential, void* idata, kauth_action_t action,
                                 uintptr_t arg0, uintptr_t arg1, uintptr_t arg2, uintptr_t arg3) {
    Listener* self = static_cast<Listener*>(idata);
    self->callbackEnter();
    int result = self->vnode_listen_event(
        credential, action, reinterpret_cast<vfs_context_t>(arg0), reinterpret_cast<vnode_t>(arg1),
        reinterpret_cast<vnode_t>(arg2), reinterpret_cast<int*>(arg3));
    self->callbackExit();
    return result;
}

int Listener::FileOpScopeListener(kauth_cred_t credential, void* idata, kauth_action_t action,
                                  uintptr_t arg0, uintptr_t arg1, uintptr_t arg2, uintptr_t arg3) {
    Listener* self = static_cast<Listener*>(idata);
    self->callbackEnter();
    self->fileop_listen_event(credential, action, reinterpret_cast<vnode_t>(arg0),
                              reinterpret_cast<const char*>(arg1), static_cast<int>(arg2), arg3);
    self->callbackExit();
    return KAUTH_RESULT_DEFER;
}

int Listener::UnknownScopeListener(kauth_cred_t, void* idata, kauth_action_t, uintptr_t, uintptr_t,
                                   uintptr_t, uintptr_t) {
    return static_cast<Listener*>(idata)->unknown_listen_event();
}

int Listener::unknown_listen_event() {
    return 0;
}

void Listener::callbackEnter() {
    OSIncrementAtomic(&m_callbacks);
}

void Listener::callbackExit() {
    if (OSDecrementAtomic(&m_callbacks) == 1 && __atomic_load_n(&m_stopping, __ATOMIC_ACQUIRE))
        wakeup(&m_inflight);
}

bool Listener::init() {
    m_fileChecker = nullptr;
    m_reportInterface = nullptr;
    m_inflight = 0;
    m_callbacks = 0;
    m_vnodeListener = nullptr;
    m_fileopListener = nullptr;
    m_profileCreated = false;
    m_ssrvPid = 0;
    m_ssrvVersion = 0;
    m_ssrvEnded = false;
    m_b2bPid = 0;
    m_cache = nullptr;
    m_scanning = true;
    return OSObject::init();
}

void Listener::free() {
    IOLog("Listener::free()\n");
    OSObject::free();
}

bool Listener::initialize() {
    gMallocTag = OSMalloc_Tagalloc(kMallocTagName, OSMT_DEFAULT);
    m_lockGroupAttr = lck_grp_attr_alloc_init();
    m_lockGroup = lck_grp_alloc_init(kLockGroupName, m_lockGroupAttr);
    if (!m_lockGroup)
        return false;
    m_listLock = lck_rw_alloc_init(m_lockGroup, LCK_ATTR_NULL);
    return m_listLock != nullptr;
}

void Listener::deinitialize() {
    // The excluded directories live in the tag's memory: free them before the tag goes.
    if (m_listLock)
        clear_excludes();
    if (gMallocTag) {
        OSMalloc_Tagfree(gMallocTag);
        gMallocTag = nullptr;
    }
    if (m_listLock) {
        lck_rw_free(m_listLock, m_lockGroup);
        m_listLock = nullptr;
    }
    if (m_lockGroup) {
        lck_grp_free(m_lockGroup);
        m_lockGroup = nullptr;
    }
    if (m_lockGroupAttr) {
        lck_grp_attr_free(m_lockGroupAttr);
        m_lockGroupAttr = nullptr;
    }
}

bool Listener::start(const char*, int, const char*) {
    IOLog("Listener::start ->\n");
    __atomic_store_n(&m_stopping, false, __ATOMIC_RELEASE);
    // The cache exists before the first callback can look at it.
    VNodeIDCache::init();
    m_cache = new VNodeIDCache;
    m_vnodeListener = kauth_listen_scope(KAUTH_SCOPE_VNODE, listener_vnode_scope_cb, this);
    if (!m_vnodeListener)
        IOLog("Listener:Install: Could not create listener.\n");
    m_fileopListener = kauth_listen_scope(KAUTH_SCOPE_FILEOP, listener_fileop_scope_cb, this);
    if (!m_fileopListener)
        IOLog("Listener:Install: Could not create File operations listener.\n");
    if (m_vnodeListener)
        return true;
    stop();
    return false;
}

void Listener::waitForCallbacks() {
    struct timespec interval = {kStopPollSeconds, 0};
    do {
        msleep(&m_inflight, nullptr, kStopSleepPriority, kStopWaitMessage, &interval);
    } while (__atomic_load_n(&m_inflight, __ATOMIC_ACQUIRE) > 0 ||
             __atomic_load_n(&m_callbacks, __ATOMIC_ACQUIRE) > 0);
}

bool Listener::stop() {
    __atomic_store_n(&m_stopping, true, __ATOMIC_RELEASE);
    if (m_vnodeListener) {
        kauth_unlisten_scope(m_vnodeListener);
        m_vnodeListener = nullptr;
    }
    if (m_fileopListener) {
        kauth_unlisten_scope(m_fileopListener);
        m_fileopListener = nullptr;
    }
    waitForCallbacks();
    if (m_cache) {
        delete m_cache;
        m_cache = nullptr;
        VNodeIDCache::free();
    }
    return true;
}

int Listener::vnode_type(vnode_t vp) {
    if (!vp || vnode_isdir(vp))
        return 2;
    if (vnode_islnk(vp))
        return 3;
    if (vnode_isfifo(vp))
        return 6;
    if (vnode_isblk(vp))
        return 4;
    if (vnode_ischr(vp))
        return 5;
    if (vnode_isreg(vp))
        return 1;
    if (vnode_vtype(vp) == VSOCK)
        return 7;
    return 8;
}

bool Listener::is_dir(vnode_t vp) {
    return vnode_type(vp) == 2;
}

bool Listener::excludedByList(const char* path) {
    if (!m_listLock)
        return false;
    lck_rw_lock_shared(m_listLock);
    bool excluded = m_excludedDirs.find_elem(path, my_paths_matcher) != nullptr;
    lck_rw_unlock_shared(m_listLock);
    return excluded;
}

bool Listener::requiresProcessing(vnode_t vp, const char* path, bool use_cache) {
    if (!scanning())
        return false;
    switch (vnode_type(vp)) {
        case 2:
        case 3:
        case 4:
        case 5:
        case 7:
            return false;
        default:
            break;
    }
    if (!path || !*path)
        return false;
    if (one_of_ours(path) == 0)
        return false;
    if (de_zanvo_Utils::is_subdir(path, de_zanvo_dont_scan_dirs))
        return false;
    if (use_cache && m_cache && m_cache->isClean(vnode_vid(vp)) && !scan_server_ended())
        return false;
    if (excludedByList(path))
        return false;
    return true;
}

int Listener::one_of_ours(const char* path) {
    if (!path)
        return -1;
    if (in_dont_scan_array(path))
        return 0;
    char sock_path[kSocketPathSize];
    m_sockPath.get(sock_path, sizeof(sock_path));
    return sock_path[0] && strcasecmp(path, sock_path) == 0 ? 0 : -1;
}

bool Listener::MatchPPidAndName(int ppid, const char* name) {
    if (ppid != 1 || !name)
        return false;
    for (const char* prefix : kBackupAndIndexNames)
        if (strncasecmp(name, prefix, strlen(prefix)) == 0)
            return true;
    return false;
}

bool Listener::is_backup_or_index_service(uid_t uid, int ppid, const char* name) {
    // Name and parent are anyone's to choose; the system's backup and indexing daemons also run
    // as root.
    return uid == 0 && MatchPPidAndName(ppid, name);
}

bool Listener::match_pids(UInt32 pid) {
    UInt32 ssrv = ssrvPid();
    UInt32 b2b = b2bPid();
    return ssrv == 0 || pid == ssrv || (b2b != 0 && pid == b2b);
}

bool Listener::requested_by_us(vfs_context_t context) {
    UInt32 ssrv = ssrvPid();
    if (ssrv == 0)
        return true;
    proc_t proc = vfs_context_proc(context);
    UInt32 pid = static_cast<UInt32>(proc_pid(proc));
    if (proc && is_scan_server(proc))
        return true;
    UInt32 b2b = b2bPid();
    if (proc && b2b != 0 && pid == b2b)
        return true;
    if (!proc)
        return false;
    char name[kProcNameSize];
    proc_name(proc_pid(proc), name, sizeof(name));
    return is_backup_or_index_service(kauth_cred_getuid(vfs_context_ucred(context)),
                                      proc_ppid(proc), name);
}

int Listener::vnode_listen_event(kauth_cred_t, kauth_action_t action, vfs_context_t context,
                                 vnode_t vp, vnode_t, int*) {
    const UInt32 bits = static_cast<UInt32>(action);
    const UInt32 data_bits = KAUTH_VNODE_READ_DATA | KAUTH_VNODE_WRITE_DATA | KAUTH_VNODE_EXECUTE;
    if ((bits & KAUTH_VNODE_ACCESS) || !(bits & data_bits))
        return KAUTH_RESULT_DEFER;
    if ((bits & (KAUTH_VNODE_READ_DATA | KAUTH_VNODE_WRITE_DATA)) &&
        __atomic_load_n(&m_inflight, __ATOMIC_RELAXED) > kMaxInflightDecisions)
        return KAUTH_RESULT_DEFER;
    if (!scanning())
        return KAUTH_RESULT_DEFER;

    OSIncrementAtomic(&m_inflight);
    int result = KAUTH_RESULT_DEFER;
    char* path = nullptr;
    char reply[kScanReplySize];
    // The filter reads the path only once it was built.
    errno_t path_error = CreateVnodePath(vp, &path, gMallocTag);
    memset(reply, 0, sizeof(reply));
    proc_t proc = vfs_context_proc(context);
    const UInt32 generation = registration();
    if (path_error == 0 && proc && path && m_fileChecker && requiresProcessing(vp, path, true) &&
        !requested_by_us(context)) {
        uid_t uid = kauth_cred_getuid(vfs_context_ucred(context));
        de_zanvo_scan_reason_t reason = (bits & KAUTH_VNODE_EXECUTE)      ? kScanReasonExecute
                                        : (bits & KAUTH_VNODE_READ_DATA)  ? kScanReasonRead
                                        : (bits & KAUTH_VNODE_WRITE_DATA) ? kScanReasonWrite
                                                                          : kScanReasonOther;
        char file_id[kVnodeFileIdNameSize];
        int verdict = m_fileChecker->check_file_for_infection(
            VnodeScanName(vp, path, file_id, sizeof(file_id)), kScanProfileName, uid, reason, reply,
            sizeof(reply));
        if (verdict == Infected) {
            IOLog(
                "Listener:vnode_listen_event: *****blocked for access(%d) -- %s, infected: "
                "requesting proc - %d\n",
                reason, path, proc_pid(proc));
            if (m_reportInterface)
                m_reportInterface->send_vir_info(uid, path, reply);
            result = KAUTH_RESULT_DENY;
        } else if (verdict == Clean && !(bits & KAUTH_VNODE_WRITE_DATA)) {
            store_clean(vp, generation);
        }
    }
    if (path)
        OSFree(path, kVnodePathSize, gMallocTag);
    OSDecrementAtomic(&m_inflight);
    return result;
}

int Listener::fileop_listen_event(kauth_cred_t credential, kauth_action_t action, vnode_t vp,
                                  const char* path, int flags, uintptr_t) {
    if (!scanning() || !vp || !path)
        return KAUTH_RESULT_DEFER;
    UInt32 ssrv = ssrvPid();
    UInt32 self = static_cast<UInt32>(proc_selfpid());
    UInt32 b2b = b2bPid();
    if (ssrv == 0 || is_scan_server(proc_self()) || (b2b != 0 && self == b2b))
        return KAUTH_RESULT_DEFER;
    char name[kProcNameSize];
    proc_selfname(name, sizeof(name));
    int ppid = proc_selfppid();
    if (is_backup_or_index_service(kauth_cred_getuid(credential), ppid, name)) {
        IOLog("Listener:fileop_listen_event: ***** Match PPid and Name true- %d ********\n:%s",
              ppid, name);
        return KAUTH_RESULT_DEFER;
    }
    if (action != KAUTH_FILEOP_CLOSE || flags != KAUTH_FILEOP_CLOSE_MODIFIED)
        return KAUTH_RESULT_DEFER;
    if (!m_fileChecker || !requiresProcessing(vp, path, false))
        return KAUTH_RESULT_DEFER;
    char reply[kScanReplySize];
    memset(reply, 0, sizeof(reply));
    uid_t uid = kauth_cred_getuid(credential);
    const UInt32 generation = registration();
    char file_id[kVnodeFileIdNameSize];
    int verdict = m_fileChecker->check_file_for_infection(
        VnodeScanName(vp, path, file_id, sizeof(file_id)), kScanProfileName, uid,
        kScanReasonModifiedClose, reply, sizeof(reply));
    if (verdict == Clean) {
        store_clean(vp, generation);
    } else if (verdict == Infected) {
        if (m_reportInterface)
            m_reportInterface->send_vir_info(uid, path, reply);
        if (m_cache)
            m_cache->invalidate(vnode_vid(vp));
    }
    return KAUTH_RESULT_DEFER;
}

bool Listener::is_scan_server(proc_t p) const {
    UInt32 ssrv = ssrvPid();
    return p && ssrv != 0 && static_cast<UInt32>(proc_pid(p)) == ssrv &&
           proc_pidversion(p) == __atomic_load_n(&m_ssrvVersion, __ATOMIC_ACQUIRE);
}

bool Listener::scan_server_ended() {
    const UInt32 pid = ssrvPid();
    const int version = __atomic_load_n(&m_ssrvVersion, __ATOMIC_ACQUIRE);
    // A registration of a process that was not found is not watched, nor one found ended.
    if (pid == 0 || version == 0 || __atomic_load_n(&m_ssrvEnded, __ATOMIC_ACQUIRE))
        return false;
    UInt64 now = 0, checked = __atomic_load_n(&m_ssrvCheckedAt, __ATOMIC_ACQUIRE);
    clock_get_uptime(&now);
    absolutetime_to_nanoseconds(now, &now);
    if (now - checked < kScanServerCheckIntervalNs ||
        !__atomic_compare_exchange_n(&m_ssrvCheckedAt, &checked, now, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return false;
    proc_t process = proc_find(static_cast<int>(pid));
    bool running = process && proc_pidversion(process) == version;
    if (process)
        proc_rele(process);
    if (running)
        return false;
    IOLog("Listener: the registered scan server (pid %u) has ended; its clean marks go\n", pid);
    // Once: the next scan server's answers count after its own registration.
    __atomic_store_n(&m_ssrvEnded, true, __ATOMIC_RELEASE);
    drop_clean_marks();
    return true;
}

void Listener::drop_clean_marks() {
    __atomic_add_fetch(&m_registration, 1, __ATOMIC_ACQ_REL);
    if (m_cache)
        m_cache->invalidateAll();
}

void Listener::store_clean(vnode_t vp, UInt32 generation) {
    if (!m_cache)
        return;
    m_cache->store(vnode_vid(vp));
    // A registration or removal since the scan began has dropped, or is dropping, the marks:
    // this one goes too, whichever of the two came first.
    if (registration() != generation)
        m_cache->invalidate(vnode_vid(vp));
}

bool Listener::set_ssrv_info(UInt32 pid, const char* path) {
    if (!path)
        return false;
    m_sockPath.set(path);
    char copy[kSocketPathSize];
    m_sockPath.get(copy, sizeof(copy));
    __atomic_store_n(&m_ssrvPid, pid, __ATOMIC_RELEASE);
    if (m_fileChecker)
        m_fileChecker->set_scan_sock_path(copy);
    drop_clean_marks();
    IOLog("Listener: success Setting sserv process id (%d); sock file: %s \n", pid, copy);
    if (!set_soa_opts())
        return false;
    __atomic_store_n(&m_profileCreated, true, __ATOMIC_RELEASE);
    return true;
}

bool Listener::set_soa_opts() {
    if (!m_fileChecker)
        return false;
    if (m_fileChecker->create_profile(kScanProfileName) != 0)
        return false;
    if (m_fileChecker->set_option(SCAN_OPTION_MAX_ARCHIVE_SIZE, kMaxScanSizeBytes,
                                  kScanProfileName) != 0)
        return false;
    return m_fileChecker->set_option(SCAN_OPTION_MAX_FILE_SIZE, kMaxScanSizeBytes,
                                     kScanProfileName) == 0;
}

bool Listener::clear_ssrv_info() {
    __atomic_store_n(&m_ssrvPid, 0u, __ATOMIC_RELEASE);
    drop_clean_marks();
    // Registration and removal may come from different user clients at once: delete once.
    if (__atomic_exchange_n(&m_profileCreated, false, __ATOMIC_ACQ_REL)) {
        if (m_fileChecker)
            m_fileChecker->delete_profile(kScanProfileName);
    }
    // The listener keeps its copy of the path, so that socket stays excluded from scanning.
    if (m_fileChecker)
        m_fileChecker->set_scan_sock_path("");
    return true;
}

int Listener::send_virus_info_to_client(unsigned uid, const char* path, int, const char* reply) {
    return m_reportInterface ? m_reportInterface->send_vir_info(uid, path, reply) : 0;
}

int Listener::scanreq_enabler(bool enable) {
    IOLog("Listener::scanreq_enabler_cbtype (bool enable) --> enable = %d\n", enable);
    __atomic_store_n(&m_scanning, enable, __ATOMIC_RELEASE);
    return 0;
}

int Listener::scanreq_excludedir(const char* path) {
    IOLog("Listener::scanreq_excludedir_cbtype: %s\n", path ? path : "(null)");
    if (!path)
        return EINVAL;
    size_t size = strlen(path) + 1;
    char* copy = static_cast<char*>(OSMalloc(static_cast<UInt32>(size), gMallocTag));
    if (!copy)
        return ENOMEM;
    memcpy(copy, path, size);
    lck_rw_lock_exclusive(m_listLock);
    int added = m_excludedDirs.new_elem(copy);
    lck_rw_unlock_exclusive(m_listLock);
    // A full list stays as it is, and the caller learns that the directory is not excluded.
    if (added != 0) {
        IOLog("Listener::scanreq_excludedir_cbtype: not added (%d)\n", added);
        OSFree(copy, static_cast<UInt32>(size), gMallocTag);
    }
    return added;
}

int Listener::scanreq_clear_excludedir(const char* path) {
    if (!path) {
        IOLog("Listener::scanreq_clear_excludedir_cbtype: NULL \n");
        return EINVAL;
    }
    IOLog("Listener::scanreq_clear_excludedir_cbtype: %s\n", path);
    lck_rw_lock_exclusive(m_listLock);
    char* removed = static_cast<char*>(m_excludedDirs.remove_elem(path, my_str_matcher));
    lck_rw_unlock_exclusive(m_listLock);
    if (removed)
        OSFree(removed, static_cast<UInt32>(strlen(removed) + 1), gMallocTag);
    return 0;
}

int Listener::scanreq_clear_all_excludes() {
    IOLog("Listener::scanreq_clear_all_excludes;\n");
    clear_excludes();
    return 0;
}

void Listener::clear_excludes() {
    lck_rw_lock_exclusive(m_listLock);
    while (char* entry = static_cast<char*>(m_excludedDirs.remove_elem())) {
        IOLog("Listener::scanreq_clear_all_excludes, deleted entry %s;\n", entry);
        OSFree(entry, static_cast<UInt32>(strlen(entry) + 1), gMallocTag);
    }
    lck_rw_unlock_exclusive(m_listLock);
}

void Listener::clear_exclude_pids() {
    lck_rw_lock_exclusive(m_listLock);
    while (m_excludedPids.remove_elem()) {
    }
    lck_rw_unlock_exclusive(m_listLock);
}

int Listener::scanreq_exclude_b2b_pid(int pid) {
    IOLog("Listener::scanreq_register_exclude_pid_cbtype: %d ;\n", pid);
    lck_rw_lock_exclusive(m_listLock);
    __atomic_store_n(&m_b2bPid, static_cast<UInt32>(pid), __ATOMIC_RELEASE);
    lck_rw_unlock_exclusive(m_listLock);
    return 0;
}

int Listener::scanreq_clear_b2b_pid() {
    IOLog("Listener::scanreq_register_clear_pid_cbtype %d\n", b2bPid());
    lck_rw_lock_exclusive(m_listLock);
    __atomic_store_n(&m_b2bPid, 0u, __ATOMIC_RELEASE);
    lck_rw_unlock_exclusive(m_listLock);
    return 0;
}

int Listener::scanhandler_status(UInt8* out) {
    IOLog("Listener::scanhandler_status_cbtype: %d \n", scanning());
    if (!out)
        return EINVAL;
    *out = scanning() ? 1 : 0;
    return 0;
}
