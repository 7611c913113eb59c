#include "AUpdateSslSession.h"

#include <Poco/ByteOrder.h>
#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/MemoryStream.h>
#include <Poco/NumberParser.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/URI.h>
#include <Poco/Zip/SkipCallback.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "FileListReader.h"
#include "Log.h"
#include "UpdateServerHost.h"
#include "UpdateServerUri.h"

namespace ZANVO {

namespace PB = Zanvo::AntiVirus::UpdateServer::Service::Protobuf;
using Zanvo::AntiVirus::UpdateServer::Service::UpdateServerHost;
using Zanvo::AntiVirus::UpdateServer::Service::UpdateServerUri;

const std::string AUpdateSslSession::_s_sOpSys = "mac";

namespace {

const int kProbeTimeoutSeconds = 60;
const int kDownloadTimeoutSeconds = 180;
const int kRequestTries = 3;
const int kProbeTries = 2;
const int kNoUpdateAvailable = 5713;
const int kInvalidInstruction = 5706;
const int kDefaultComputerNumber = 1337;
const char* const kZippedListEntry = "upfilessha.xml";
// Server input is held whole in memory: the file list, plain or zipped, and the list unpacked
// from the zip may each be this long.
constexpr std::uint64_t kMaxFileListSize = 8 << 20;
// A download is read to its listed size, and never past this one; it goes to its file as it
// arrives.
constexpr std::uint64_t kMaxDownloadSize = 4ULL << 30;

struct LanguageRule {
    const char* prefix;
    const char* language;
};

// Checked in this order; the first prefix the code starts with decides.
const LanguageRule kLanguages[] = {
    {"de", "GER"},    {"en-US", "ENU"}, {"en_US", "ENU"}, {"en", "ENG"},    {"es-US", "EUS"},
    {"es_US", "EUS"}, {"es", "ESN"},    {"fr-CA", "FRC"}, {"fr_CA", "FRC"}, {"fr", "FRA"},
    {"it", "ITA"},    {"nl", "DUT"},    {"pl", "POL"},    {"hu", "HUN"},    {"ro", "ROM"},
    {"pt-PT", "PTG"}, {"pt_PT", "PTG"}, {"pt-BR", "BRA"}, {"pt_BR", "BRA"}, {"zh-CN", "CHN"},
    {"zh_CN", "CHN"}, {"zh-TW", "TPE"}, {"zh_TW", "TPE"}, {"ja", "JAP"},    {"tr", "TUR"},
    {"ru", "RUS"},
};

const std::string& field(const AUpdateBase::TTuple& entry, std::size_t i) {
    static const std::string empty;
    return i < entry.size() ? entry[i] : empty;
}

int compareOffered(const std::string& offered, const std::string& installed) {
    if (offered.empty()) {
        return -1;
    }
    if (installed.empty()) {
        return 1;
    }
    std::vector<int> o;
    std::vector<int> i;
    ParseStringIntoNumber(offered, o);
    ParseStringIntoNumber(installed, i);
    for (std::size_t k = 0; k < o.size() && k < i.size(); ++k) {
        if (o[k] == -1) {
            return -1;
        }
        if (i[k] == -1) {
            return 1;
        }
        // Only the sign counts; the difference of two parts may not fit an int.
        if (o[k] != i[k]) {
            return o[k] > i[k] ? 1 : -1;
        }
    }
    return 0;
}

// Digits after optional blanks and sign, "," skipped, stopping at the first other character.
int leadingNumber(const std::string& text) {
    std::size_t pos = 0;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    long long value = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c == ',') {
            continue;
        }
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + (c - '0');
        if (value > 0x7fffffffLL) {
            value = 0x7fffffffLL;
        }
    }
    return static_cast<int>(negative ? -value : value);
}

