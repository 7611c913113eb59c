#include <gtest/gtest.h>

#include <Poco/URI.h>

#include <vector>

#include "AUpdateSslSession.h"
#include "FileListReader.h"
#include "SessionTestSupport.h"
#include "ZipText.h"

using ZANVO::AUpdateBase;
using ZANVO::AUpdateSslSession;
using Tuples = std::vector<AUpdateBase::TTuple>;

TEST(AUpdateSslSessionTest, RequestLanguage_FirstMatchingPrefixDecides) {
    struct Case {
        const char* iso;
        const char* language;
    } cases[] = {
        {"de_AT", "GER"}, {"de", "GER"},    {"en_GB", "ENG"}, {"en", "ENG"},    {"en_US", "ENU"},
        {"en-US", "ENU"}, {"EN", "ENG"},    {"es_US", "EUS"}, {"es", "ESN"},    {"fr_CA", "FRC"},
        {"fr-BE", "FRA"}, {"it", "ITA"},    {"nl", "DUT"},    {"pl", "POL"},    {"hu", "HUN"},
        {"ro", "ROM"},    {"pt", "ENG"},    {"pt_PT", "PTG"}, {"pt_BR", "BRA"}, {"zh_CN", "CHN"},
        {"zh-TW", "TPE"}, {"zh_HK", "ENG"}, {"ja", "JAP"},    {"tr", "TUR"},    {"ru", "RUS"},
        {"r", "ENG"},     {"", "ENG"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AUpdateSslSession::requestLanguage(c.iso), c.language) << c.iso;
    }
}

TEST(AUpdateSslSessionTest, ComputerNumber_DecimalTextOr1337) {
    EXPECT_EQ(AUpdateSslSession::computerNumber(""), 1337);
    EXPECT_EQ(AUpdateSslSession::computerNumber("4711"), 4711);
    EXPECT_EQ(AUpdateSslSession::computerNumber("12,345"), 12345);
}

TEST(AUpdateSslSessionTest, ParseStringIntoNumber_OneNumberPerPart) {
    struct Case {
        const char* text;
        std::vector<int> numbers;
    } cases[] = {
        {"2.4.1", {2, 4, 1}}, {"1..2", {1, -1, 2}}, {".5", {-1, 5}},        {"7.", {7, -1}},
        {"3b.rc1", {3, 0}},   {" 4.-2", {4, -2}},   {"1,000.2", {1000, 2}}, {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<int> numbers{99};
        ZANVO::ParseStringIntoNumber(c.text, numbers);
        std::vector<int> expected{99};
        expected.insert(expected.end(), c.numbers.begin(), c.numbers.end());
        EXPECT_EQ(numbers, expected) << c.text;
    }
}

// Parts near the int limits are compared too: their difference may not fit an int.
TEST(AUpdateSslSessionTest, CompareVersions_NewerOnlyWhenFirstDifferingPartIsHigher) {
    struct Case {
        const char* offered;
        const char* installed;
        bool newer;
    } cases[] = {
        {"2.4.1", "2.4.0", true},
        {"2.4", "2.4.0", false},
        {"2.10", "2.9", true},
        {"2..1", "2.3.1", false},
        {"2.3", "", true},
        {"", "2.3", false},
        {"2.1", "2.1.5", false},
        {"2.1.5", "2.1", false},
        {"2.3.1", "2..1", true},
        {"1.9", "2.0", false},
        {"2147483647", "-2", true},
        {"-2", "2147483647", false},
        {"1.-2147483647", "1.2", false},
        {"1.2", "1.-2147483647", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AUpdateSslSession::compareVersions(c.offered, c.installed) > 0, c.newer)
            << c.offered << " against " << c.installed;
    }
}

struct ListCase {
    const char* fixture;
    Tuples expected;
};

void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.fixture;
}

class FileListFixtureTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(FileListFixtureTest, CreateTupleListFromRaw_ReadsBothForms) {
    TestSession session;
    std::string raw = readText(std::string(SESSION_FIXTURES) + "/" + GetParam().fixture);
    ASSERT_FALSE(raw.empty());
    const auto& list = session.createTupleListFromRaw(raw);
    EXPECT_EQ(Tuples(list.begin(), list.end()), GetParam().expected);
}

const Tuples kFormAEntries = {
    {"ZANVO_Setup.pkg", "1,024", "AB12"},
    {"readme.txt", "5", "cd34"},
    {"notes.zip", "", "ef56"},
};

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FileListFixtureTest,
    ::testing::Values(
        ListCase{"list-form-a-compact.xml", kFormAEntries},
        // Line breaks, comments and processing instructions between entries are skipped.
        ListCase{"list-form-a-pretty.xml", kFormAEntries},
        ListCase{"list-form-a-no-entries.xml", {}},
        ListCase{"list-missing-fields.xml", {{"nosize.pkg", "", "00"}, {"", "3", ""}}},
        ListCase{"list-form-b.xml",
                 {{"ZANVO_Setup.pkg", "1024", "ab12"},
                  {"common.dat", "7", "cd34"},
                  {"any.dat", "8", "ef56"},
                  {"nested.dat", "3", "22"}}},
        ListCase{"list-malformed.xml", {}}, ListCase{"list-truncated.xml", {}}),
    [](const ::testing::TestParamInfo<ListCase>& info) {
        std::string name;
        for (const char* p = info.param.fixture; *p != '.' && *p != '\0'; ++p) {
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return name;
    });

TEST(AUpdateSslSessionTest, CreateTupleListFromRaw_EmptyAndRebuilt) {
    TestSession session;
    session.createTupleListFromRaw(readText(std::string(SESSION_FIXTURES) + "/list-form-b.xml"));
    EXPECT_FALSE(session._tupleList.empty());
    EXPECT_TRUE(session.createTupleListFromRaw("").empty());
    EXPECT_TRUE(session.createTupleListFromRaw("not xml at all").empty());
}

// A document type declaration, even one without entities, and nesting past the reader's depth
// make a list unreadable: nothing of it is kept. Nesting up to that depth is read.
TEST(AUpdateSslSessionTest, CreateTupleListFromRaw_DeclarationsAndDepthRefused) {
    auto nested = [](int depth) {
        std::string xml;
        for (int i = 1; i < depth; ++i) {
            xml += "<a>";
        }
        xml += "<Updatefile name=\"deep.dat\"/>";
        for (int i = 1; i < depth; ++i) {
            xml += "</a>";
        }
        return xml;
    };
    const std::string entry = "<Updates><Updatefile name=\"a.dat\"/></Updates>";
    struct Case {
        const char* what;
        std::string list;
        std::size_t entries;
    } cases[] = {
        {"plain", entry, 1},
        {"document type", "<!DOCTYPE Updates>" + entry, 0},
        {"external document type", "<!DOCTYPE Updates SYSTEM \"/etc/passwd\">" + entry, 0},
        {"at the depth limit", nested(ZANVO::FileListReader::kMaxDepth), 1},
        {"one deeper", nested(ZANVO::FileListReader::kMaxDepth + 1), 0},
    };
    for (const auto& c : cases) {
        TestSession session;
        EXPECT_EQ(session.createTupleListFromRaw(c.list).size(), c.entries) << c.what;
    }
}

TEST(AUpdateSslSessionTest, CompleteBase_SchemeAndHost) {
    TestSession session;
    session._session.connectToHost(Poco::URI("https://n127-0-0-1.update.zanvo.test/"), 1);
    struct Case {
        const char* base;
        const char* completed;
    } cases[] = {
        {"//%host%/files/", "https://n127-0-0-1.update.zanvo.test/files/"},
        {"", "https:"},
        {"https://cdn.zanvo.test/", "https://cdn.zanvo.test/"},
        {"http://cdn.zanvo.test/", "http://cdn.zanvo.test/"},
        {"HTTPS://cdn.zanvo.test/", "https:HTTPS://cdn.zanvo.test/"},
        {"https://%host%/%host%/", "https://n127-0-0-1.update.zanvo.test/%host%/"},
    };
    for (const auto& c : cases) {
        std::string base = c.base;
        session.completeBase(base);
        EXPECT_EQ(base, c.completed) << c.base;
    }
}

