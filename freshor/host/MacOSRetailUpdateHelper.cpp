#include "MacOSRetailUpdateHelper.h"

#include "PocoPipeSystemCall.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Seed and mixing text of the computer number. Changing either changes every machine's number.
const std::uint32_t kStartingTable[20] = {
    0xF73F9121, 0x68CC0700, 0x59F73980, 0x37112BC3, 0xC4AAEA29, 0x86596F99, 0x71750F44,
    0xCEAF7206, 0x9A2FF789, 0xE13497B4, 0x59CF6ED6, 0x2CF738B0, 0xCA1C1EE3, 0xA32281D0,
    0x19D5B185, 0x09FA16D4, 0x8E09F8D7, 0x32D4AD44, 0xDEFA3BA2, 0x53362FE0};
const char kMixingText[] = "4LIDUj6i&3jT";
const std::size_t kMixingLength = sizeof(kMixingText) - 1;
static_assert(kMixingLength == 12, "the mixing text has 12 characters");

const std::size_t kTableBytes = sizeof(kStartingTable);
const char kFallbackSerial[] = "serial_number";

std::string HardwareReport() {
    try {
        // The exit status says nothing useful here: whatever was printed is the report.
        return ZANVO::PipeDetail::RunInheritingInput(
                   {"system_profiler", "-xml", "SPHardwareDataType"})
            .output;
    } catch (...) {
        return std::string();
    }
}

// The string element that follows the first occurrence of `key` in the report.
std::string HardwareFact(const std::string& key) {
    const std::string report = HardwareReport();
    const std::size_t keyAt = report.find(key);
    if (keyAt == std::string::npos)
        return std::string();
    const std::string open = "<string>";
    const std::size_t openAt = report.find(open, keyAt);
    if (openAt == std::string::npos)
        return std::string();
    const std::size_t valueAt = openAt + open.size();
    const std::size_t closeAt = report.find("</string>", valueAt);
    if (closeAt == std::string::npos)
        return std::string();
    return report.substr(valueAt, closeAt - valueAt);
}

std::string MachineSerialNumber() {
    return HardwareFact("serial_number");
}

std::string MachineHwUUID() {
    return HardwareFact("platform_UUID");
}

}  // namespace

int MacOSRetailUpdateHelper::ComputerID() {
    unsigned char work[kTableBytes];
    for (std::size_t w = 0; w < 20; ++w) {
        for (std::size_t b = 0; b < 4; ++b)
            work[w * 4 + b] = static_cast<unsigned char>(kStartingTable[w] >> (8 * b));
    }

    std::string serial = MachineSerialNumber();
    if (serial.empty())
        serial = kFallbackSerial;
    for (std::size_t j = 0; j < kTableBytes; ++j)
        work[j] ^= static_cast<unsigned char>(serial[j % serial.size()]);
    for (std::size_t j = 0; j < kTableBytes; ++j)
        work[j] ^= static_cast<unsigned char>(kMixingText[j % kMixingLength]);

    // Low 24 bits of 20 words: the sum stays below 2^29.
    std::int32_t sum = 0;
    for (std::size_t w = 0; w < 20; ++w) {
        const std::uint32_t low24 = static_cast<std::uint32_t>(work[w * 4]) |
                                    static_cast<std::uint32_t>(work[w * 4 + 1]) << 8 |
                                    static_cast<std::uint32_t>(work[w * 4 + 2]) << 16;
        sum += static_cast<std::int32_t>(low24);
    }
    return std::abs(sum);
}

std::string MacOSRetailUpdateHelper::ClientID() {
    const std::string serial = MachineSerialNumber();
    const std::string uuid = MachineHwUUID();
    if (serial.empty() || uuid.empty())
        return std::string();
    return serial + "-" + uuid;
}

std::string MacOSRetailUpdateHelper::ProductName() {
    return "VIVEZO";
}