// A private directory for one zipped list, removed with everything in it when the step ends.
class PrivateTempDir {
public:
    PrivateTempDir() {
        std::string tmpl = Poco::Path::temp() + "freshor-list-XXXXXX";
        std::vector<char> buffer(tmpl.begin(), tmpl.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr) {
            throw Poco::CreateFileException("cannot create a private temporary directory", tmpl);
        }
        _path = std::string(buffer.data()) + "/";
    }
    ~PrivateTempDir() {
        try {
            Poco::File(_path).remove(true);
        } catch (...) {
        }
    }
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

// A zipped list as the zip library reads it. The library reserves a ZIP64 end record's declared
// length before it reads the record (a length cut short counts as zeros), so a few bytes of an
// archive could make it allocate and fill gigabytes: a record whose length is cut short or
// claims more than the archive still holds ends the archive there.
class ArchiveBuffer : public Poco::MemoryStreamBuf {
public:
    explicit ArchiveBuffer(std::string& archive)
        : Poco::MemoryStreamBuf(archive.data(), archive.size()) {}

protected:
    std::streamsize xsgetn(char* s, std::streamsize n) override {
        static const char kZip64EndRecord[] = {'P', 'K', '\x06', '\x06'};
        constexpr std::streamsize kLengthSize = 8;
        const std::streamsize left = egptr() - gptr();
        if (n == sizeof kZip64EndRecord && left >= n &&
            std::memcmp(gptr(), kZip64EndRecord, sizeof kZip64EndRecord) == 0) {
            if (left < n + kLengthSize) {
                return 0;
            }
            Poco::UInt64 length = 0;
            std::memcpy(&length, gptr() + n, sizeof length);
            length = Poco::ByteOrder::fromLittleEndian(length);
            if (length > static_cast<std::uint64_t>(left - n - kLengthSize)) {
                return 0;
            }
        }
        return Poco::MemoryStreamBuf::xsgetn(s, n);
    }
};

// Extracts the one entry of a zipped file list that holds the list, into a file, and refuses it
// once it inflates past the limit. Every other entry is skipped unread.
class ListEntryExtractor : public Poco::Zip::SkipCallback {
public:
    ListEntryExtractor(AUpdateSslSession& session, const std::string& path)
        : _session(session), _path(path) {}

    bool handleZipEntry(std::istream& zipStream,
                        const Poco::Zip::ZipLocalFileHeader& header) override {
        if (_extracted || !header.isFile() || header.getFileName() != kZippedListEntry) {
            return SkipCallback::handleZipEntry(zipStream, header);
        }
        // An entry that does not inflate whole and sound is not kept, as the library's own
        // extraction keeps none.
        try {
            _extracted = extract(zipStream, header);
        } catch (const Poco::Exception&) {
            _extracted = false;
        }
        if (!_extracted) {
            ::unlink(_path.c_str());
            return false;
        }
        AUpdateSslSession::TDelegateOkArg arg(header, Poco::Path(kZippedListEntry));
        _session._slot_onDecompressOk(this, arg);
        return true;
    }

private:
    bool extract(std::istream& zipStream, const Poco::Zip::ZipLocalFileHeader& header) {
        Poco::Zip::ZipInputStream in(zipStream, header, false);
        in.exceptions(std::ios::badbit);
        std::ofstream out(_path, std::ios::out | std::ios::binary | std::ios::trunc);
        std::vector<char> block(8192);
        std::uint64_t size = 0;
        for (;;) {
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            const std::streamsize got = in.gcount();
            if (got <= 0) {
                break;
            }
            size += static_cast<std::uint64_t>(got);
            if (size > kMaxFileListSize) {
                return false;
            }
            out.write(block.data(), got);
        }
        out.close();
        return out.good() && in.crcValid() &&
               (header.searchCRCAndSizesAfterData() || size == header.getUncompressedSize());
    }

    AUpdateSslSession& _session;
    const std::string _path;
    bool _extracted = false;
};

}  // namespace

