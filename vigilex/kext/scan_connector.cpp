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

// How far an exchange with the scan server got; each caller words its own failures from it.
enum ExchangeStep { kConnect, kRequest, kWrite, kRead, kDone };

// One request, of at most RequestSize bytes with its terminator, to the scan server over a fresh
// connection to its registered socket.
template <unsigned RequestSize>
class ServerExchange {
public:
    // op names the caller in the connect-failure log line; null logs nothing. scan_server: the
    // registered scan server's pid and version (scan_connector::set_scan_server), pid 0 for none.
    ServerExchange(const char* op, UInt64 scan_server) : m_op(op), m_scan_server(scan_server) {
        scan_connector::m_scan_sock_path.get(m_sock_path, sizeof(m_sock_path));
    }

    // Connects, has build(buffer, size) write the request (false: it did not fit), sends it and,
    // when reply is given, reads one line of answer into it. 0, -1 for a request that was not
    // built, or the failing step's error.
    template <typename Build>
    int run(Build build, char* reply, int reply_size) {
        m_step = kConnect;
        int err = m_sock.connect_unix_sock(m_sock_path);
        // Anyone may listen on the path once the scan server is gone: such a peer learns no
        // path and gives no verdict, as if nobody listened.
        if (!err && !peer_is_scan_server())
            err = ECONNREFUSED;
        if (err) {
            if (m_op)
                IOLog("%s: socket could not be connected - >>%s; err = %d; \n", m_op, m_sock_path,
                      err);
            return err;
        }
        m_step = kRequest;
        char request[RequestSize];
        memset(request, 0, sizeof(request));
        if (!build(request, static_cast<unsigned>(sizeof(request))))
            return -1;
        m_step = kWrite;
        err = m_sock.write(request, static_cast<int>(strlen(request)));
        if (err)
            return err;
        if (reply) {
            m_step = kRead;
            err = m_sock.readln(reply, reply_size, &m_count);
            if (err)
                return err;
        }
        m_step = kDone;
        return 0;
    }

    ExchangeStep stopped_at() const { return m_step; }
    const char* sock_path() const { return m_sock_path; }
    int count() const { return m_count; }

private:
    bool peer_is_scan_server() {
        pid_t pid = 0;
        int version = 0;
        uid_t uid = 0;
        int err = m_sock.peer(&pid, &version, &uid);
        const UInt32 registered = static_cast<UInt32>(m_scan_server >> 32);
        if (!err &&
            (uid == 0 || (registered != 0 && static_cast<UInt32>(pid) == registered &&
                          static_cast<UInt32>(version) == static_cast<UInt32>(m_scan_server))))
            return true;
        IOLog("scan_connector: %s is not served by the scan server (pid %d, uid %d, err %d)\n",
              m_sock_path, static_cast<int>(pid), static_cast<int>(uid), err);
        return false;
    }

    const char* m_op;
    const UInt64 m_scan_server;
    char m_sock_path[kScanSockPathSize];
    zv_socket m_sock;
    ExchangeStep m_step = kConnect;
    int m_count = 0;
};
}  // namespace

scan_connector::scan_connector() : m_service(nullptr), m_scan_server(0) {}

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
    ServerExchange<kScanRequestSize> exchange(nullptr, scan_server());
    if (!exchange.sock_path()[0])
        return NoVerdict;
    if (!reply || reply_size == 0) {
        IOLog("scan_connector:check_file_for_infection result storage invalid\n");
        return NoVerdict;
    }
    auto build = [&](char* request, unsigned size) {
        if (!profile) {
            IOLog("scan_connector: profile null, not requesting with profile. - >>%s, blocking\n",
                  path ? path : "");
            return false;
        }
        return path && format_request(request, size,
                                      "%s" kScanReqProfileSep kScanReqScan "%s" kScanReqLineEnd,
                                      profile, path);
    };
    if (exchange.run(build, reply, static_cast<int>(reply_size)) != 0)
        return NoVerdict;
    unsigned count = static_cast<unsigned>(exchange.count());
    unsigned end = count < reply_size - 1 ? count : reply_size - 1;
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
    ServerExchange<kShortRequestSize> exchange("createProfile", scan_server());
    char reply[kShortRequestSize];
    memset(reply, 0, sizeof(reply));
    auto build = [&](char* request, unsigned size) {
        return format_request(request, size, kScanReqNewProfile "%s", profile);
    };
    int err = exchange.run(build, reply, sizeof(reply) - 1);
    if (exchange.stopped_at() == kWrite)
        IOLog("Profile (%s) creation failed\n", profile);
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
    ServerExchange<kShortRequestSize> exchange("setOption", scan_server());
    char reply[kShortRequestSize];
    memset(reply, 0, sizeof(reply));
    auto build = [&](char* request, unsigned size) {
        return serialize_set_opt_str(option, value, profile, request, size) == 0;
    };
    int err = exchange.run(build, reply, sizeof(reply) - 1);
    if (exchange.stopped_at() == kWrite)
        IOLog("Profile (%s) option (%d = %d) set failed \n", profile, option, value);
    else if (exchange.stopped_at() == kRead)
        IOLog("Profile (%s) option (%d = %d) set response not received\n", profile, option, value);
    if (err)
        return err;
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
    ServerExchange<kShortRequestSize> exchange("deleteProfile", scan_server());
    auto build = [&](char* request, unsigned size) {
        return format_request(request, size, kScanReqDeleteProfile "%s", profile);
    };
    int err = exchange.run(build, nullptr, 0);
    if (exchange.stopped_at() >= kWrite)
        IOLog("deleteProfile: request sent to scanserver (%s); result - >>; err = %d; \n",
              exchange.sock_path(), err);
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
