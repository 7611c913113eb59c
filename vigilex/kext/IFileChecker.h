// What the listener asks of the scan-server connector.
#pragma once

// The scan server's verdict on one path.
enum ScanVerdict { Infected = 0, Clean = 1, Skipped = 2, NoVerdict = 3 };

// Scan-profile options. The fixed type makes a number beyond the last option a valid value,
// which the connector then refuses.
enum SCAN_OPTION : int {
    SCAN_OPTION_SCAN_ARCHIVES = 0,
    SCAN_OPTION_DISINFECT = 1,
    SCAN_OPTION_MAX_FILE_SIZE = 2,
    SCAN_OPTION_MAX_ARCHIVE_SIZE = 3,
};

// Why a file is scanned.
enum de_zanvo_scan_reason_t {
    kScanReasonModifiedClose = 1,
    kScanReasonExecute = 2,
    kScanReasonRead = 3,
    kScanReasonWrite = 4,
    kScanReasonOther = 1000,
};

enum access_type_t { kAccessTypeRead = 0, kAccessTypeWrite = 1, kAccessTypeExecute = 2 };

class IFileChecker {
public:
    // reply receives the scan server's reply text.
    virtual int check_file_for_infection(const char* path, const char* profile, long uid,
                                         de_zanvo_scan_reason_t reason, char* reply,
                                         unsigned reply_size) = 0;
    virtual int file_access_notification(const char* path, long uid, access_type_t type) = 0;
    // The scan server's socket path; the empty text means no scan server.
    virtual void set_scan_sock_path(const char* path) = 0;
    virtual int create_profile(const char* profile) = 0;
    virtual int set_option(SCAN_OPTION option, unsigned value, const char* profile) = 0;
    virtual int delete_profile(const char* profile) = 0;
    virtual ~IFileChecker() {}
};