void ParseStringIntoNumber(std::string version, std::vector<int>& numbers) {
    try {
        Poco::StringTokenizer parts(version, ".");
        for (const auto& part : parts) {
            numbers.push_back(part.empty() ? -1 : leadingNumber(part));
        }
    } catch (Poco::Exception& e) {
        ZV_LOG_ERRORLEVEL << "EXCPETION compare_version " << e.displayText();
    } catch (std::exception& e) {
        ZV_LOG_ERRORLEVEL << "EXCPETION compare_version " << e.what();
    } catch (...) {
        ZV_LOG_ERRORLEVEL << "EXCEPTION compare_version";
    }
}

AUpdateSslSession::AUpdateSslSession() = default;

AUpdateSslSession::AUpdateSslSession(const std::string& path, const std::string& version)
    : AUpdateBase(path, version) {}

AUpdateSslSession::~AUpdateSslSession() = default;

int AUpdateSslSession::computerNumber(const std::string& computerId) {
    int number = kDefaultComputerNumber;
    if (!computerId.empty()) {
        Poco::NumberParser::tryParse(computerId, number, ',');
    }
    return number;
}

int AUpdateSslSession::compareVersions(const std::string& offered, const std::string& installed) {
    return compareOffered(offered, installed);
}

std::string AUpdateSslSession::downloadAddress(const TTuple& entry) const {
    return Poco::URI(_sDownloadBase + remoteName(entry)).toString();
}

std::string AUpdateSslSession::requestLanguage(const std::string& isoCode) {
    for (const auto& rule : kLanguages) {
        std::string prefix(rule.prefix);
        if (isoCode.size() >= prefix.size() && isoCode.compare(0, prefix.size(), prefix) == 0) {
            return rule.language;
        }
    }
    return "ENG";
}

bool AUpdateSslSession::connectToServer() {
    if (!AUpdateBase::connectToServer()) {
        ZV_LOG_ERRORLEVEL << "AUpdateSslSession::connectToServer() Failed.";
        return false;
    }
    Poco::URI target;
    try {
        target = Poco::URI(_sVXRServer);
    } catch (Poco::SyntaxException&) {
        target = Poco::URI();
    }
    std::string region = _sRegion;
    UpdateServerHost serverHost;
    ZV_LOG_INFO << "AUpdateSslSession::connectToServer() update region " << region;

    if (target.empty()) {
        if (!_sProxyHost.empty()) {
            ZV_LOG_INFO << "AUpdateSslSession::connectToServer() using proxyhost " << _sProxyHost;
            _session.set_proxyhost(_sProxyHost);
            _session.set_proxyport(_iProxyPort);
            ZV_LOG_INFO << "AUpdateSslSession::connectToServer() using proxyport " << _iProxyPort;
            _session.set_proxyusername(_sProxyUserName);
            _session.set_proxypassword(_sProxyPassWord);
        } else {
            _session.set_proxyhost("");
            _session.set_proxyusername("");
            _session.set_proxypassword("");
        }
        if (region.empty()) {
            std::string host = serverHost.Create();
            ZV_LOG_INFO << "AUpdateSslSession::connectToServer() created_host " << host;
            _session.connectToHost(Poco::URI("https", host, ""), kProbeTimeoutSeconds);
            std::string answer =
                _session.requestQuery(UpdateServerUri(_session.host()).UpdateRegion(), "", "");
            if (!answer.empty()) {
                ZV_LOG_INFO << "AUpdateSslSession::connectToServer() request UpdateRegion = "
                            << "OK";
                PB::RegionResult regionResult;
                if (regionResult.ParseFromString(answer)) {
                    ZV_LOG_INFO << "AUpdateSslSession::connectToServer() get Update region: "
                                << regionResult.name() << "\n";
                    region = regionResult.name();
                } else {
                    ZV_LOG_ERRORLEVEL
                        << "AUpdateSslSession::connectToServer() can not parse region from "
                        << "OK";
                    region = "europ";
                }
            }
        }
        serverHost.Init(region, false);
        target = Poco::URI("https", serverHost.Create(), "");
        ZV_LOG_INFO << "AUpdateSslSession::connectToServer() updateUri = " << target.getHost();
    }

    for (int attempt = 1; attempt <= kProbeTries; ++attempt) {
        _session.connectToHost(target, kProbeTimeoutSeconds);
        std::string answer =
            _session.requestQuery(UpdateServerUri(_session.host()).ServerStatus(), "", "");
        if (!answer.empty()) {
            return true;
        }
        if (attempt < kProbeTries) {
            target = Poco::URI("https", serverHost.Create(), "");
        }
    }
    return false;
}

