#include "CtlHandlerB2B.h"

#include <IOKit/IOLib.h>
#include <libkern/OSByteOrder.h>
#include <libkern/libkern.h>
#include <sys/errno.h>
#include <sys/systm.h>

#include "FSWKernelCommon.h"

namespace {
// Largest report message, header included; a payload is cut to fit it.
const uint32_t kMaxMessageSize = 2048;
const uint32_t kHeaderSize = sizeof(CtlMsgHeader);
// Largest directory path an option may carry.
const size_t kMaxOptionPath = 1023;
const char kDetachWaitMessage[] = "CtlHandlerB2B_detach";
}  // namespace

CtlHandlerB2B* CtlHandlerB2B::mInstance = nullptr;
bool CtlHandlerB2B::mbInitialized = false;
bool CtlHandlerB2B::mbIsConnected = false;
uint32_t CtlHandlerB2B::mCtlUnitId = 0;
lck_attr_t* CtlHandlerB2B::mLockAttr = nullptr;
lck_grp_attr_t* CtlHandlerB2B::mGroupAttr = nullptr;
lck_grp_t* CtlHandlerB2B::mLockGroup = nullptr;
lck_mtx_t* CtlHandlerB2B::mMutex = nullptr;
uint32_t CtlHandlerB2B::mHandlerCalls = 0;

CtlHandlerB2B::CtlHandlerB2B() : m_ctlRef(nullptr), m_scanHandler(nullptr) {
    memset(&m_reg, 0, sizeof(m_reg));
}

CtlHandlerB2B::~CtlHandlerB2B() {}

CtlHandlerB2B* CtlHandlerB2B::init(const char* name) {
    IOLog("CtlHandlerB2B::init : \n");
    // A control that could not be deregistered at the last tear-down still holds its client:
    // its locks and instance were kept for it and are used again.
    if (!mMutex) {
        mLockAttr = lck_attr_alloc_init();
        if (mLockAttr)
            lck_attr_setdebug(mLockAttr);
        mGroupAttr = lck_grp_attr_alloc_init();
        mLockGroup = lck_grp_alloc_init("CtlHandlerB2B_connect_lock", mGroupAttr);
        if (mLockGroup)
            mMutex = lck_mtx_alloc_init(mLockGroup, mLockAttr);
        if (!mLockGroup || !mMutex) {
            if (!mMutex)
                IOLog("CtlHandlerB2B::init : mMutex = NULL\n");
            free();
            if (mLockGroup)
                lck_grp_free(mLockGroup);
            if (mGroupAttr)
                lck_grp_attr_free(mGroupAttr);
            if (mLockAttr)
                lck_attr_free(mLockAttr);
            mLockGroup = nullptr;
            mGroupAttr = nullptr;
            mLockAttr = nullptr;
            return mInstance;
        }
    }
    IOLog("CtlHandlerB2B::init: initialized successfully\n");
    lck_mtx_lock(mMutex);
    __atomic_store_n(&mbInitialized, true, __ATOMIC_RELEASE);
    if (!mInstance)
        mInstance = new CtlHandlerB2B();
    lck_mtx_unlock(mMutex);
    if (!mInstance)
        return nullptr;

    IOLog("CtlHandlerB2B: Register %s \n", name);
    if (!mInstance->m_ctlRef)
        mInstance->ctlRegister(name);
    return mInstance;
}

errno_t CtlHandlerB2B::ctlRegister(const char* name) {
    memset(&m_reg, 0, sizeof(m_reg));
    if (name)
        strncpy(m_reg.ctl_name, name, sizeof(m_reg.ctl_name) - 1);
    m_reg.ctl_id = 0;
    m_reg.ctl_unit = 0;
    m_reg.ctl_flags = CTL_FLAG_PRIVILEGED | CTL_FLAG_REG_SOCK_STREAM;
    m_reg.ctl_sendsize = 0;
    m_reg.ctl_recvsize = 0;
    m_reg.ctl_connect = handleConnect;
    m_reg.ctl_disconnect = handleDisconnect;
    m_reg.ctl_send = handleWrite;
    m_reg.ctl_setopt = handleSetOpt;
    m_reg.ctl_getopt = handleGetOpt;
    errno_t result = ctl_register(&m_reg, &m_ctlRef);
    if (result != 0)
        m_ctlRef = nullptr;
    IOLog("CtlHandlerB2B::ctlRegister result - %d \n", result);
    return result;
}

