#include "scan_connector.h"

#include <IOKit/IOLib.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/errno.h>

#include "FSWKernelCommon.h"
#include "zv_socket.h"

de_zanvo_AtomicPath scan_connector::m_scan_sock_path(kScanSockPathSize - 1, "0");

namespace {
const char* const kScanOptionText[] = {kScanOptScanArchives, kScanOptDisinfect, kScanOptMaxFileSize,
                                       kScanOptMaxArchiveSize};
const unsigned kScanOptionCount = sizeof(kScanOptionText) / sizeof(kScanOptionText[0]);

// The prefix of a reply decides, in this order; anything else is no verdict.
struct ReplyVerdict {
    const char* prefix;
    ScanVerdict verdict;
};
const ReplyVerdict kReplyVerdicts[] = {
    {kScanReplyInfected, Infected},
    {kScanReplyOK, Clean},
    {kScanReplySkip, Skipped},
};

bool begins_with(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

bool empty_text(const char* text) {
    return !text || !*text;
}

// snprintf into buffer; false when the text did not fit, so no cut request is ever sent.
__attribute__((format(printf, 3, 4))) bool format_request(char* buffer, unsigned size,
                                                          const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer, size, format, ap);
    va_end(ap);
    return n >= 0 && static_cast<unsigned>(n) < size;
}
}  // namespace

scan_connector::scan_connector() : m_service(nullptr) {}

scan_connector::~scan_connector() {}

void scan_connector::set_scan_sock_path(const char* path) {
    m_scan_sock_path.set(path);
    char copy[kScanSockPathSize];
    m_scan_sock_path.get(copy, sizeof(copy));
    IOLog("scan_connector: set m_scan_sock_path - >>%s\n", copy);
}

int scan_connector::file_access_notification(const char*, long, access_type_t) {
    return 0;
}

int scan_connector::check_file_for_infection(const char* path, const char* profile, long,
                                             de_zanvo_scan_reason_t, char* reply,
                                             unsigned reply_size) {
    char sock_path[kScanSockPathSize];
    m_scan_sock_path.get(sock_path, sizeof(sock_path));
    if (!sock_path[0])
        return NoVerdict;
    if (!reply || reply_size == 0) {
        IOLog("scan_connector:check_file_for_infection result storage invalid\n");
        return NoVerdict;
    }
    zv_socket sock;
    if (sock.connect_unix_sock(sock_path) != 0)
        return NoVerdict;
    if (!profile) {
        IOLog("scan_connector: profile null, not requesting with profile. - >>%s, blocking\n",
              path ? path : "");
        return NoVerdict;
    }
    char request[kScanRequestSize];
    memset(request, 0, sizeof(request));
    if (!path ||
        !format_request(request, sizeof(request),
                        "%s" kScanReqProfileSep kScanReqScan "%s" kScanReqLineEnd, profile, path))
        return NoVerdict;
    if (sock.write(request, static_cast<int>(strlen(request))) != 0)
        return NoVerdict;
    int count = 0;
    if (sock.readln(reply, static_cast<int>(reply_size), &count) != 0)
        return NoVerdict;
    unsigned end = static_cast<unsigned>(count) < reply_size - 1 ? static_cast<unsigned>(count)
                                                                 : reply_size - 1;
    reply[end] = '\0';

    ScanVerdict verdict = NoVerdict;
    for (const ReplyVerdict& rv : kReplyVerdicts) {
        if (begins_with(reply, rv.prefix)) {
            verdict = rv.verdict;
            break;
        }
    }
    if (verdict == Infected)
        IOLog("scan_connector: blocking file >%s<\n", reply);
    else if (verdict == Skipped)
        IOLog("scan_connector: skipped file ---------- >>%s\n", path);
    else if (verdict == NoVerdict)
        IOLog("scan_connector got no suitable response for: >%s<\n", path);
    return verdict;
}