int AUpdateSslSession::requestVersion() {
    ZV_LOG_INFO << "AUpdateSslSession::requestVersion start";
    ZV_LOG_INFO << "username = " << (_sUserName.empty() ? "Empty" : "Available");
    ZV_LOG_INFO << "password = " << (_sPassWord.empty() ? "Empty" : "Available");
    ZV_LOG_INFO << "current Version = " << _sVersion;

    PB::UpdateInfo info;
    info.set_username(_sUserName);
    info.set_password(_sPassWord);
    info.set_component(component());
    info.set_language("ENG");
    if (!_sISOLanguageCode.empty()) {
        std::string language = requestLanguage(_sISOLanguageCode);
        info.set_language(language.c_str());
        ZV_LOG_INFO << "AUpdateSslSession::requestVersion() " << language;
    }

    int computerNumber = AUpdateSslSession::computerNumber(_sComputerId);
    ZV_LOG_INFO << "AUpdateSslSession::ComputerID = " << computerNumber;
    info.set_computerid(computerNumber);
    info.set_currentversion(_sVersion);

    PB::ClientIdentifier* client = info.mutable_clientidentifier();
    if (!_sClientID.empty()) {
        client->set_clientid(_sClientID);
        ZV_LOG_INFO << "AUpdateSslSession::requestVersion clientid = " << _sClientID;
    }
    if (!_sComputerName.empty()) {
        client->set_computername(_sComputerName);
        ZV_LOG_INFO << "AUpdateSslSession::requestVersion computer name = " << _sComputerName;
    }
    if (!_sOperatingSystem.empty()) {
        client->set_operatingsystem(_sOperatingSystem);
        ZV_LOG_INFO << "AUpdateSslSession::requestVersion operating system = " << _sOperatingSystem;
    }
    if (!_sOperatingSystemVersion.empty()) {
        client->set_operatingsystemversion(_sOperatingSystemVersion);
    }
    if (!_sProductName.empty()) {
        client->set_productname(_sProductName);
    }
    if (!_sProductVersion.empty()) {
        client->set_productversion(_sProductVersion);
    }
    if (!_sISOLanguageCode.empty()) {
        client->set_isolanguagecode(_sISOLanguageCode);
        ZV_LOG_INFO << "AUpdateSslSession::requestVersion language code = " << _sISOLanguageCode;
    }

    ZV_LOG_INFO << "infoPB.ByteSize() = " << info.ByteSizeLong();
    ZV_LOG_INFO << "username = " << (info.has_username() ? "Available" : "Empty")
                << " password = " << (info.has_password() ? "Available" : "Empty");

    std::string body;
    if (!info.SerializeToString(&body)) {
        ZV_LOG_ERRORLEVEL << "AUpdateSslSession::requestVersion() protobuf serialize error. ";
        return kInvalidInstruction;
    }
    ZV_LOG_INFO << "sPostInfo = >" << _sClientID << "<";

    std::string answer;
    for (int attempt = 0; attempt < kRequestTries && answer.empty(); ++attempt) {
        answer = _session.requestQuery(UpdateServerUri(_session.host()).UpdateInfo(), "", body);
    }
    if (answer.empty()) {
        ZV_LOG_ERRORLEVEL << "AUpdateSslSession::requestVersion() UpdateInfo issue!";
        _sVersion.clear();
        ZV_LOG_INFO << "AUpdateSslSession::requestVersion over = " << kInvalidInstruction << "\n";
        return kInvalidInstruction;
    }
    if (!_updateInfoResult.ParseFromString(answer)) {
        ZV_LOG_ERRORLEVEL << "AUpdateSslSession::requestVersion() Certificate issue!";
        _sVersion.clear();
        ZV_LOG_INFO << "AUpdateSslSession::requestVersion over = " << kInvalidInstruction << "\n";
        return kInvalidInstruction;
    }
    ZV_LOG_INFO << "Info token:" << (_updateInfoResult.token().empty() ? "Empty" : "Available");

    int error = _updateInfoResult.error();
    if (error == kNoUpdateAvailable) {
        ZV_LOG_INFO << "AUpdateSslSession::requestVersion ErrNoUpdateAvailable";
        return kNoUpdateAvailable;
    }
    if (error != 0) {
        ZV_LOG_ERRORLEVEL << "AUpdateSslSession::requestVersion() Result error: " << error;
        _sVersion.clear();
        ZV_LOG_INFO << "AUpdateSslSession::requestVersion over = " << error << "\n";
        return error;
    }

    const std::string& offered = _updateInfoResult.version();
    ZV_LOG_INFO << "AUpdateSslSession::requestVersion() Info Version: >" << offered << "<";
    if (offered == _sVersion) {
        return kNoUpdateAvailable;
    }
    if (compareVersions(offered, _sVersion) > 0) {
        ZV_LOG_INFO << ">" << offered << "< != >" << _sVersion << "<";
        ZV_LOG_INFO << "AUpdateSslSession::requestVersion() Version does not match....";
        return 0;
    }
    return kNoUpdateAvailable;
}

