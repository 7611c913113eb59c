// The listener's file checker: asks the scan server over its local socket, one connection per
// request, and turns the reply into a verdict.
#pragma once

#include "IFileChecker.h"
#include "de_zanvo_AtomicPath.h"

class IOService;

enum { kScanSockPathSize = 108, kShortRequestSize = 100, kScanRequestSize = 2048 };

class scan_connector : public virtual IFileChecker {
public:
    scan_connector();

    int check_file_for_infection(const char* path, const char* profile, long uid,
                                 de_zanvo_scan_reason_t reason, char* reply,
                                 unsigned reply_size) override;
    int file_access_notification(const char* path, long uid, access_type_t type) override;
    void set_scan_sock_path(const char* path) override;
    int create_profile(const char* profile) override;
    int set_option(SCAN_OPTION option, unsigned value, const char* profile) override;
    int delete_profile(const char* profile) override;
    ~scan_connector() override;

    void set_service(IOService* service) { m_service = service; }
    // The registered scan server's process: its pid (0 for none) and pid version. Whoever
    // listens on the socket path is taken for the scan server only when it runs as root or is
    // this very process, not a later one given the same pid.
    void set_scan_server(UInt32 pid, int version) {
        UInt64 process = (static_cast<UInt64>(pid) << 32) | static_cast<UInt32>(version);
        __atomic_store_n(&m_scan_server, process, __ATOMIC_RELEASE);
    }
    // Builds profile "#set:" option "=" value; -1 for an unknown option or a text that does not
    // fit.
    static int serialize_set_opt_str(SCAN_OPTION option, unsigned value, const char* profile,
                                     char* buffer, unsigned size);
    static int scanopt_to_str(SCAN_OPTION option, char* buffer);
    static const char* own_strnstr(const char* text, const char* needle, unsigned limit);

    // The scan server's socket path, shared by every connector and replaced while scans read
    // it: "0" until the first registration, empty after a removal.
    static de_zanvo_AtomicPath m_scan_sock_path;

private:
    UInt64 scan_server() const { return __atomic_load_n(&m_scan_server, __ATOMIC_ACQUIRE); }

    IOService* m_service;
    UInt64 m_scan_server;  // pid in the upper half, version in the lower
};
