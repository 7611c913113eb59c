// Fuzz target: the server's file list, in both XML forms and the text form, from any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "MacRetailProgramUpdateSslSession.h"

namespace {

class FuzzSession : public ZANVO::MacRetailProgramUpdateSslSession {
public:
    FuzzSession() : ZANVO::MacRetailProgramUpdateSslSession(false) {}
    void textForm(const std::string& raw) { AUpdateBase::createTupleListFromRaw(raw); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzSession session;
    const std::string raw(reinterpret_cast<const char*>(data), size);
    for (const auto& entry : session.createTupleListFromRaw(raw)) {
        if (entry.size() != 3) {
            __builtin_trap();
        }
    }
    session.textForm(raw);
    return 0;
}
