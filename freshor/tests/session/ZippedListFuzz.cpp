// Fuzz target: a zipped file list from any bytes, through the archive step and the list parser.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "MacRetailProgramUpdateSslSession.h"

namespace {

class FuzzSession : public ZANVO::MacRetailProgramUpdateSslSession {
public:
    FuzzSession() : ZANVO::MacRetailProgramUpdateSslSession(false) {}
    using AUpdateSslSession::unpackFileList;
};

}  // namespace

// The archive step extracts below the temporary directory: one of the run's own, not /tmp.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char* cwd = ::getcwd(nullptr, 0);
    const std::string tmp = std::string(cwd) + "/tmp";
    ::free(cwd);
    ::mkdir(tmp.c_str(), 0700);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzSession session;
    std::string answer(reinterpret_cast<const char*>(data), size);
    try {
        if (!session.unpackFileList(answer)) {
            return 0;
        }
    } catch (const std::exception&) {
        // An archive the zip library cannot read leaves the run, which ends with status 70.
        return 0;
    }
    for (const auto& entry : session.createTupleListFromRaw(answer)) {
        if (entry.size() != 3) {
            __builtin_trap();
        }
    }
    return 0;
}
