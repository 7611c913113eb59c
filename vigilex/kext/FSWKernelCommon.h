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

#endif  // FSW_KERNEL_COMMON_H