errno_t CtlHandlerB2B::ctlDeRegister() {
    errno_t result = m_ctlRef ? ctl_deregister(m_ctlRef) : 0;
    if (result == 0)
        m_ctlRef = nullptr;
    IOLog("CtlHandlerB2B::ctlDeRegister result = %d\n", result);
    return result;
}

bool CtlHandlerB2B::chkAndMarkExit() {
    lck_mtx_lock(mMutex);
    bool wasClear = !__atomic_load_n(&mbInitialized, __ATOMIC_ACQUIRE);
    __atomic_store_n(&mbInitialized, false, __ATOMIC_RELEASE);
    lck_mtx_unlock(mMutex);
    return wasClear;
}

void CtlHandlerB2B::free() {
    if (!mInstance || !mMutex)
        return;
    if (chkAndMarkExit())
        return;
    if (__atomic_load_n(&mbIsConnected, __ATOMIC_ACQUIRE))
        IOLog("CtlHandlerB2B::free -> Cannot notify client(Error %d), Must exit\n", EINVAL);
    if (mInstance->ctlDeRegister() != 0) {
        // The kernel keeps a control with a client registered and may still call it: keep the
        // instance and its locks, and let the options reach no listener any more.
        mInstance->set_scan_handler(nullptr);
        return;
    }
    lck_mtx_free(mMutex, mLockGroup);
    mMutex = nullptr;
    lck_grp_free(mLockGroup);
    mLockGroup = nullptr;
    lck_grp_attr_free(mGroupAttr);
    mGroupAttr = nullptr;
    if (mLockAttr)
        lck_attr_free(mLockAttr);
    mLockAttr = nullptr;
    delete mInstance;
    mInstance = nullptr;
}

int CtlHandlerB2B::set_scan_handler(IScanHandler* handler) {
    if (!mMutex) {
        __atomic_store_n(&m_scanHandler, handler, __ATOMIC_RELEASE);
        return 0;
    }
    lck_mtx_lock(mMutex);
    __atomic_store_n(&m_scanHandler, handler, __ATOMIC_RELEASE);
    // The driver frees the old handler next: the option calls still in it must end first.
    while (mHandlerCalls > 0)
        msleep(&mHandlerCalls, mMutex, 0, kDetachWaitMessage, nullptr);
    lck_mtx_unlock(mMutex);
    return 0;
}

IScanHandler* CtlHandlerB2B::acquireScanHandler() {
    if (!mMutex)
        return nullptr;
    lck_mtx_lock(mMutex);
    IScanHandler* handler =
        mInstance ? __atomic_load_n(&mInstance->m_scanHandler, __ATOMIC_ACQUIRE) : nullptr;
    if (handler)
        ++mHandlerCalls;
    lck_mtx_unlock(mMutex);
    return handler;
}

void CtlHandlerB2B::releaseScanHandler() {
    lck_mtx_lock(mMutex);
    if (--mHandlerCalls == 0)
        wakeup(&mHandlerCalls);
    lck_mtx_unlock(mMutex);
}

errno_t CtlHandlerB2B::handleConnect(kern_ctl_ref, struct sockaddr_ctl* sac, void**) {
    if (!mMutex || !__atomic_load_n(&mbInitialized, __ATOMIC_ACQUIRE)) {
        IOLog("CtlHandlerB2B::handleConnect - not configured.\n");
        return ENXIO;
    }
    errno_t result = 0;
    lck_mtx_lock(mMutex);
    if (__atomic_load_n(&mbIsConnected, __ATOMIC_ACQUIRE) ||
        !__atomic_load_n(&mbInitialized, __ATOMIC_ACQUIRE)) {
        result = EBUSY;
    } else {
        __atomic_store_n(&mCtlUnitId, sac ? sac->sc_unit : 0, __ATOMIC_RELEASE);
        __atomic_store_n(&mbIsConnected, true, __ATOMIC_RELEASE);
    }
    lck_mtx_unlock(mMutex);
    return result;
}

