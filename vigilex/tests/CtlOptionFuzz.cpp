// Kernel-control options as a client sends them, then a file access and the close of a written
// file that the options decide on. The channel drives a running listener with a registered scan
// server that finds every file infected, so each access that passes the options' filters is
// refused and reported.
//
// An input is a sequence of options, each one byte for the option, two bytes of value length
// (little-endian; cut to what the input holds) and the value. Each input starts from the same
// state: scanning on, no excluded directory, no business-client process.
#include "CtlHandlerB2B.h"
#include "Listener.h"
#include "scan_connector.h"

#include <FSWKernelCommon.h>
#include <TestScanServer.h>
#include <xnu/Kauth.h>
#include <xnu/KernControlClient.h>
#include <xnu/Log.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
// Relative to the fuzzer's working directory in the build tree.
const char kScanSocket[] = "ctl-option-scan.sock";
const char kFilePath[] = "/fuzz/guarded/file";
// The accessing process; an input excludes it by naming this pid (88 13 00 00).
const int kAccessPid = 5000;
const UInt32 kScanServerPid = 4999;

struct Setup {
    zanvo::testing::TestScanServer* server = nullptr;
    xnu::KctlClient* client = nullptr;
    proc_t process = nullptr;
    vnode_t file = nullptr;
};

const Setup& setup() {
    static Setup s = [] {
        Setup made;
        auto* server = made.server = new zanvo::testing::TestScanServer(kScanSocket);
        server->setScanReply("infected Fuzz");
        auto* connector = new scan_connector;
        Listener* listener = new Listener;
        CtlHandlerB2B* channel = CtlHandlerB2B::init(kFSWCtlName);
        if (!server->start() || !listener->initialize() || !channel)
            std::abort();
        channel->set_scan_handler(listener);
        listener->setFileChecker(connector);
        listener->setReportInterface(channel);
        if (!listener->start() || !listener->set_ssrv_info(kScanServerPid, kScanSocket))
            std::abort();
        if (xnu::kctlConnect(kFSWCtlName, xnu::KctlSocketType::Stream, 1, 0, &made.client) != 0)
            std::abort();
        made.process = xnu::makeProcess(kAccessPid, 900, "fuzzer", 501);
        // Infected files are never marked clean: one vnode serves every input.
        made.file = xnu::makeVnode(kFilePath, VREG);
        return made;
    }();
    return s;
}

// Takes every queued report: whole infection reports, one after the other.
void drainReports(xnu::KctlClient* client) {
    std::string stream;
    uint8_t buf[8192];
    for (long n; (n = xnu::kctlRecv(client, buf, sizeof(buf), 0)) > 0;)
        stream.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    for (size_t at = 0; at < stream.size();) {
        const auto* header = reinterpret_cast<const uint8_t*>(stream.data() + at);
        if (stream.size() - at < sizeof(CtlMsgHeader) ||
            fsw_get_be32(header) != kFSWCtlMsgInfection)
            std::abort();
        at += sizeof(CtlMsgHeader) + fsw_get_be32(header + 4);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Setup& s = setup();
    for (size_t at = 0; at + 3 <= size;) {
        int option = data[at];
        size_t len = data[at + 1] | (size_t(data[at + 2]) << 8);
        at += 3;
        if (len > size - at)
            len = size - at;
        xnu::kctlSetOpt(s.client, option, data + at, len);
        at += len;
    }
    uint8_t status = 0;
    size_t statusLen = sizeof(status);
    xnu::kctlGetOpt(s.client, kFSWCtlOptEnableKext, &status, &statusLen);

    int result = xnu::deliverVnodeAuthorization(s.process, KAUTH_VNODE_READ_DATA, s.file);
    if (result != KAUTH_RESULT_DENY && result != KAUTH_RESULT_DEFER)
        std::abort();
    if (result == KAUTH_RESULT_DENY && status != 1)
        std::abort();
    xnu::deliverFileOpClose(s.process, s.file, kFilePath, KAUTH_FILEOP_CLOSE_MODIFIED);
    drainReports(s.client);

    xnu::kctlSetOpt(s.client, kFSWCtlOptClearAllExcludes, nullptr, 0);
    xnu::kctlSetOpt(s.client, kFSWCtlOptClearExcludePid, nullptr, 0);
    xnu::kctlSetOpt(s.client, kFSWCtlOptEnableKext, nullptr, 0);
    // What the layer's log and the server keep of this input would grow without end.
    xnu::clearLog();
    s.server->clearRequests();
    return 0;
}
