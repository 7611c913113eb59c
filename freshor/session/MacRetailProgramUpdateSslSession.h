// The macOS program-package session: downloads the package and installs it, or only keeps it.
#pragma once

#include <string>

#include "AUpdateSslSession.h"

namespace ZANVO {

class MacRetailProgramUpdateSslSession : public AUpdateSslSession {
public:
    explicit MacRetailProgramUpdateSslSession(bool downloadOnly);
    MacRetailProgramUpdateSslSession(const std::string& path, const std::string& version);
    ~MacRetailProgramUpdateSslSession() override;

    bool requestFile() override;
    std::string component() const override { return _s_sComponent; }
    std::string fileList() const override { return _s_sFileList; }

    static const std::string _s_sComponent;
    static const std::string _s_sFileList;
    static const std::string _s_sExt;

private:
    bool _bDownloadOnly;
};

}  // namespace ZANVO