void AUpdateSslSession::completeBase(std::string& base) const {
    if (base.compare(0, 4, "http") != 0) {
        base.insert(0, "https:");
    }
    std::string::size_type pos = base.find("%host%");
    if (pos != std::string::npos) {
        base.replace(pos, 6, _session.host());
    }
}

bool AUpdateSslSession::requestFileList() {
    ZV_LOG_INFO << "AUpdateSslSession::requestFileList() start";
    std::string listName;
    if (_updateInfoResult.has_shaconfigfile()) {
        ZV_LOG_TRACE(9) << "AUpdateSslSession::requestFileList() has_shaconfigfile";
        _sFileListBase = _updateInfoResult.shadatadownloaduri();
        listName = _updateInfoResult.shaconfigfile();
    } else {
        ZV_LOG_TRACE(9) << "AUpdateSslSession::requestFileList() no shaconfigfile";
        _sFileListBase = _updateInfoResult.downloaduri();
        listName = fileList();
    }
    completeBase(_sFileListBase);

    const std::string& token = _updateInfoResult.token();
    std::string answer;
    for (int attempt = 0; attempt < kRequestTries && answer.empty(); ++attempt) {
        answer = _session.requestQuery(_sFileListBase + listName, token, "", kMaxFileListSize);
    }
    if (answer.empty()) {
        ZV_LOG_ERRORLEVEL
            << "AUpdateSslSession::requestFileList() can not get data from udpate server";
        return false;
    }
    ZV_LOG_TRACE(9) << "AUpdateSslSession::requstionFileList() get filelist : " << listName;

    if (extensionOf(listName) == "zip" && !unpackFileList(answer)) {
        return false;
    }
    ZV_LOG_TRACE(9) << "AUpdateSslSession::requestFileList() rawData is :"
                    << (answer.empty() ? "Empty" : "OK");

    createTupleListFromRaw(answer);
    // A list that cannot be read is no list of files to update: the run fails.
    if (!_bFileListRead) {
        return false;
    }
    evaluateTupleList();

    _sDownloadBase = _updateInfoResult.downloaduri();
    if (_updateInfoResult.has_shadatadownloaduri() &&
        !_updateInfoResult.shadatadownloaduri().empty()) {
        _sDownloadBase = _updateInfoResult.shadatadownloaduri();
    }
    completeBase(_sDownloadBase);
    if (!_downloadQueue.empty()) {
        _session.connectToHost(Poco::URI(_sDownloadBase), kDownloadTimeoutSeconds);
    }
    ZV_LOG_INFO << "AUpdateSslSession::requestFileList() over";
    return true;
}

