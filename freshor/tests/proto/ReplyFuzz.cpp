// Reply messages from the update server are outside input: every byte string must either be
// refused or parse into a message that writes back stably.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "UpCommon.pb.h"
#include "UpUpdate.pb.h"

namespace pb = Zanvo::AntiVirus::UpdateServer::Service::Protobuf;

namespace {

template <class T>
void ParseAndWriteBack(const std::string& input) {
    T message;
    if (!message.ParseFromString(input)) {
        return;
    }
    std::string written;
    if (!message.SerializeToString(&written) || written.size() != message.ByteSizeLong()) {
        std::abort();
    }
    // What we write must read back as the same message.
    T again;
    if (!again.ParseFromString(written) || again.SerializeAsString() != written) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    ParseAndWriteBack<pb::UpdateInfoResult>(input);
    ParseAndWriteBack<pb::RegionResult>(input);
    ParseAndWriteBack<pb::ConfirmUpdateResult>(input);
    ParseAndWriteBack<pb::ErrorResult>(input);
    return 0;
}
