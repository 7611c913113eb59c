// Base of the update sessions: request settings, host facts, file list, download queue and the
// request sequence.
#pragma once

#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "InfoMap.h"

namespace ZANVO {

class AUpdateBase {
public:
    // [0] file name, [1] size in bytes (decimal), [2] SHA-256 checksum (hexadecimal).
    typedef std::vector<std::string> TTuple;
    typedef std::list<TTuple> TTupleList;

    AUpdateBase();
    AUpdateBase(const std::string& path, const std::string& version);
    virtual ~AUpdateBase();

    virtual bool connectToServer();
    virtual int perform();
    virtual int requestVersion() = 0;
    virtual bool requestFileList() = 0;
    virtual bool isChecksumValid(const std::string& path, const std::string& checksum) const = 0;
    virtual bool requestFile() = 0;
    virtual const TTupleList& createTupleListFromRaw(const std::string& raw);

    void setPath(const std::string& path) { _sPath = path; }
    void setVersion(const std::string& version) { _sVersion = version; }
    void setVXRServer(const std::string& server) { _sVXRServer = server; }
    void setMachineGUID(const std::string& guid) { _sMachineGUID = guid; }
    void setAccessKey(const std::string& key) { _sAccessKey = key; }
    void setToken(const std::string& token) { _sToken = token; }
    void setUserName(const std::string& name) { _sUserName = name; }
    void setPassWord(const std::string& password) { _sPassWord = password; }
    void setComputerId(const std::string& id) { _sComputerId = id; }
    void setRegion(const std::string& region) { _sRegion = region; }
    void setProxyHost(const std::string& host) { _sProxyHost = host; }
    void setProxyPort(int port) { _iProxyPort = port; }
    void setProxyUserName(const std::string& name) { _sProxyUserName = name; }
    void setProxyPassWord(const std::string& password) { _sProxyPassWord = password; }
    void ClientID(const std::string& id) { _sClientID = id; }
    void ComputerName(const std::string& name) { _sComputerName = name; }
    void OperatingSystem(const std::string& name) { _sOperatingSystem = name; }
    void OperatingSystemVersion(const std::string& version) { _sOperatingSystemVersion = version; }
    void ProductName(const std::string& name) { _sProductName = name; }
    void ProductVersion(const std::string& version) { _sProductVersion = version; }
    void ISOLanguageCode(const std::string& code) { _sISOLanguageCode = code; }
    void setBaseXXMap(const InfoMap& map) { _baseXXMap = map; }
    void setIncremental(bool incremental) { _bIncremental = incremental; }

    std::string version() const { return _sVersion; }

    // Rebuilds the download queue from the file list and the download directory.
    void evaluateTupleList();
    // A download on its way into the download directory: a new file of its own beside the
    // entry's place, hashed (SHA-256) as its bytes are written and renamed into place at the end,
    // so the bytes checked are the bytes left there. Removed unless placed.
    class DownloadFile {
    public:
        DownloadFile();
        ~DownloadFile();
        DownloadFile(const DownloadFile&) = delete;
        DownloadFile& operator=(const DownloadFile&) = delete;

        // Creates the new file for dir/name, through real folders nobody else may change.
        bool open(const std::string& dir, const std::string& name);
        // Where the bytes go; it fails once a byte could not be written.
        std::ostream& stream();
        // Every byte written and the file closed.
        bool close();
        // The checksum of the bytes written, in hexadecimal.
        std::string checksum() const;
        // Renames the closed file to its name.
        bool place();

    private:
        class Buffer;
        std::unique_ptr<Buffer> _buffer;
        std::unique_ptr<std::ostream> _stream;
        int _dirFd = -1;
        std::string _tmpName;
        std::string _leaf;
        bool _placed = false;
    };

    // Writes the data of the front queue entry, checks it and takes the entry off the queue.
    bool writeFile(const std::string& data, const TTuple& entry);
    // The same for a download already written to its file: checks it, renames it into place and
    // takes the entry off the queue.
    bool writeFile(DownloadFile& file, const TTuple& entry);

    // A computed checksum against a listed one: equal but for letter case.
    static bool sameChecksum(const std::string& computed, const std::string& listed);

    // A list name that stays inside the download directory: relative, no ".." part, and no
    // leading "~", which path layers read as a home folder.
    static bool isSafeFileName(const std::string& name);

protected:
    // The text after the last "." of a path's file name, or empty.
    static std::string extensionOf(const std::string& path);
    // The download directory and the folders of a list name below it can be changed by nobody
    // else: the directory, and each way to it, root's or this program's user's and closed to
    // others (or sticky), the list's folders real folders of the same kind (the walk ends at a
    // missing one). Nobody can change their files between the check and the installation.
    bool inOwnFolders(const std::string& name) const;
    // The entry's file in the download directory: what is checked, written and installed.
    std::string localFile(const TTuple& entry) const;

    std::string _sPath;
    std::string _sVersion;
    std::string _sVXRServer;
    std::string _sMachineGUID;
    std::string _sAccessKey;
    std::string _sToken;
    std::string _sUserName;
    std::string _sPassWord;
    std::string _sComputerId;
    std::string _sRegion;
    std::string _sProxyHost;
    std::string _sProxyUserName;
    std::string _sProxyPassWord;
    int _iProxyPort;
    std::string _sClientID;
    std::string _sComputerName;
    std::string _sOperatingSystem;
    std::string _sOperatingSystemVersion;
    std::string _sProductName;
    std::string _sProductVersion;
    std::string _sISOLanguageCode;
    InfoMap _baseXXMap;
    bool _bIncremental;
    bool _bZipQueued;
    TTupleList _tupleList;
    TTupleList _downloadQueue;
};

}  // namespace ZANVO
