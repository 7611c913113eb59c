// Update session over HTTPS with protocol-buffer requests: connection set-up, version request,
// file list, downloads and confirmation.
#pragma once

#include <Poco/Path.h>
#include <Poco/Zip/ZipLocalFileHeader.h>

#include <string>
#include <utility>
#include <vector>

#include "AUpdateBase.h"
#include "UpUpdate.pb.h"
#include "ZVClientSession.h"

namespace ZANVO {

class AUpdateSslSession : public AUpdateBase {
public:
    typedef std::pair<const Poco::Zip::ZipLocalFileHeader, const Poco::Path> TDelegateOkArg;

    AUpdateSslSession();
    AUpdateSslSession(const std::string& path, const std::string& version);
    ~AUpdateSslSession() override;

    bool connectToServer() override;
    int perform() override;
    int requestVersion() override;
    bool requestFileList() override;
    bool isChecksumValid(const std::string& path, const std::string& checksum) const override;
    bool requestFile() override;
    const TTupleList& createTupleListFromRaw(const std::string& raw) override;
    virtual std::string component() const = 0;
    virtual std::string fileList() const = 0;

    bool confirm();
    void _slot_onDecompressOk(const void* sender, TDelegateOkArg& arg);

    // The three-letter request language for an ISO language code ("ENG" when none fits).
    static std::string requestLanguage(const std::string& isoCode);
    // The computer number sent for a computer-id text (1337 when it is empty).
    static int computerNumber(const std::string& computerId);
    // Offered against installed version, the two texts differing: > 0 when the offered is newer.
    static int compareVersions(const std::string& offered, const std::string& installed);
    // The remote name of an entry: its list name, or the checksum layout "ab/abcd....bin".
    std::string remoteName(const TTuple& entry) const;
    // The normalised address of an entry below the download base.
    std::string downloadAddress(const TTuple& entry) const;
    // Puts "https:" before a base that does not begin with "http" and fills in "%host%".
    void completeBase(std::string& base) const;

    static const std::string _s_sOpSys;

protected:
    // Replaces a zipped file list by the list it holds; false when it holds none that is usable.
    bool unpackFileList(std::string& answer);

    ZVClientSession _session;
    Zanvo::AntiVirus::UpdateServer::Service::Protobuf::UpdateInfoResult _updateInfoResult;
    std::string _sFileListBase;
    std::string _sDownloadBase;
    std::string _sLastDecompressed;
    std::vector<std::string> _skipList;
    // The last createTupleListFromRaw read a whole, well-formed list.
    bool _bFileListRead = false;
};

// Appends one number per dotted part of the version; -1 for an empty part.
void ParseStringIntoNumber(std::string version, std::vector<int>& numbers);

}  // namespace ZANVO
