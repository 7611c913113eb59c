#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "AUpdateBase.h"
#include "SessionTestSupport.h"

using ZANVO::AUpdateBase;

namespace {

enum class Outcome { Ok, FailBeforeWrite, FailAfterWrite };

// A session whose steps follow a script, to drive the request sequence.
class ScriptedSession : public AUpdateBase {
public:
    int versionResult = 0;
    bool listResult = true;
    std::vector<std::pair<std::string, Outcome>> files;
    bool fileListAsked = false;
    std::vector<std::string> attempted;

    int requestVersion() override { return versionResult; }
    bool requestFileList() override {
        fileListAsked = true;
        for (const auto& f : files) {
            _downloadQueue.push_back(TTuple{f.first, "1", "00"});
        }
        return listResult;
    }
    bool isChecksumValid(const std::string&, const std::string&) const override { return false; }
    bool requestFile() override {
        std::string name = _downloadQueue.front()[0];
        attempted.push_back(name);
        for (const auto& f : files) {
            if (f.first != name) {
                continue;
            }
            if (f.second != Outcome::FailBeforeWrite) {
                _downloadQueue.pop_front();
            }
            return f.second == Outcome::Ok;
        }
        return false;
    }
    std::size_t queued() const { return _downloadQueue.size(); }
    const TTupleList& tuples() const { return _tupleList; }
};

}  // namespace

TEST(AUpdateBaseTest, Perform_ResultCodesAndAttempts) {
    struct Case {
        const char* what;
        int versionResult;
        bool listResult;
        std::vector<std::pair<std::string, Outcome>> files;
        int expected;
        bool fileListAsked;
        std::vector<std::string> attempted;
    } cases[] = {
        {"no newer version", 5713, true, {{"a", Outcome::Ok}}, 5713, false, {}},
        {"server code", 5712, true, {}, 5712, false, {}},
        {"file list fails", 0, false, {}, 5705, true, {}},
        {"nothing queued", 0, true, {}, 0, true, {}},
        {"all files ok", 0, true, {{"a", Outcome::Ok}, {"b", Outcome::Ok}}, 0, true, {"a", "b"}},
        {"first of three fails before writing",
         0,
         true,
         {{"a", Outcome::FailBeforeWrite}, {"b", Outcome::Ok}, {"c", Outcome::Ok}},
         5705,
         true,
         {"a", "b", "c"}},
        {"failure after leaving the queue costs the next nothing",
         0,
         true,
         {{"a", Outcome::FailAfterWrite}, {"b", Outcome::Ok}},
         5705,
         true,
         {"a", "b"}},
        {"only file fails", 0, true, {{"a", Outcome::FailBeforeWrite}}, 5705, true, {"a"}},
        {"last file fails after writing",
         0,
         true,
         {{"a", Outcome::Ok}, {"b", Outcome::FailAfterWrite}},
         5705,
         true,
         {"a", "b"}},
    };
    for (const auto& c : cases) {
        ScriptedSession session;
        session.versionResult = c.versionResult;
        session.listResult = c.listResult;
        session.files = c.files;
        EXPECT_EQ(session.perform(), c.expected) << c.what;
        EXPECT_EQ(session.fileListAsked, c.fileListAsked) << c.what;
        EXPECT_EQ(session.attempted, c.attempted) << c.what;
        if (c.listResult) {
            EXPECT_EQ(session.queued(), 0u) << c.what;
        }
    }
}

TEST(AUpdateBaseTest, CreateTupleListFromRaw_TextForm) {
    ScriptedSession session;
    EXPECT_TRUE(session.createTupleListFromRaw("").empty());
    const auto& list = session.createTupleListFromRaw(
        "<x F=\"a.pkg | 12 | ab\"/> <x F=\"b.dat|3||cd\"/> F=\"tail|1|ef");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.front(), (AUpdateBase::TTuple{"a.pkg", "12", "ab"}));
    EXPECT_EQ(*std::next(list.begin()), (AUpdateBase::TTuple{"b.dat", "3", "cd"}));
    EXPECT_EQ(list.back(), (AUpdateBase::TTuple{"tail", "1", "ef"}));
}

