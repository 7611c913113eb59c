// The listener's two interfaces toward the kernel-control channel: the business-client daemon
// drives the scan handler; the listener reports refused files to the client handler.
#pragma once

#include <stdint.h>

// Reports an infected file to the business-client daemon; returns an errno.
class IClientHandler {
public:
    virtual int send_vir_info(unsigned uid, const char* path, const char* reply) = 0;
    virtual ~IClientHandler() {}
};

// What the business-client daemon may change. Each returns 0, or 22 for a null argument.
class IScanHandler {
public:
    virtual int scanreq_enabler(bool enable) = 0;
    virtual int scanreq_excludedir(const char* path) = 0;
    virtual int scanreq_clear_excludedir(const char* path) = 0;
    virtual int scanreq_clear_all_excludes() = 0;
    virtual int scanreq_exclude_b2b_pid(int pid) = 0;
    virtual int scanreq_clear_b2b_pid() = 0;
    virtual int scanhandler_status(uint8_t* out) = 0;
};