errno_t CtlHandlerB2B::handleDisconnect(kern_ctl_ref, uint32_t, void*) {
    if (!mMutex || !__atomic_load_n(&mbInitialized, __ATOMIC_ACQUIRE)) {
        IOLog("CtlHandlerB2B::handleDisconnect - not configured.\n");
        if (mMutex)
            lck_mtx_lock(mMutex);
        __atomic_store_n(&mbIsConnected, false, __ATOMIC_RELEASE);
        __atomic_store_n(&mCtlUnitId, 0u, __ATOMIC_RELEASE);
        if (mMutex)
            lck_mtx_unlock(mMutex);
        return ENXIO;
    }
    errno_t result = 0;
    lck_mtx_lock(mMutex);
    if (!__atomic_load_n(&mbIsConnected, __ATOMIC_ACQUIRE)) {
        IOLog("CtlHandlerB2B::handleDisconnect - not connected.\n");
        result = ENOTCONN;
    }
    __atomic_store_n(&mbIsConnected, false, __ATOMIC_RELEASE);
    __atomic_store_n(&mCtlUnitId, 0u, __ATOMIC_RELEASE);
    lck_mtx_unlock(mMutex);
    // The daemon is gone, so its accesses are scanned again; its exclusions and switch stay.
    IScanHandler* handler = acquireScanHandler();
    if (handler) {
        handler->scanreq_clear_b2b_pid();
        releaseScanHandler();
    } else {
        IOLog("clear_excludes: Not implemented\n");
    }
    return result;
}

errno_t CtlHandlerB2B::handleWrite(kern_ctl_ref, uint32_t, void*, mbuf_t m, int) {
    IOLog("Client write not implemented..\n");
    if (m)
        mbuf_freem(m);
    return EINVAL;
}

errno_t CtlHandlerB2B::handleSetOpt(kern_ctl_ref, uint32_t, void*, int opt, void* data,
                                    size_t len) {
    IOLog("CtlHandlerB2B::handleSetOpt ***************************** \n");
    IScanHandler* handler = acquireScanHandler();
    errno_t result = setOption(handler, opt, data, len);
    if (handler)
        releaseScanHandler();
    return result;
}

errno_t CtlHandlerB2B::setOption(IScanHandler* handler, int opt, void* data, size_t len) {
    switch (opt) {
        case kFSWCtlOptExcludeDir:
        case kFSWCtlOptClearExcludes: {
            const char* name = opt == kFSWCtlOptExcludeDir ? "exclude_dir" : "clear_excludes";
            if (!data || len == 0) {
                IOLog("%s: null data or length 0\n", name);
                return EINVAL;
            }
            if (len > kMaxOptionPath)
                return EINVAL;
            if (!handler) {
                IOLog("%s: Not implemented\n", name);
                return EPERM;
            }
            char path[kMaxOptionPath + 1];
            memset(path, 0, sizeof(path));
            memcpy(path, data, len);
            path[len] = 0;
            return opt == kFSWCtlOptExcludeDir ? handler->scanreq_excludedir(path)
                                               : handler->scanreq_clear_excludedir(path);
        }
        case kFSWCtlOptExcludePid: {
            if (!data || len == 0) {
                IOLog("exclude_pid: null data or length 0\n");
                return EINVAL;
            }
            // A pid takes four bytes; a shorter value cannot name one.
            if (len < sizeof(uint32_t))
                return EINVAL;
            if (!handler) {
                IOLog("exclude_dir: Not implemented\n");
                return EPERM;
            }
            uint32_t pid;
            memcpy(&pid, data, sizeof(pid));
            return handler->scanreq_exclude_b2b_pid((int)pid);
        }
        case kFSWCtlOptClearAllExcludes:
        case kFSWCtlOptClearExcludePid:
            if (!handler) {
                IOLog("clear_excludes: Not implemented\n");
                return EPERM;
            }
            return opt == kFSWCtlOptClearAllExcludes ? handler->scanreq_clear_all_excludes()
                                                     : handler->scanreq_clear_b2b_pid();
        case kFSWCtlOptDisableKext:
        case kFSWCtlOptEnableKext:
            if (!handler) {
                IOLog(opt == kFSWCtlOptDisableKext ? "disable_kext: Not implemented\n"
                                                   : "enable_kext: Not implemented\n");
                return EPERM;
            }
            return handler->scanreq_enabler(opt == kFSWCtlOptEnableKext);
        default:
            return EINVAL;
    }
}

errno_t CtlHandlerB2B::handleGetOpt(kern_ctl_ref, uint32_t, void*, int, void* data, size_t* len) {
    if (!data || !len)
        return EINVAL;
    uint8_t status = 0;
    errno_t result = 0;
    IScanHandler* handler = acquireScanHandler();
    if (handler) {
        result = handler->scanhandler_status(&status);
        releaseScanHandler();
    } else {
        IOLog("get_kext_status: Not implemented\n");
        result = EPERM;
    }
    *(uint8_t*)data = status;
    *len = 1;
    return result;
}