TEST(AUpdateBaseTest, IsSafeFileName_RefusesNamesLeavingTheDirectory) {
    struct Case {
        const char* name;
        bool safe;
    } cases[] = {
        {"ZANVO_Setup.pkg", true},
        {"sub/file.dat", true},
        {"name with blank.pkg", true},
        {"..data", true},
        {"sub/~x.pkg", true},
        {"a~b.pkg", true},
        {"", false},
        // Path layers read a leading "~" as a home folder.
        {"~", false},
        {"~/ZANVO_Setup.pkg", false},
        {"~root/ZANVO_Setup.pkg", false},
        {"/etc/passwd", false},
        {"../x.pkg", false},
        {"sub/../../x", false},
        {"sub/..", false},
        {"..", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AUpdateBase::isSafeFileName(c.name), c.safe) << c.name;
    }
}

class DownloadDirTest : public ::testing::Test {
protected:
    void SetUp() override { _session._sPath = _dir.path(); }
    void queue(const AUpdateBase::TTuple& entry) { _session._downloadQueue.push_back(entry); }

    ScratchDir _dir;
    TestSession _session;
};

TEST_F(DownloadDirTest, EvaluateTupleList_QueuesMissingAndDifferingFiles) {
    const std::string good = "good content";
    const std::string sha = sha256Hex(good);
    for (const char* name : {"same.pkg", "upper.pkg", "commas.dat", "badsize.dat", "nosize.dat",
                             "wrongsize.zip", "wrongsha.zip", "sha.pkg"}) {
        writeText(_dir.file(name), good);
    }
    std::string bigName = "big.dat";
    writeText(_dir.file(bigName), std::string(1234, 'x'));
    struct Case {
        AUpdateBase::TTuple entry;
        bool queued;
    } cases[] = {
        {{"same.pkg", std::to_string(good.size()), sha}, false},
        {{"upper.pkg", std::to_string(good.size()), Poco::toUpper(sha)}, false},
        {{"big.dat", "1,234", sha256Hex(std::string(1234, 'x'))}, false},
        {{"missing.pkg", "abc", sha}, true},
        {{"badsize.dat", "12x", "00"}, false},
        {{"nosize.dat", "", "00"}, false},
        {{"sha.pkg", std::to_string(good.size()), sha + " "}, true},
        {{"wrongsize.zip", "1", sha}, true},
        {{"../outside.pkg", "1", sha}, true},
    };
    _session._tupleList.clear();
    for (const auto& c : cases) {
        _session._tupleList.push_back(c.entry);
    }
    _session.evaluateTupleList();
    std::vector<std::string> queued;
    for (const auto& e : _session._downloadQueue) {
        queued.push_back(e[0]);
    }
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        if (c.queued) {
            expected.push_back(c.entry[0]);
        }
    }
    EXPECT_EQ(queued, expected);
    EXPECT_TRUE(_session._bZipQueued);
}

TEST_F(DownloadDirTest, EvaluateTupleList_ZipFlagOnlyForExistingDifferingZip) {
    const std::string data = "abc";
    for (const char* name : {"wrongsize.zip", "wrongsha.zip", "same.zip", "wrongsha.pkg"}) {
        writeText(_dir.file(name), data);
    }
    struct Case {
        AUpdateBase::TTuple entry;
        bool queued;
        bool zipQueued;
    } cases[] = {
        {{"absent.zip", "1", "00"}, true, false},
        {{"wrongsize.zip", "4", sha256Hex(data)}, true, true},
        {{"wrongsha.zip", "3", sha256Hex("abd")}, true, true},
        {{"same.zip", "3", sha256Hex(data)}, false, false},
        {{"wrongsha.pkg", "3", "00"}, true, false},
    };
    for (const auto& c : cases) {
        _session._tupleList = {c.entry};
        _session.evaluateTupleList();
        EXPECT_EQ(_session._downloadQueue.size(), c.queued ? 1u : 0u) << c.entry[0];
        EXPECT_EQ(_session._bZipQueued, c.zipQueued) << c.entry[0];
    }

    _session._tupleList.clear();
    _session.evaluateTupleList();
    EXPECT_TRUE(_session._downloadQueue.empty());
    EXPECT_FALSE(_session._bZipQueued);
}

