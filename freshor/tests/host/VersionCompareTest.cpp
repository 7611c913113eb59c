#include "VersionCompare.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

struct ParseCase {
    std::string text;
    std::vector<int> parts;
};

TEST(VersionCompare, ParseStringIntoNumber_Table) {
    const ParseCase cases[] = {
        {"1.2.3", {1, 2, 3}},
        {"1..3", {1, 0, 3}},
        {"1,000", {1000}},
        {"2.1,000.5", {2, 1000, 5}},
        {"3b", {0}},
        {"rc1", {0}},
        {"1.2.", {1, 2, 0}},
        {".5", {0, 5}},
        {"-4", {-4}},
        {" 7", {7}},
        {"", {}},
    };
    for (const ParseCase& c : cases) {
        std::vector<int> parts = {99};
        VersionCompare::ParseStringIntoNumber(c.text, parts);
        std::vector<int> expected = {99};
        expected.insert(expected.end(), c.parts.begin(), c.parts.end());
        EXPECT_EQ(parts, expected) << "version text \"" << c.text << "\"";
    }
}

struct CompareCase {
    std::string a;
    std::string b;
    int expected;
};

TEST(VersionCompare, CompareVersion_Table) {
    const CompareCase cases[] = {
        {"1.2.3", "1.2.10", -7},
        {"1.2.10", "1.2.3", 7},
        {"1.2", "1.2.0", 0},
        {"1.2", "1.2.1", 0},
        {"1..3", "1.0.3", 0},
        {"1.10", "1.9", 1},
        {"2.0", "1.9", 1},
        {"2.3.4", "2.3.4", 0},
        {"1,000.1", "999.1", 1},
        {"3b", "rc1", 0},
        {"1.3b", "1.2", -2},
        {"", "1.2.3", 0},
        {"1.2.3", "", 0},
        {"", "", 0},
        {"2147483647", "-1", INT_MIN},
    };
    for (const CompareCase& c : cases) {
        EXPECT_EQ(VersionCompare::CompareVersion(c.a, c.b), c.expected)
            << "\"" << c.a << "\" against \"" << c.b << "\"";
    }
    VersionCompare object;
    EXPECT_LT(object.CompareVersion("2.3.4", "2.4"), 0);
}

}  // namespace
