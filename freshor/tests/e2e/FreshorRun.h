// Starting the real Freshor binary and looking at what it leaves behind.
#pragma once

#include "FreshorTestFiles.h"
#include "Paths.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace freshor_test {

// Exit statuses (low eight bits) of runs that end before an update: no user name or password
// (-1), and no update server reached (-2; the sandbox resolves no server name).
const int kMissingCredentialsStatus = 255;
const int kNoServerStatus = 254;

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

inline RunResult runFreshor(const std::vector<std::string>& args) {
    Poco::Pipe outPipe;
    Poco::Pipe errPipe;
    Poco::ProcessHandle handle =
        Poco::Process::launch(FRESHOR_BINARY, args, nullptr, &outPipe, &errPipe);
    RunResult result;
    Poco::PipeInputStream out(outPipe);
    Poco::StreamCopier::copyToString(out, result.out);
    Poco::PipeInputStream err(errPipe);
    Poco::StreamCopier::copyToString(err, result.err);
    result.status = handle.wait();
    return result;
}

inline std::string pidFile() {
    return std::string(ZANVO::Paths::kPidDir) + "Freshor.pid";
}

// Names in the log directory other than the log file itself.
inline std::set<std::string> logDirNames() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(ZANVO::Paths::kLogDir)) {
        const std::string name = entry.path().filename().string();
        if (name != ZANVO::Paths::kLogFileName) {
            names.insert(name);
        }
    }
    return names;
}

}  // namespace freshor_test