// A file with the listed bytes counts as up to date only when this program's user wrote it and
// nobody else can change it or reach it under another name; anyone else's is fetched anew, and
// the download replaces it.
TEST_F(DownloadDirTest, EvaluateTupleList_TrustsOnlyOwnPrivateFiles) {
    const std::string data = "listed bytes";
    const uid_t nobody = 65534;
    const std::string victim = _dir.file("target.pkg");
    writeText(victim, data);
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    // Not file modes: the name is a symbolic or a hard link to the victim.
    const mode_t kSymlink = 0, kHardLink = 1;
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool queued;
    } cases[] = {
        {"own.pkg", ::geteuid(), 0644, false},
        {"own-private.pkg", ::geteuid(), 0600, false},
        {"nobodys.pkg", nobody, 0644, true},
        {"group-writable.pkg", ::geteuid(), 0664, true},
        {"other-writable.pkg", ::geteuid(), 0646, true},
        {"link.pkg", ::geteuid(), kSymlink, true},
        {"hard-link.pkg", ::geteuid(), kHardLink, true},
    };
    for (const auto& c : cases) {
        const std::string path = _dir.file(c.name);
        if (c.mode == kSymlink) {
            ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
        } else if (c.mode == kHardLink) {
            ASSERT_EQ(::link(victim.c_str(), path.c_str()), 0);
        } else {
            writeText(path, data);
            ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        }
        _session._tupleList = {{c.name, std::to_string(data.size()), sha256Hex(data)}};
        _session.evaluateTupleList();
        EXPECT_EQ(_session._downloadQueue.size(), c.queued ? 1u : 0u) << c.name;
        if (!c.queued) {
            continue;
        }
        const AUpdateBase::TTuple entry = _session._downloadQueue.front();
        EXPECT_TRUE(_session.writeFile(data, entry)) << c.name;
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0)
            << c.name;
        _session.evaluateTupleList();
        EXPECT_TRUE(_session._downloadQueue.empty()) << c.name;
    }
    EXPECT_EQ(readText(victim), data);
}

// The folders count as much as the file: an own private file with the listed bytes is taken as
// up to date only where nobody else could have put it or could swap it, in the download directory
// and in each folder of its list name.
TEST_F(DownloadDirTest, EvaluateTupleList_TrustsOnlyFoldersClosedToOthers) {
    const std::string data = "listed bytes";
    struct Case {
        const char* folder;
        mode_t mode;
        bool queued;
    } cases[] = {
        {"closed", 0755, false},
        {"sticky", 01777, false},
        {"group-writable", 0775, true},
        {"open", 0777, true},
    };
    for (const auto& c : cases) {
        Poco::File(_dir.file(c.folder)).createDirectories();
        ASSERT_EQ(::chmod(_dir.file(c.folder).c_str(), c.mode), 0) << c.folder;
        const std::string name = std::string(c.folder) + "/f.pkg";
        writeText(_dir.file(name), data);
        ASSERT_EQ(::chmod(_dir.file(name).c_str(), 0644), 0);
        // In the folder of its list name, and as the download directory itself.
        for (const bool below : {true, false}) {
            _session._sPath = below ? _dir.path() : _dir.file(c.folder);
            _session._tupleList = {
                {below ? name : "f.pkg", std::to_string(data.size()), sha256Hex(data)}};
            _session.evaluateTupleList();
            EXPECT_EQ(_session._downloadQueue.size(), c.queued ? 1u : 0u)
                << c.folder << (below ? " below" : " as the directory");
        }
    }
}

TEST_F(DownloadDirTest, LocalFile_OneSeparatorWhateverTheDirectoryEnds) {
    for (const std::string& dir : {_dir.path(), _dir.path() + "/"}) {
        _session._sPath = dir;
        EXPECT_EQ(_session.localFile({"sub/ZANVO Setup.pkg", "1", "00"}),
                  _dir.path() + "/sub/ZANVO Setup.pkg")
            << dir;
    }
}

TEST_F(DownloadDirTest, IsChecksumValid_IgnoresCaseOnly) {
    const std::string data = "checksum me";
    writeText(_dir.file("f"), data);
    const std::string sha = sha256Hex(data);
    struct Case {
        std::string path;
        std::string checksum;
        bool valid;
    } cases[] = {
        {_dir.file("f"), sha, true},        {_dir.file("f"), Poco::toUpper(sha), true},
        {_dir.file("f"), " " + sha, false}, {_dir.file("f"), sha.substr(1), false},
        {_dir.file("f"), "", false},        {_dir.file("absent"), sha, false},
        {_dir.path(), sha, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_session.isChecksumValid(c.path, c.checksum), c.valid) << c.checksum;
    }
}