bool AUpdateSslSession::unpackFileList(std::string& answer) {
    // Extracted into a directory of this run only: nobody else can plant files or links there,
    // and it is gone afterwards. The archive is read from memory.
    PrivateTempDir dir;
    ZV_LOG_TRACE(9) << __PRETTY_FUNCTION__ << dir.path();
    const std::string listPath = dir.path() + kZippedListEntry;
    {
        ArchiveBuffer buffer(answer);
        std::istream archive(&buffer);
        ListEntryExtractor extractor(*this, listPath);
        Poco::Zip::ZipArchive parsed(archive, extractor);
    }
    std::ifstream in(listPath, std::ios::in | std::ios::binary);
    Poco::File listFile(listPath);
    if (!in.is_open() || !listFile.isFile()) {
        ZV_LOG_ERRORLEVEL << "AUpdateSslSession::requestFileList() read file " << listPath
                          << " Error!";
        return false;
    }
    answer.clear();
    std::streamsize copied = Poco::StreamCopier::copyToString(in, answer, 8192);
    ZV_LOG_TRACE(9) << "AUpdateSslSesstion::requestFileList() StreamCopier copiedsize = " << copied;
    return true;
}

void AUpdateSslSession::_slot_onDecompressOk(const void* /*sender*/, TDelegateOkArg& arg) {
    _sLastDecompressed = arg.second.toString();
    ZV_LOG_INFO << __PRETTY_FUNCTION__ << "Decompress OK: " << _sLastDecompressed;
}

const AUpdateBase::TTupleList& AUpdateSslSession::createTupleListFromRaw(const std::string& raw) {
    _tupleList.clear();
    _bFileListRead = false;
    if (raw.empty()) {
        ZV_LOG_INFO << "AUpdateSslSession::createTupleListFromRaw over because data is empty";
        return _tupleList;
    }
    ZV_LOG_INFO << "AUpdateSslSession::createTupleListFromRaw data is not empty";
    try {
        FileListReader(_s_sOpSys, _skipList).read(raw, _tupleList);
        _bFileListRead = true;
        ZV_LOG_INFO << "# files provided by server: " << _tupleList.size();
    } catch (...) {
        // Nothing of a list that cannot be read whole is used.
        _tupleList.clear();
        ZV_LOG_ERROR << "parse XML date failed " << raw;
    }
    return _tupleList;
}

bool AUpdateSslSession::isChecksumValid(const std::string& path,
                                        const std::string& checksum) const {
    try {
        std::ifstream in(path, std::ios::in | std::ios::binary);
        if (!in.is_open()) {
            return false;
        }
        Poco::Crypto::DigestEngine engine("SHA256");
        std::vector<char> buffer(1 << 20);
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            std::streamsize n = in.gcount();
            if (n > 0) {
                engine.update(buffer.data(), static_cast<std::size_t>(n));
            }
        }
        if (in.bad()) {
            return false;
        }
        return sameChecksum(Poco::Crypto::DigestEngine::digestToHex(engine.digest()), checksum);
    } catch (...) {
        return false;
    }
}

std::string AUpdateSslSession::remoteName(const TTuple& entry) const {
    if (_updateInfoResult.has_shadatadownloaduri() &&
        !_updateInfoResult.shadatadownloaduri().empty()) {
        std::string sha = Poco::toLower(field(entry, 2));
        return sha.substr(0, 2) + "/" + sha + ".bin";
    }
    return field(entry, 0);
}

