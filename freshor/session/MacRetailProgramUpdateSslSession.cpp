#include "MacRetailProgramUpdateSslSession.h"

#include <Poco/AutoPtr.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/NullStream.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timestamp.h>
#include <Poco/Util/Application.h>
#include <Poco/Util/PropertyFileConfiguration.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "Log.h"
#include "Paths.h"
#include "PropertyFile.h"

namespace ZANVO {

const std::string MacRetailProgramUpdateSslSession::_s_sComponent = "VIVEZO";
const std::string MacRetailProgramUpdateSslSession::_s_sFileList = "updatefiles.xml";
const std::string MacRetailProgramUpdateSslSession::_s_sExt = "pkg";

namespace {

// Removes the directory entry itself; a link is removed, never followed.
void removeEntry(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        ::unlink(path.c_str());
    }
}

void recordDownloadTime() {
    const std::string stateFile = Paths::kStateFile;
    Poco::File file(stateFile);
    const bool made = !file.exists();
    if (made) {
        std::ofstream create(stateFile);
    }
    Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> state = loadPropertyFile(stateFile);
    // The run is not over yet, and the updater marked no file that was missing: one killed now
    // must not read as a success.
    if (made) {
        state->setInt("UpdateStatus", Poco::Util::Application::EXIT_SOFTWARE);
    }
    state->setString(
        "ProgramUpdateAvailableTime",
        Poco::DateTimeFormatter::format(Poco::Timestamp(), Poco::DateTimeFormat::ISO8601_FORMAT));
    state->save(stateFile);
}

}  // namespace

MacRetailProgramUpdateSslSession::MacRetailProgramUpdateSslSession(bool downloadOnly)
    : _bDownloadOnly(downloadOnly) {}

MacRetailProgramUpdateSslSession::MacRetailProgramUpdateSslSession(const std::string& path,
                                                                   const std::string& version)
    : AUpdateSslSession(path, version), _bDownloadOnly(false) {}

MacRetailProgramUpdateSslSession::~MacRetailProgramUpdateSslSession() = default;

bool MacRetailProgramUpdateSslSession::requestFile() {
    const TTuple entry = _downloadQueue.front();
    const std::string name = entry.empty() ? std::string() : entry[0];
    if (!AUpdateSslSession::requestFile()) {
        ZV_LOG_ERROR << "MacRetailProgramUpdateSslSession::requestFile() error " << name;
        return false;
    }
    ZV_LOG_INFO << "MacRetailProgramUpdateSslSession::requestFile() successfully.";

    if (_bDownloadOnly) {
        try {
            recordDownloadTime();
        } catch (...) {
        }
        ZV_LOG_INFO
            << "MacRetailProgramUpdateSslSession::requestFile() Download only. No installation";
        return true;
    }

    // The very file that passed the check.
    const std::string package = localFile(entry);
    if (extensionOf(package) != _s_sExt) {
        removeEntry(package);
        return true;
    }

    try {
        Poco::Process::Args args{"-pkg", package, "-target", "/"};
        Poco::Pipe output;
        // One pipe for both streams, read to its end, so the installer never blocks on it.
        Poco::ProcessHandle installer =
            Poco::Process::launch("installer", args, nullptr, &output, &output);
        {
            Poco::PipeInputStream in(output);
            Poco::NullOutputStream discard;
            Poco::StreamCopier::copyStream(in, discard);
        }
        int status = installer.wait();
        if (status != 0) {
            ZV_LOG_ERROR << "try to install the new pkg but failed by return value..." << status;
            return false;
        }
    } catch (...) {
        ZV_LOG_ERROR << "try to install the new pkg but got exception...";
        return false;
    }
    removeEntry(package);
    return true;
}

}  // namespace ZANVO