TEST(AUpdateSslSessionTest, DownloadAddress_ByNameOrChecksumLayout) {
    const std::string sha = "AB" + std::string(62, 'C');
    const std::string lowerSha = "ab" + std::string(62, 'c');
    struct Case {
        bool hasShaBase;
        const char* shaBase;
        const char* name;
        std::string address;
    } cases[] = {
        {false, "", "ZANVO_Setup.pkg", "https://dl.zanvo.test/files/ZANVO_Setup.pkg"},
        {true, "", "ZANVO_Setup.pkg", "https://dl.zanvo.test/files/ZANVO_Setup.pkg"},
        {false, "", "ZANVO Setup 2.pkg", "https://dl.zanvo.test/files/ZANVO%20Setup%202.pkg"},
        {true, "https://dl.zanvo.test/sha/", "ZANVO_Setup.pkg",
         "https://dl.zanvo.test/files/ab/" + lowerSha + ".bin"},
    };
    for (const auto& c : cases) {
        TestSession session;
        if (c.hasShaBase) {
            session._updateInfoResult.set_shadatadownloaduri(c.shaBase);
        }
        session._sDownloadBase = "https://dl.zanvo.test/files/";
        EXPECT_EQ(session.downloadAddress({c.name, "1", sha}), c.address) << c.name;
    }
}

// Of a zipped list only the entry "upfilessha.xml" is taken, and only while it inflates to at
// most 8 MiB.
TEST(AUpdateSslSessionTest, UnpackFileList_OnlyTheListUpToItsLimit) {
    const std::size_t kLimit = 8 << 20;
    const std::string small = "<Updates/>";
    std::string atLimit = small;
    atLimit.resize(kLimit, ' ');
    std::string damaged = zipOf({{"upfilessha.xml", small}}, Poco::Zip::ZipCommon::CM_STORE);
    damaged[damaged.find(small)] = '>';
    // A ZIP64 end record that claims a terabyte, before the archive's end record or alone.
    const std::string hugeEndRecord = std::string("PK\x06\x06") + std::string(5, '\0') +
                                      std::string(1, '\x01') + std::string(2, '\0') + "rest";
    std::string claimsTooMuch = zipOf({{"upfilessha.xml", small}});
    claimsTooMuch.insert(claimsTooMuch.rfind("PK\x05\x06"), hugeEndRecord);
    struct Case {
        const char* what;
        std::string archive;
        const std::string* list;  // nullptr: none taken
    } cases[] = {
        {"at the limit", zipOf({{"upfilessha.xml", atLimit}}), &atLimit},
        {"one byte over", zipOf({{"upfilessha.xml", atLimit + " "}}), nullptr},
        {"among other entries",
         zipOf({{"other.xml", "x"}, {"dir/upfilessha.xml", "y"}, {"upfilessha.xml", small}}),
         &small},
        {"in a folder only", zipOf({{"dir/upfilessha.xml", small}}), nullptr},
        {"inflating far past the limit", zipBomb(std::uint64_t(64) << 20), nullptr},
        {"not matching its checksum", damaged, nullptr},
        {"a ZIP64 end record longer than the archive", claimsTooMuch, &small},
        {"nothing but such a record", hugeEndRecord, nullptr},
        {"such a record cut short in its length", hugeEndRecord.substr(0, 10), nullptr},
    };
    for (const auto& c : cases) {
        TestSession session;
        std::string answer = c.archive;
        EXPECT_EQ(session.unpackFileList(answer), c.list != nullptr) << c.what;
        if (c.list != nullptr) {
            EXPECT_TRUE(answer == *c.list) << c.what;
        }
    }
}