int CtlHandlerB2B::send_vir_info(unsigned uid, const char* path, const char* reply) {
    if (!reply) {
        IOLog("CtlHandlerB2B:: virus info null\n");
        return 0;
    }
    if (!__atomic_load_n(&mbIsConnected, __ATOMIC_ACQUIRE)) {
        IOLog("CtlHandlerB2B::send virus info: Not connected.\n");
        return ENOENT;
    }
    if (!path)
        path = "";
    char uidText[16];
    snprintf(uidText, sizeof(uidText), "%d", (int)uid);
    const char kSeparator[] = "####";
    size_t total = strlen(uidText) + strlen(path) + strlen(reply) + 2 * (sizeof(kSeparator) - 1);
    if (total > kMaxMessageSize - 1) {
        IOLog("CtlHandlerB2B::send_vir_info: Cannot send data to client, too large\n");
        return 0;
    }
    char text[kMaxMessageSize];
    memset(text, 0, sizeof(text));
    snprintf(text, sizeof(text), "%s%s%s%s%s", uidText, kSeparator, path, kSeparator, reply);

    mbuf_t packet = nullptr;
    int size = 0;
    errno_t result = fill_mbuf(&packet, kFSWCtlMsgInfection, (uint32_t)total, text, &size);
    if (result != 0) {
        IOLog("CtlHandlerB2B::send_vir_info(): fill_mbuf failed.");
        return result;
    }
    result = ctl_enqueuembuf(m_ctlRef, __atomic_load_n(&mCtlUnitId, __ATOMIC_ACQUIRE), packet,
                             CTL_DATA_EOR);
    if (result != 0) {
        IOLog("CtlHandlerB2B::send_vir_info(): ctl_enqueuembuf failed ");
        if (result == EINVAL)
            IOLog("CtlHandlerB2B::send_vir_info(): ctl_enqueuembuf invalid parameter ");
        if (result == ENOBUFS)
            IOLog("CtlHandlerB2B::send_vir_info(): ctl_enqueuembuf failed ");
        mbuf_freem(packet);
    }
    return result;
}

errno_t CtlHandlerB2B::fill_mbuf(mbuf_t* packet, uint32_t type, uint32_t length, const char* text,
                                 int* size) {
    if (!packet) {
        IOLog("fill_mbuf -> header null, returning (%d),\n", EINVAL);
        return EINVAL;
    }
    if (!text) {
        IOLog("fill_mbuf -> info null, returning (%d),\n", EINVAL);
        return EINVAL;
    }
    if (length + kHeaderSize > kMaxMessageSize) {
        IOLog("fill_mbuf -> info larger than expectred; truncating to %d,\n", kMaxMessageSize);
        length = kMaxMessageSize - kHeaderSize;
    }
    size_t msgSize = length ? length + kHeaderSize : sizeof(uint32_t);

    size_t space = 0;
    errno_t result =
        ctl_getenqueuespace(m_ctlRef, __atomic_load_n(&mCtlUnitId, __ATOMIC_ACQUIRE), &space);
    if (result != 0 || space < msgSize) {
        IOLog("fill_mbuf -> membuf limit hit: %d,\n", result);
        IOLog("fill_mbuf -> info larger than what can be sent at present; %d,\n", (int)msgSize);
        IOLog("fill_mbuf -> allocating membuf failed: %d,\n", EAGAIN);
        return EAGAIN;
    }
    result = mbuf_allocpacket(MBUF_WAITOK, msgSize, nullptr, packet);
    if (result != 0) {
        IOLog("fill_mbuf -> allocating membuf failed: %d,\n", result);
        return result;
    }
    unsigned char message[kMaxMessageSize];
    CtlMsgHeader header;
    header.type = OSSwapHostToBigInt32(type);
    header.length = OSSwapHostToBigInt32(length);
    memcpy(message, &header, kHeaderSize);
    if (length)
        memcpy(message + kHeaderSize, text, length);
    result = mbuf_copyback(*packet, 0, msgSize, message, MBUF_WAITOK);
    if (result != 0) {
        IOLog("fill_mbuf -> copyback membuf failed: %d,\n", result);
        mbuf_freem(*packet);
        *packet = nullptr;
        if (size)
            *size = -1;
        return result;
    }
    if (size)
        *size = (int)msgSize;
    return 0;
}
