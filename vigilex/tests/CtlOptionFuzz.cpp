// Kernel-control options as a client sends them: the first byte picks the option, the rest is
// the value. The channel drives a real listener.
#include "CtlHandlerB2B.h"
#include "Listener.h"

#include <FSWKernelCommon.h>
#include <xnu/KernControlClient.h>

#include <cstddef>
#include <cstdint>

namespace {
xnu::KctlClient* client() {
    static xnu::KctlClient* c = [] {
        Listener* listener = new Listener;
        listener->initialize();
        CtlHandlerB2B* channel = CtlHandlerB2B::init(kFSWCtlName);
        channel->set_scan_handler(listener);
        xnu::KctlClient* cl = nullptr;
        xnu::kctlConnect(kFSWCtlName, xnu::KctlSocketType::Stream, 1, 0, &cl);
        return cl;
    }();
    return c;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    xnu::KctlClient* c = client();
    xnu::kctlSetOpt(c, data[0] % 16, data + 1, size - 1);
    uint8_t status = 0;
    size_t len = sizeof(status);
    xnu::kctlGetOpt(c, data[0], &status, &len);
    // Keep the exclusion list from filling up across inputs.
    if (data[0] % 16 == kFSWCtlOptExcludeDir)
        xnu::kctlSetOpt(c, kFSWCtlOptClearAllExcludes, nullptr, 0);
    return 0;
}
