// Which entry on the way to a path another user could change: folders of other users, folders
// open to the group or others (but for a sticky one's own entries), links such a user could
// replace, and what links lead through.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ForeignWrite.h"

namespace {

// Builds a real tree of folders, files and links in a fresh temporary folder, then compares the
// path that ZANVO::foreignWritableEntry returns with the expected one. An empty result means that
// nothing was found. Entries are given to root or to kNobody through lchown, so the cases need the
// right to change owners.
const uid_t kNobody = 65534;

class ForeignWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/foreign-write-XXXXXX";
        // mkdtemp writes the final name over the X's, so the template must be a writable array and
        // is copied to _root only afterwards.
        ASSERT_NE(::mkdtemp(name), nullptr);
        _root = name;
    }
    void TearDown() override { std::system(("rm -rf " + _root).c_str()); }

    std::string at(const std::string& name) const {
        return name.empty() ? _root : _root + "/" + name;
    }
    void folder(const std::string& name, mode_t mode, uid_t owner = 0) {
        ASSERT_EQ(::mkdir(at(name).c_str(), 0700), 0) << name;
        // The umask can cut the mode given to mkdir; chmod sets it exactly, so 0775 and 01777
        // arrive whole.
        ASSERT_EQ(::chmod(at(name).c_str(), mode), 0) << name;
        ASSERT_EQ(::lchown(at(name).c_str(), owner, owner), 0) << name;
    }
    void file(const std::string& name, mode_t mode) {
        FILE* f = std::fopen(at(name).c_str(), "w");
        ASSERT_NE(f, nullptr) << name;
        std::fclose(f);
        ASSERT_EQ(::chmod(at(name).c_str(), mode), 0) << name;
    }
    void link(const std::string& name, const std::string& target, uid_t owner = 0) {
        ASSERT_EQ(::symlink(target.c_str(), at(name).c_str()), 0) << name;
        // lchown changes the link itself. Following it would hand the target to the new owner and
        // spoil the other cases that use it.
        ASSERT_EQ(::lchown(at(name).c_str(), owner, owner), 0) << name;
    }

    std::string _root;
};

TEST_F(ForeignWriteTest, ForeignWritableEntry_FirstEntryOthersCouldChange) {
    folder("closed", 0755);
    folder("sticky", 01777);
    folder("sticky/own", 0755);
    folder("sticky/his", 0755, kNobody);
    folder("group", 0775);
    folder("others", 0757);
    folder("his", 0755, kNobody);
    folder("his/inner", 0755);
    folder("acl", 0755);
    // The added entry raises the ACL mask, which stat shows as the group bits, so this 0755 folder
    // then reads as 0775.
    ASSERT_EQ(std::system(("setfacl -m u:nobody:rwx " + at("acl")).c_str()), 0);
    file("closed/file", 0644);
    file("closed/open-file", 0646);
    link("closed/to-closed", at("closed"));
    link("closed/to-his", at("his"));
    // A relative target is resolved from the link's own folder: closed/../his is his, so
    // up-to-his/inner is blamed on his before inner is reached.
    link("closed/up-to-his", "../his");
    link("sticky/own-link", at("closed"));
    link("sticky/his-link", at("closed"), kNobody);
    struct Case {
        std::string path;
        // The earliest culprit counts: sticky/his/absent gives sticky/his, while closed/absent,
        // with nothing wrong before it, gives the missing entry itself.
        std::string culprit;  // empty: nobody else can change anything on the way
    } cases[] = {
        {at("closed"), ""},
        {at("closed/file"), ""},
        {at("sticky"), ""},
        {at("sticky/own"), ""},
        {at("sticky/his"), at("sticky/his")},
        {at("sticky/his/absent"), at("sticky/his")},
        {at("group"), at("group")},
        {at("others"), at("others")},
        {at("his"), at("his")},
        {at("his/inner"), at("his")},
        {at("acl"), at("acl")},
        {at("closed/open-file"), at("closed/open-file")},
        {at("closed/to-closed"), ""},
        {at("closed/to-closed/file"), ""},
        {at("closed/to-his"), at("his")},
        {at("closed/up-to-his/inner"), at("his")},
        {at("sticky/own-link"), ""},
        {at("sticky/his-link"), at("sticky/his-link")},
        {at("closed/absent"), at("closed/absent")},
        {at("closed/../closed/./file"), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZANVO::foreignWritableEntry(c.path), c.culprit) << c.path;
    }
}

TEST_F(ForeignWriteTest, ForeignWritableEntry_RelativePathFromTheWorkingFolder) {
    folder("closed", 0755);
    folder("others", 0777);
    std::vector<char> before(4096);
    ASSERT_NE(::getcwd(before.data(), before.size()), nullptr);
    // The working folder belongs to the whole process, so it is put back before TearDown deletes
    // _root.
    ASSERT_EQ(::chdir(_root.c_str()), 0);
    // EXPECT lets the test go on after a mismatch, so the folder is still restored.
    EXPECT_EQ(ZANVO::foreignWritableEntry("closed"), "");
    // The argument is relative, but the culprit comes back as an absolute path.
    EXPECT_EQ(ZANVO::foreignWritableEntry("others"), at("others"));
    ASSERT_EQ(::chdir(before.data()), 0);
}

}  // namespace