int scan_connector::create_profile(const char* profile) {
    if (empty_text(profile))
        return -1;
    char sock_path[kScanSockPathSize];
    m_scan_sock_path.get(sock_path, sizeof(sock_path));
    zv_socket sock;
    int err = sock.connect_unix_sock(sock_path);
    if (err) {
        IOLog("createProfile: socket could not be connected - >>%s; err = %d; \n", sock_path, err);
        return err;
    }
    char request[kShortRequestSize];
    memset(request, 0, sizeof(request));
    if (!format_request(request, sizeof(request), kScanReqNewProfile "%s", profile))
        return -1;
    err = sock.write(request, static_cast<int>(strlen(request)));
    if (err) {
        IOLog("Profile (%s) creation failed\n", profile);
        return err;
    }
    char reply[kShortRequestSize];
    memset(reply, 0, sizeof(reply));
    int count = 0;
    err = sock.readln(reply, sizeof(reply) - 1, &count);
    if (err)
        return err;
    if (begins_with(reply, kScanReplyOK)) {
        IOLog("Profile %s set at scanserver\n", profile);
        return 0;
    }
    IOLog("Profile %s could not be set at scanserver\n", profile);
    return -2;
}

int scan_connector::serialize_set_opt_str(SCAN_OPTION option, unsigned value, const char* profile,
                                          char* buffer, unsigned size) {
    if (static_cast<unsigned>(option) >= kScanOptionCount || !buffer || size == 0 || !profile)
        return -1;
    return format_request(buffer, size, "%s" kScanReqProfileSep kScanReqSetOption "%s=%d", profile,
                          kScanOptionText[option], static_cast<int>(value))
               ? 0
               : -1;
}

int scan_connector::set_option(SCAN_OPTION option, unsigned value, const char* profile) {
    if (empty_text(profile) || static_cast<unsigned>(option) >= kScanOptionCount)
        return -1;
    char sock_path[kScanSockPathSize];
    m_scan_sock_path.get(sock_path, sizeof(sock_path));
    zv_socket sock;
    int err = sock.connect_unix_sock(sock_path);
    if (err) {
        IOLog("setOption: socket could not be connected - >>%s; err = %d; \n", sock_path, err);
        return err;
    }
    char request[kShortRequestSize];
    memset(request, 0, sizeof(request));
    if (serialize_set_opt_str(option, value, profile, request, sizeof(request)) != 0)
        return -1;
    err = sock.write(request, static_cast<int>(strlen(request)));
    if (err) {
        IOLog("Profile (%s) option (%d = %d) set failed \n", profile, option, value);
        return err;
    }
    char reply[kShortRequestSize];
    memset(reply, 0, sizeof(reply));
    int count = 0;
    err = sock.readln(reply, sizeof(reply) - 1, &count);
    if (err) {
        IOLog("Profile (%s) option (%d = %d) set response not received\n", profile, option, value);
        return err;
    }
    if (begins_with(reply, kScanReplyOK)) {
        IOLog("Profile (%s) option (%d = %d) set at scanserver\n", profile, option, value);
        return 0;
    }
    IOLog("Profile (%s) option (%d = %d) set FAILED\n", profile, option, value);
    return -2;
}

int scan_connector::delete_profile(const char* profile) {
    if (empty_text(profile))
        return -1;
    char sock_path[kScanSockPathSize];
    m_scan_sock_path.get(sock_path, sizeof(sock_path));
    zv_socket sock;
    int err = sock.connect_unix_sock(sock_path);
    if (err) {
        IOLog("deleteProfile: socket could not be connected - >>%s; err = %d; \n", sock_path, err);
        return err;
    }
    char request[kShortRequestSize];
    memset(request, 0, sizeof(request));
    if (!format_request(request, sizeof(request), kScanReqDeleteProfile "%s", profile))
        return -1;
    err = sock.write(request, static_cast<int>(strlen(request)));
    IOLog("deleteProfile: request sent to scanserver (%s); result - >>; err = %d; \n", sock_path,
          err);
    return err;
}

int scan_connector::scanopt_to_str(SCAN_OPTION option, char* buffer) {
    if (static_cast<unsigned>(option) >= kScanOptionCount || !buffer)
        return -1;
    memcpy(buffer, kScanOptionText[option], strlen(kScanOptionText[option]) + 1);
    return 0;
}

const char* scan_connector::own_strnstr(const char* text, const char* needle, unsigned limit) {
    if (!text || !needle)
        return nullptr;
    size_t needle_len = strlen(needle);
    if (needle_len == 0)
        return text;
    for (unsigned i = 0; text[i] && i + needle_len <= limit; ++i)
        if (strncmp(text + i, needle, needle_len) == 0)
            return text + i;
    return nullptr;
}
