// What the business-client daemon drives in the listener: the switch, the excluded
// directories and its own process id. Results are errno values.
#pragma once

#include <libkern/OSTypes.h>

class IScanHandler {
public:
    virtual int scanreq_enabler(bool enable) = 0;
    virtual int scanreq_excludedir(const char* path) = 0;
    virtual int scanreq_clear_excludedir(const char* path) = 0;
    virtual int scanreq_clear_all_excludes() = 0;
    virtual int scanreq_exclude_b2b_pid(int pid) = 0;
    virtual int scanreq_clear_b2b_pid() = 0;
    virtual int scanhandler_status(UInt8* out) = 0;
};