bool AUpdateSslSession::requestFile() {
    const TTuple entry = _downloadQueue.front();
    const std::string& name = field(entry, 0);
    if (name.empty()) {
        ZV_LOG_ERROR << "Filename is not set in the list";
        return false;
    }
    // A name that would write outside the download directory, or into a folder that is a link
    // or someone else's, is never fetched.
    if (!isSafeFileName(name) || !inOwnFolders(name)) {
        ZV_LOG_ERRORLEVEL << "AUpdateSslSession::requestFile()  " << name << " Error";
        return false;
    }
    ZV_LOG_TRACE(9) << "AUpdateSslSession::requestFile(): " << name;
    std::string address = downloadAddress(entry);
    // A body longer than the listed size is not the listed file.
    Poco::UInt64 listed = 0;
    const std::uint64_t limit = Poco::NumberParser::tryParseUnsigned64(field(entry, 1), listed, ',')
                                    ? std::min<std::uint64_t>(listed, kMaxDownloadSize)
                                    : kMaxDownloadSize;
    // Each try goes to a new file of its own, written and hashed as the bytes arrive.
    bool diskFailed = false;
    for (int attempt = 0; attempt < kRequestTries; ++attempt) {
        DownloadFile file;
        if (!file.open(_sPath, name)) {
            // Nothing could be kept: no download is made.
            ZV_LOG_ERROR << "write File into disk failed because of exception = "
                         << localFile(entry);
            diskFailed = true;
            break;
        }
        if (_session.requestInto(address, "", file.stream(), limit)) {
            return writeFile(file, entry);
        }
        diskFailed = !file.stream().good();
        if (diskFailed) {
            ZV_LOG_ERROR << "write File into disk failed because of exception = "
                         << localFile(entry);
        }
    }
    if (diskFailed) {
        ZV_LOG_ERROR << "Writing file failed! = " << localFile(entry);
        _downloadQueue.pop_front();
        return false;
    }
    ZV_LOG_ERRORLEVEL << "AUpdateSslSession::requestFile()  " << name << " Error";
    return false;
}

bool AUpdateSslSession::confirm() {
    ZV_LOG_INFO << "AUpdateSslSession::confirm() start";
    PB::ConfirmUpdate request;
    request.set_component(component());
    request.set_version(_updateInfoResult.version());
    PB::ClientIdentifier* client = request.mutable_clientidentifier();
    client->set_clientid(_sClientID);
    client->set_computername(_sComputerName);
    client->set_operatingsystem(_sOperatingSystem);
    client->set_operatingsystemversion(_sOperatingSystemVersion);
    client->set_productname(_sProductName);
    client->set_productversion(_sProductVersion);
    client->set_isolanguagecode(_sISOLanguageCode);
    std::string body;
    request.SerializeToString(&body);

    if (!_sFileListBase.empty()) {
        _session.connectToHost(Poco::URI(_sFileListBase), kDownloadTimeoutSeconds);
    }
    std::string answer = _session.requestQuery(UpdateServerUri(_session.host()).UpdateConfirm(),
                                               _updateInfoResult.token(), body);
    if (answer.empty()) {
        ZV_LOG_ERRORLEVEL << "AUpdateSslSession::confirm() with no response";
        return false;
    }
    PB::ConfirmUpdateResult result;
    if (!result.ParseFromString(answer) || result.error() != 0) {
        return false;
    }
    ZV_LOG_INFO << "AUpdateSslSession::confirm() Update confirmed [" << component()
                << "]:" << _session.host();
    _sVersion = _updateInfoResult.version();
    return true;
}

int AUpdateSslSession::perform() {
    ZV_LOG_INFO << "AUpdateSslSession::perform() << Update data base: " << component();
    int result = AUpdateBase::perform();
    if (result == 0) {
        ZV_LOG_INFO << "AUpdateSslSession::perform() perform OK";
        result = confirm() ? 0 : 5706;
    } else {
        ZV_LOG_INFO << "AUpdateSslSession::perform() " << result;
    }
    ZV_LOG_INFO << "AUpdateSslSession::perform() << Update data base over";
    return result;
}

}  // namespace ZANVO
