// Everything that crosses a process boundary between Vigilex and its peers (scan server,
// business-client daemon, user-client callers). Plain C, shared by the extension, the host
// process, the test peers and the tests. Enumerations carry explicit numbers.
#ifndef FSW_KERNEL_COMMON_H
#define FSW_KERNEL_COMMON_H

#include <stdint.h>

// ---- Scan-server socket protocol -------------------------------------------------------------
// Every message, in both directions, is one frame: a four-byte big-endian payload length, then
// the payload text without a terminating NUL. One connection carries one request.
enum { kScanFrameHeaderSize = 4 };

// Requests: "new:" profile; profile "#set:" option "=" decimal value; "delete:" profile (no
// reply is read); profile "#scan:" path "\r\n".
#define kScanReqNewProfile "new:"
#define kScanReqDeleteProfile "delete:"
#define kScanReqProfileSep "#"
#define kScanReqSetOption "set:"
#define kScanReqScan "scan:"
#define kScanReqLineEnd "\r\n"

// Replies, compared by prefix and ignoring case.
#define kScanReplyInfected "infected"
#define kScanReplyOK "OK"
#define kScanReplySkip "SKIP"

// The profile the extension uses and the texts of its options.
#define kScanProfileName "SOA"
#define kScanOptScanArchives "common.ScanArchives"
#define kScanOptDisinfect "common.Disinfect"
#define kScanOptMaxFileSize "common.MaxFileSize"
#define kScanOptMaxArchiveSize "common.MaxArchiveSize"

static inline void fsw_put_be32(uint8_t out[4], uint32_t v) {
    out[0] = (uint8_t)(v >> 24);
    out[1] = (uint8_t)(v >> 16);
    out[2] = (uint8_t)(v >> 8);
    out[3] = (uint8_t)v;
}

static inline uint32_t fsw_get_be32(const uint8_t in[4]) {
    return ((uint32_t)in[0] << 24) | ((uint32_t)in[1] << 16) | ((uint32_t)in[2] << 8) |
           (uint32_t)in[3];
}

// ---- Kernel control (business-client daemon) -------------------------------------------------
// The control's name; clients look it up by name and connect with a stream socket, as root.
#define kFSWCtlName "com.tamrix.driver.fswatch"

// Socket options the client sets (option level of kernel controls). Reading any option
// returns one byte: the scanning switch (1 on, 0 off).
enum FSWCtlOption {
    kFSWCtlOptExcludeDir = 1,        // directory path, 1 to 1023 bytes, no terminator needed
    kFSWCtlOptClearExcludes = 2,     // directory path, 1 to 1023 bytes
    kFSWCtlOptClearAllExcludes = 3,  // no value
    kFSWCtlOptDisableKext = 4,       // no value
    kFSWCtlOptEnableKext = 5,        // no value
    kFSWCtlOptExcludePid = 9,        // process id, unsigned 32-bit, host byte order
    kFSWCtlOptClearExcludePid = 10,  // no value
};

// Report messages, kernel to client: the header, both fields big-endian, then the payload.
enum FSWCtlMessageType {
    kFSWCtlMsgInfection = 6,  // payload: uid "####" path "####" the scan server's reply
};

typedef struct CtlMsgHeader {
    uint32_t type;
    uint32_t length;  // payload bytes, at most 2040
} CtlMsgHeader;

#define kFSWCtlReportSeparator "####"

// ---- User client (scan server) ---------------------------------------------------------------
enum FSWMethod {
    kFSWOpen = 0,        // no arguments: opens the driver, one user client at a time
    kFSWProcessReq = 1,  // structure input: FSWProcessRequest
    kFSWClose = 2,       // no arguments
    kFSWMethodCount = 3,
};

enum FSWRequestType {
    kFSWRequestScanServer = 1,      // registers a scan server
    kFSWRequestBusinessClient = 3,  // not supported: only logged
};

// The structure input of kFSWProcessReq, 268 bytes, integers in host byte order.
typedef struct FSWProcessRequest {
    uint32_t pid;             // the scan server's process id
    uint32_t type;            // FSWRequestType
    uint32_t reserved;        // not read
    char sock_path[256];      // the scan server's socket path, NUL-terminated
} FSWProcessRequest;

#ifdef __cplusplus
static_assert(sizeof(FSWProcessRequest) == 268, "FSWProcessRequest is 268 bytes");
static_assert(sizeof(CtlMsgHeader) == 8, "CtlMsgHeader is 8 bytes");
#endif

#endif  // FSW_KERNEL_COMMON_H
