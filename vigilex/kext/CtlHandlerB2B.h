// The kernel-control channel to the business-client daemon: one client at a time; its socket
// options drive the listener's scan handler, and refused files are reported back to it.
#pragma once

#include <sys/kern_control.h>
#include <sys/kpi_mbuf.h>
#include <kern/locks.h>

#include "IClientHandler.h"
#include "IScanHandler.h"

// Nothing calls the per-option helpers (exclude_dir and the like, get_kext_status), send_exit,
// can_send or the second, filter control (register_filter_control): they are left out.
class CtlHandlerB2B : public IClientHandler {
public:
    // Sets the channel up and registers the control; null when the locks cannot be created.
    static CtlHandlerB2B* init(const char* name);
    // Tears the channel down; only the first call after init does anything.
    static void free();

    // Once this returns, the previous handler is called no more and no call is still in it.
    int set_scan_handler(IScanHandler* handler);
    int send_vir_info(unsigned uid, const char* path, const char* reply) override;
    ~CtlHandlerB2B() override;

    // Builds one report message (header and payload) in a new packet.
    errno_t fill_mbuf(mbuf_t* packet, uint32_t type, uint32_t length, const char* text, int* size);

    static errno_t handleConnect(kern_ctl_ref kctlref, struct sockaddr_ctl* sac, void** unitinfo);
    static errno_t handleDisconnect(kern_ctl_ref kctlref, uint32_t unit, void* unitinfo);
    static errno_t handleWrite(kern_ctl_ref kctlref, uint32_t unit, void* unitinfo, mbuf_t m,
                               int flags);
    static errno_t handleSetOpt(kern_ctl_ref kctlref, uint32_t unit, void* unitinfo, int opt,
                                void* data, size_t len);
    static errno_t handleGetOpt(kern_ctl_ref kctlref, uint32_t unit, void* unitinfo, int opt,
                                void* data, size_t* len);

private:
    CtlHandlerB2B();
    errno_t ctlRegister(const char* name);
    errno_t ctlDeRegister();
    static bool chkAndMarkExit();
    // The scan handler held for one call (null: none), and its release after the call.
    static IScanHandler* acquireScanHandler();
    static void releaseScanHandler();
    // The work of handleSetOpt, with the handler it holds.
    static errno_t setOption(IScanHandler* handler, int opt, void* data, size_t len);

    struct kern_ctl_reg m_reg;
    kern_ctl_ref m_ctlRef;
    IScanHandler* m_scanHandler;

    static CtlHandlerB2B* mInstance;
    static bool mbInitialized;
    static bool mbIsConnected;
    static uint32_t mCtlUnitId;
    static lck_attr_t* mLockAttr;
    static lck_grp_attr_t* mGroupAttr;
    static lck_grp_t* mLockGroup;
    static lck_mtx_t* mMutex;
    // Calls in the scan handler right now; guarded by mMutex.
    static uint32_t mHandlerCalls;
};
