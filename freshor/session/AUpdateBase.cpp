#include "AUpdateBase.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/File.h>
#include <Poco/Net/NetworkInterface.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <streambuf>
#include <vector>

#include "ForeignWrite.h"
#include "Log.h"

namespace ZANVO {

namespace {

// Entries of the text form may carry fewer than three fields.
const std::string& field(const AUpdateBase::TTuple& entry, std::size_t i) {
    static const std::string empty;
    return i < entry.size() ? entry[i] : empty;
}

// A regular file of this program's own user that no one else may write, under this one name
// only: a file it wrote itself. Anyone else's file (or link) in a shared folder could hold
// whatever its owner likes, and a second name may be a hard link to some other file of ours.
bool isOwnFile(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_nlink == 1;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

bool writeAll(int fd, const char* p, std::size_t left) {
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Writes to a file descriptor through a buffer of its own and hashes every byte written.
class AUpdateBase::DownloadFile::Buffer : public std::streambuf {
public:
    explicit Buffer(int fd) : _fd(fd), _engine("SHA256"), _block(kBlockSize) {
        setp(_block.data(), _block.data() + _block.size());
    }
    ~Buffer() override {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }

    bool close() {
        bool ok = flush();
        if (_fd >= 0) {
            ok = ::close(_fd) == 0 && ok;
            _fd = -1;
        }
        _failed = _failed || !ok;
        return !_failed;
    }
    std::string checksum() {
        if (_digest.empty()) {
            _digest = Poco::Crypto::DigestEngine::digestToHex(_engine.digest());
        }
        return _digest;
    }

protected:
    int_type overflow(int_type c) override {
        if (!flush()) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // Large pieces skip the copy once what waits has gone.
        if (n < static_cast<std::streamsize>(_block.size())) {
            return std::streambuf::xsputn(s, n);
        }
        if (!flush() || !put(s, static_cast<std::size_t>(n))) {
            return 0;
        }
        return n;
    }
    int sync() override { return flush() ? 0 : -1; }

private:
    static constexpr std::size_t kBlockSize = 64 * 1024;

    bool put(const char* p, std::size_t n) {
        if (_failed || _fd < 0 || !writeAll(_fd, p, n)) {
            _failed = true;
            return false;
        }
        _engine.update(p, n);
        return true;
    }
    bool flush() {
        const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
        setp(_block.data(), _block.data() + _block.size());
        return n == 0 ? !_failed : put(_block.data(), n);
    }

    int _fd;
    Poco::Crypto::DigestEngine _engine;
    std::vector<char> _block;
    std::string _digest;
    bool _failed = false;
};

AUpdateBase::DownloadFile::DownloadFile() = default;

AUpdateBase::DownloadFile::~DownloadFile() {
    _stream.reset();
    _buffer.reset();
    if (_dirFd >= 0) {
        if (!_placed && !_tmpName.empty()) {
            ::unlinkat(_dirFd, _tmpName.c_str(), 0);
        }
        ::close(_dirFd);
    }
}

bool AUpdateBase::DownloadFile::open(const std::string& dir, const std::string& name) {
    Fd dirFd;
    dirFd.fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat folder;
    if (dirFd.fd < 0 || ::fstat(dirFd.fd, &folder) != 0) {
        return false;
    }
    Poco::StringTokenizer parts(name, "/", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    if (parts.count() == 0) {
        return false;
    }
    // A link planted on a folder of the name is refused, never followed; so is a folder that
    // someone else could change the file in after its check.
    for (std::size_t i = 0; i + 1 < parts.count(); ++i) {
        int next =
            ::openat(dirFd.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            return false;
        }
        struct stat st;
        if (::fstat(next, &st) != 0 || !fixedInFolder(folder, st) || !closedToOthers(st)) {
            ::close(next);
            return false;
        }
        ::close(dirFd.fd);
        dirFd.fd = next;
        folder = st;
    }
    _leaf = parts[parts.count() - 1];
    std::random_device random;
    int fd = -1;
    for (int tries = 0; tries < 16 && fd < 0; ++tries) {
        _tmpName = "." + _leaf + ".part-" + std::to_string(random());
        fd = ::openat(dirFd.fd, _tmpName.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        _tmpName.clear();
        return false;
    }
    _dirFd = dirFd.fd;
    dirFd.fd = -1;
    _buffer.reset(new Buffer(fd));
    _stream.reset(new std::ostream(_buffer.get()));
    return true;
}

std::ostream& AUpdateBase::DownloadFile::stream() {
    return *_stream;
}

bool AUpdateBase::DownloadFile::close() {
    return _buffer && _stream->good() && _buffer->close();
}

std::string AUpdateBase::DownloadFile::checksum() const {
    return _buffer ? _buffer->checksum() : std::string();
}

bool AUpdateBase::DownloadFile::place() {
    if (_dirFd < 0 || _placed || _tmpName.empty()) {
        return false;
    }
    _placed = ::renameat(_dirFd, _tmpName.c_str(), _dirFd, _leaf.c_str()) == 0;
    return _placed;
}

bool AUpdateBase::sameChecksum(const std::string& computed, const std::string& listed) {
    return Poco::toUpper(computed) == Poco::toUpper(listed);
}

AUpdateBase::AUpdateBase() : _iProxyPort(0), _bIncremental(true), _bZipQueued(false) {}

AUpdateBase::AUpdateBase(const std::string& path, const std::string& version)
    : _sPath(path), _sVersion(version), _iProxyPort(0), _bIncremental(true), _bZipQueued(false) {}

AUpdateBase::~AUpdateBase() = default;

bool AUpdateBase::isSafeFileName(const std::string& name) {
    if (name.empty() || name[0] == '/' || name[0] == '~') {
        return false;
    }
    Poco::StringTokenizer parts(name, "/");
    for (const auto& part : parts) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

bool AUpdateBase::inOwnFolders(const std::string& name) const {
    const std::string dir = _sPath.empty() ? "." : _sPath;
    struct stat folder;
    if (!foreignWritableEntry(dir).empty() || ::stat(dir.c_str(), &folder) != 0) {
        return false;
    }
    Poco::StringTokenizer parts(name, "/", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    std::string path = dir;
    for (std::size_t i = 0; i + 1 < parts.count(); ++i) {
        path += "/" + parts[i];
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
            // Missing or no folder: nothing can be written there.
            return true;
        }
        if (S_ISLNK(st.st_mode) || !fixedInFolder(folder, st) || !closedToOthers(st)) {
            return false;
        }
        folder = st;
    }
    return true;
}

std::string AUpdateBase::extensionOf(const std::string& path) {
    std::string::size_type dot = path.rfind('.');
    std::string::size_type slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return std::string();
    }
    return path.substr(dot + 1);
}

std::string AUpdateBase::localFile(const TTuple& entry) const {
    // Plain text, one separator: no path layer reinterprets the name on the way to the installer.
    const bool separated = _sPath.empty() || _sPath.back() == '/';
    return _sPath + (separated ? "" : "/") + field(entry, 0);
}

bool AUpdateBase::connectToServer() {
    ZV_LOG_INFO << "AUpdateBase::connectToServer() start";
    bool found = false;
    Poco::Net::NetworkInterface::Map interfaces = Poco::Net::NetworkInterface::map(true, true);
    for (const auto& item : interfaces) {
        const Poco::Net::NetworkInterface& ni = item.second;
        if (ni.type() == Poco::Net::NetworkInterface::NI_TYPE_ETHERNET_CSMACD ||
            ni.type() == Poco::Net::NetworkInterface::NI_TYPE_IEEE80211) {
            found = true;
        } else {
            ZV_LOG_INFO << "Skip interface [" << ni.index() << "] [" << ni.displayName() << "]";
        }
    }
    if (!found) {
        ZV_LOG_WARN << "No valid network interface found!";
    }
    return found;
}

int AUpdateBase::perform() {
    int result = requestVersion();
    if (result != 0) {
        ZV_LOG_ERRORLEVEL << "AUpdateBase::perform requestVersion error with error code " << result;
        return result;
    }
    if (!requestFileList()) {
        ZV_LOG_ERRORLEVEL << "AUpdateBase::perform() requestFileList error";
        return 5705;
    }
    if (_downloadQueue.empty()) {
        return 0;
    }
    result = 0;
    while (!_downloadQueue.empty()) {
        std::size_t before = _downloadQueue.size();
        if (requestFile()) {
            continue;
        }
        ZV_LOG_WARN << "AUpdateBase::perform() requestFile error skip";
        if (_downloadQueue.empty()) {
            return 5705;
        }
        // Only an entry that requestFile left in place is the one that failed.
        if (_downloadQueue.size() == before) {
            _downloadQueue.pop_front();
        }
        result = 5705;
    }
    return result;
}

const AUpdateBase::TTupleList& AUpdateBase::createTupleListFromRaw(const std::string& raw) {
    _tupleList.clear();
    if (raw.empty()) {
        return _tupleList;
    }
    std::string rest = raw;
    std::string::size_type pos;
    while ((pos = rest.find("F=")) != std::string::npos) {
        rest.erase(0, pos + 3);
        std::string item = rest.substr(0, rest.find('"'));
        Poco::StringTokenizer tokens(
            item, "|", Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
        _tupleList.push_back(TTuple(tokens.begin(), tokens.end()));
    }
    ZV_LOG_INFO << "# files sent by server with size: ..." << _tupleList.size();
    return _tupleList;
}

void AUpdateBase::evaluateTupleList() {
    _bZipQueued = false;
    _downloadQueue.clear();
    for (const auto& entry : _tupleList) {
        const std::string& name = field(entry, 0);
        ZV_LOG_TRACE(5) << "AUpdateBase::evaluateTupleList() " << _sPath << " " << name;
        std::string path = localFile(entry);
        // A name that would lead out of the download directory, or through a folder that is a
        // link or someone else's, is never looked up there; it is queued and refused by the
        // download.
        if (!isSafeFileName(name) || !inOwnFolders(name)) {
            _downloadQueue.push_back(entry);
            continue;
        }
        Poco::File file(path);
        bool exists = false;
        try {
            exists = file.exists();
        } catch (...) {
        }
        if (!exists) {
            ZV_LOG_TRACE(9) << "AUpdateBase::evaluateTupleList() File does not exists: " << path;
            _downloadQueue.push_back(entry);
            continue;
        }
        if (!isOwnFile(path)) {
            ZV_LOG_TRACE(9) << "AUpdateBase::evaluateTupleList() File not trusted: " << path;
            _downloadQueue.push_back(entry);
            continue;
        }
        Poco::UInt64 size = 0;
        if (!Poco::NumberParser::tryParseUnsigned64(field(entry, 1), size, ',')) {
            ZV_LOG_TRACE(9) << "AUpdateBase::evaluateTupleList() parse file size error by file "
                            << name << " with wrong size = " << field(entry, 1);
            continue;
        }
        Poco::File::FileSize actual = 0;
        try {
            actual = file.getSize();
        } catch (...) {
        }
        if (actual != size) {
            if (extensionOf(path) == "zip") {
                _bZipQueued = true;
            }
            ZV_LOG_TRACE(9) << "AUpdateBase::evaluateTupleList() File size mismatch: " << path;
            _downloadQueue.push_back(entry);
            continue;
        }
        if (!isChecksumValid(path, field(entry, 2))) {
            if (extensionOf(path) == "zip") {
                _bZipQueued = true;
            }
            ZV_LOG_TRACE(9) << "AUpdateBase::evaluateTupleList() File checksum mismatch: " << path;
            _downloadQueue.push_back(entry);
        }
    }
    if (!_downloadQueue.empty()) {
        ZV_LOG_TRACE(5) << " AUpdateBase::evaluateTupleList() Files in queue: "
                        << _downloadQueue.size();
    } else {
        ZV_LOG_INFO << " AUpdateBase::evaluateTupleList() ...are all up to date.";
    }
}

bool AUpdateBase::writeFile(const std::string& data, const TTuple& entry) {
    if (data.empty() || entry.empty()) {
        return false;
    }
    const std::string path = localFile(entry);
    bool valid = false;
    // requestFile never downloads such a name; nothing outside the directory is written or read.
    const bool usable = isSafeFileName(field(entry, 0)) && inOwnFolders(field(entry, 0));
    for (int attempt = 1; attempt <= 3 && usable; ++attempt) {
        DownloadFile file;
        bool written = false;
        try {
            written = file.open(_sPath, field(entry, 0)) &&
                      file.stream().write(data.data(), static_cast<std::streamsize>(data.size())) &&
                      file.close() && file.place();
        } catch (...) {
            written = false;
        }
        if (!written) {
            ZV_LOG_ERROR << "write File into disk failed because of exception = " << path;
        }
        // What this run could not write is not its file, whatever the path leads to now.
        if (written && sameChecksum(file.checksum(), field(entry, 2))) {
            valid = true;
            break;
        }
        if (attempt == 3) {
            ZV_LOG_ERROR << "Writing file failed! = " << path;
        }
    }
    if (!_downloadQueue.empty()) {
        _downloadQueue.pop_front();
    }
    return valid;
}

bool AUpdateBase::writeFile(DownloadFile& file, const TTuple& entry) {
    const std::string path = localFile(entry);
    bool written = false;
    try {
        written = file.close() && file.place();
    } catch (...) {
        written = false;
    }
    if (!written) {
        ZV_LOG_ERROR << "write File into disk failed because of exception = " << path;
    }
    // The bytes were hashed as they were written: the data cannot be written again, and a
    // second write of the same bytes would give the same checksum.
    const bool valid = written && sameChecksum(file.checksum(), field(entry, 2));
    if (!valid) {
        ZV_LOG_ERROR << "Writing file failed! = " << path;
    }
    if (!_downloadQueue.empty()) {
        _downloadQueue.pop_front();
    }
    return valid;
}

}  // namespace ZANVO