TEST_F(DownloadDirTest, WriteFile_WritesVerifiesAndTakesEntryOffQueue) {
    const std::string data = "package bytes";
    AUpdateBase::TTuple entry{"ZANVO_Setup.pkg", std::to_string(data.size()), sha256Hex(data)};
    AUpdateBase::TTuple next{"next.pkg", "1", "00"};
    queue(entry);
    queue(next);
    EXPECT_TRUE(_session.writeFile(data, entry));
    EXPECT_EQ(readText(_dir.file("ZANVO_Setup.pkg")), data);
    ASSERT_EQ(_session._downloadQueue.size(), 1u);
    EXPECT_EQ(_session._downloadQueue.front(), next);

    EXPECT_FALSE(_session.writeFile("", next));
    EXPECT_EQ(_session._downloadQueue.size(), 1u);
}

TEST_F(DownloadDirTest, WriteFile_FailsCheckKeepsFileAndDropsEntry) {
    AUpdateBase::TTuple entry{"bad.pkg", "4", sha256Hex("other")};
    queue(entry);
    EXPECT_FALSE(_session.writeFile("data", entry));
    EXPECT_EQ(readText(_dir.file("bad.pkg")), "data");
    EXPECT_TRUE(_session._downloadQueue.empty());

    AUpdateBase::TTuple nested{"nofolder/x.pkg", "4", sha256Hex("data")};
    queue(nested);
    EXPECT_FALSE(_session.writeFile("data", nested));
    EXPECT_TRUE(_session._downloadQueue.empty());
}

TEST_F(DownloadDirTest, WriteFile_DoesNotFollowPlantedLinks) {
    ScratchDir elsewhere;
    const std::string victim = elsewhere.file("victim");
    writeText(victim, "precious");
    ASSERT_EQ(::symlink(victim.c_str(), _dir.file("ZANVO_Setup.pkg").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), _dir.file("linked").c_str()), 0);

    const std::string data = "new package";
    AUpdateBase::TTuple entry{"ZANVO_Setup.pkg", "11", sha256Hex(data)};
    queue(entry);
    EXPECT_TRUE(_session.writeFile(data, entry));
    struct stat st;
    ASSERT_EQ(::lstat(_dir.file("ZANVO_Setup.pkg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readText(_dir.file("ZANVO_Setup.pkg")), data);
    EXPECT_EQ(readText(victim), "precious");

    AUpdateBase::TTuple viaLink{"linked/victim", "11", sha256Hex(data)};
    queue(viaLink);
    EXPECT_FALSE(_session.writeFile(data, viaLink));
    EXPECT_EQ(readText(victim), "precious");

    AUpdateBase::TTuple outside{"../escape.pkg", "11", sha256Hex(data)};
    queue(outside);
    EXPECT_FALSE(_session.writeFile(data, outside));
    EXPECT_FALSE(Poco::File(Poco::Path(_dir.path()).parent().toString() + "escape.pkg").exists());
}

// The checksum is of the bytes this run wrote: a file it could not write is never taken for
// verified, whatever the path leads to.
TEST(AUpdateBaseWriteTest, WriteFile_NeverVerifiesWhatItCouldNotWrite) {
    ScratchDir dir;
    TestSession session;
    session._sPath = dir.path();
    Poco::File(dir.file("foreign")).createDirectories();
    ASSERT_EQ(::chown(dir.file("foreign").c_str(), 4242, 4242), 0);
    Poco::File(dir.file("own")).createDirectories();
    Poco::File(dir.file("open")).createDirectories();
    ASSERT_EQ(::chmod(dir.file("open").c_str(), 0777), 0);
    Poco::File(dir.file("sticky")).createDirectories();
    ASSERT_EQ(::chmod(dir.file("sticky").c_str(), 01777), 0);
    struct Case {
        const char* name;
        bool written;
    } cases[] = {
        {"missing/x.pkg", false}, {"foreign/x.pkg", false}, {"open/x.pkg", false},
        {"own/x.pkg", true},      {"sticky/x.pkg", true},
    };
    for (const auto& c : cases) {
        AUpdateBase::TTuple entry{c.name, "4", sha256Hex("data")};
        session._downloadQueue.push_back(entry);
        EXPECT_EQ(session.writeFile("data", entry), c.written) << c.name;
        EXPECT_EQ(Poco::File(dir.file(c.name)).exists(), c.written) << c.name;
        EXPECT_TRUE(session._downloadQueue.empty()) << c.name;
    }
}
