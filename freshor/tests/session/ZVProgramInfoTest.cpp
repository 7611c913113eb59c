#include <gtest/gtest.h>

#include "ZVProgramInfo.h"

TEST(ZVProgramInfoTest, EscapeSpaces_PutsBackslashBeforeEachBlank) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"NoBlanks.pkg", "NoBlanks.pkg"},
        {"ZANVO Setup 2.pkg", "ZANVO\\ Setup\\ 2.pkg"},
        {"  ", "\\ \\ "},
        {"tab\there", "tab\there"},
    };
    for (auto& c : cases) {
        std::string text = c.in;
        ZANVO::ZVProgramInfo::escapeSpaces(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}
