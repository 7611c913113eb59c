// Helpers shared by the session tests.
#pragma once

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <fstream>
#include <sstream>
#include <string>

#include "FileText.h"
#include "MacRetailProgramUpdateSslSession.h"

// The macOS session with its inner state open to the tests.
class TestSession : public ZANVO::MacRetailProgramUpdateSslSession {
public:
    explicit TestSession(bool downloadOnly = false)
        : ZANVO::MacRetailProgramUpdateSslSession(downloadOnly) {}
    using AUpdateBase::_bZipQueued;
    using AUpdateBase::_downloadQueue;
    using AUpdateBase::_sPath;
    using AUpdateBase::_tupleList;
    using AUpdateBase::localFile;
    using AUpdateSslSession::_sDownloadBase;
    using AUpdateSslSession::_session;
    using AUpdateSslSession::_updateInfoResult;
    using AUpdateSslSession::unpackFileList;
};

// A fresh directory, removed with its content at the end of the test.
class ScratchDir {
public:
    ScratchDir() { Poco::File(_dir.path()).createDirectories(); }
    std::string path() const { return _dir.path(); }
    std::string file(const std::string& name) const { return _dir.path() + "/" + name; }

private:
    Poco::TemporaryFile _dir;
};
