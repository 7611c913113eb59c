// Freshor's log lines. Three kinds, all through the logger "default":
//  - tagged verbose (levels 5, 6, 7): signature of the writing function, ":", line, tag, text;
//  - untagged verbose (traces at 9, the level line at 0, a few others): the text alone;
//  - error level: the text alone, never filtered by the verbose threshold.
// Pieces follow one another without blanks (AutoSpacing stays off).
#pragma once

#include <easylogging++.h>

#define ZV_TAGGED_(level, tag) VLOG(level) << __PRETTY_FUNCTION__ << ":" << __LINE__ << tag

// Usage: ZV_LOG_INFO << "Pid file created: " << path;
#define ZV_LOG_ERROR ZV_TAGGED_(5, ":ERROR: ")
#define ZV_LOG_WARN ZV_TAGGED_(6, ":WARN: ")
#define ZV_LOG_INFO ZV_TAGGED_(7, ":INFO: ")
// Untagged verbose message at the given level, e.g. ZV_LOG_TRACE(9) << "ZVClientSession::...".
#define ZV_LOG_TRACE(level) VLOG(level)
// Error-level message, written whatever the verbose threshold.
#define ZV_LOG_ERRORLEVEL LOG(ERROR)

namespace ZANVO {
// How a secret appears in the log: only whether it is there.
inline const char* presence(const std::string& secret) {
    return secret.empty() ? "Not available" : "Available";
}
}  // namespace ZANVO
