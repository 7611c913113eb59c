#include <gtest/gtest.h>

#include <Poco/TemporaryFile.h>

#include <fstream>
#include <stdexcept>

#include "InfoMap.h"

using ZANVO::InfoMap;

class InfoMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream out(_file.path());
        out << "[net]\nhost = a\nport = 8\n[other]\nkey = v\n";
    }
    Poco::TemporaryFile _file;
};

TEST_F(InfoMapTest, FromIniFile_ReadsSectionOrGivesEmptyBoundMap) {
    InfoMap net = InfoMap::fromIniFile(_file.path(), "net");
    EXPECT_EQ(net.map(), (InfoMap::TMap{{"host", "a"}, {"port", "8"}}));
    EXPECT_EQ(net.iniFile(), _file.path());
    EXPECT_EQ(net.section(), "net");

    InfoMap missing = InfoMap::fromIniFile(_file.path(), "absent");
    EXPECT_TRUE(missing.map().empty());
    EXPECT_EQ(missing.section(), "absent");

    // A path that cannot be read as a file, silently: missing, or a folder.
    for (const std::string& unreadable : {_file.path() + ".none", std::string("/")}) {
        InfoMap noFile = InfoMap::fromIniFile(unreadable, "net");
        EXPECT_TRUE(noFile.map().empty()) << unreadable;
        EXPECT_EQ(noFile.iniFile(), unreadable);
    }
}

TEST_F(InfoMapTest, Reset_RereadsBoundFileAndEmptiesUnboundMap) {
    InfoMap bound = InfoMap::fromIniFile(_file.path(), "net");
    bound["extra"] = "x";
    {
        std::ofstream out(_file.path());
        out << "[net]\nhost = b\n";
    }
    bound.reset();
    EXPECT_EQ(bound.map(), (InfoMap::TMap{{"host", "b"}}));

    InfoMap unbound;
    unbound["k"] = "v";
    unbound.reset();
    EXPECT_TRUE(unbound.map().empty());
}

TEST_F(InfoMapTest, AccessCopyAndText) {
    InfoMap map;
    EXPECT_EQ(map.count("k"), 0u);
    EXPECT_EQ(map["k"], "");
    EXPECT_EQ(map.count("k"), 1u);
    EXPECT_THROW(map.at("missing"), std::out_of_range);

    map["k"] = "1";
    InfoMap copy(map);
    copy["k"] = "2";
    EXPECT_EQ(map.at("k"), "1");
    copy = copy;
    EXPECT_EQ(copy.at("k"), "2");

    EXPECT_EQ(InfoMap().toString(), "");
    InfoMap text;
    text["b"] = "2";
    text["a"] = "1";
    text[""] = "skipped";
    EXPECT_EQ(text.toString(), "a : 1\nb : 2\n\n");
}
