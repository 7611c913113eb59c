/*
 * Checks the client ID and computer number that MacOSRetailUpdateHelper derives from the serial
 * number and platform UUID in a system_profiler report. A fake command supplies the report: a test
 * shapes it with settings() or replaces its script with fakeTool(), then builds a helper and
 * compares results. Setup comes before the helper is constructed, so the checks hold whether the
 * report is read on construction or on the call. The two results treat a missing serial
 * differently: the client ID becomes empty, while the computer number falls back to a fixed value.
 */
#include "MacOSRetailUpdateHelper.h"

#include "MacosToolsFixture.h"

#include <string>

namespace {

class MacOSRetailUpdateHelperTest : public MacosToolsTest {
protected:
    // Builds a fresh helper per call, so nothing held in one helper can carry over to the next
    // serial. The argument may hold several settings separated by newlines; only the last newline
    // is added here.
    int computerIdFor(const std::string& serialLine) {
        settings(serialLine + "\n");
        return MacOSRetailUpdateHelper().ComputerID();
    }
};

TEST_F(MacOSRetailUpdateHelperTest, ClientID_JoinsSerialAndUuid) {
    settings("serial_number=C02XK1ABJGH5\nplatform_UUID=0E5A7C6B-1D2F-4A3B-9C8D-7E6F5A4B3C2D\n");
    const std::string id = MacOSRetailUpdateHelper().ClientID();
    EXPECT_EQ(id, "C02XK1ABJGH5-0E5A7C6B-1D2F-4A3B-9C8D-7E6F5A4B3C2D");
    // 12 serial characters + 1 hyphen + 36 UUID characters = 49.
    EXPECT_EQ(id.size(), 49u);
}

TEST_F(MacOSRetailUpdateHelperTest, ClientID_EmptyWhenAFactIsMissing) {
    // One absent or empty fact blanks the whole ID, so a half-built value such as a serial with a
    // trailing hyphen never counts as correct.
    const char* cases[] = {
        "platform_UUID=@absent",  "serial_number=@absent", "serial_number=", "platform_UUID=",
        "system_profiler.exit=0",  // succeeds, prints nothing
        "system_profiler.exit=1",
    };
    for (const char* line : cases) {
        settings(std::string(line) + "\n");
        EXPECT_EQ(MacOSRetailUpdateHelper().ClientID(), "") << line;
    }
}

TEST_F(MacOSRetailUpdateHelperTest, ClientID_EmptyWithoutTheReportCommand) {
    onlyOnPath(_fakeBin);
    EXPECT_EQ(MacOSRetailUpdateHelper().ClientID(), "");
}

TEST_F(MacOSRetailUpdateHelperTest, ClientID_ValueIsTakenAsWritten) {
    // Character references are not decoded.
    settings("serial_number=AB&CD\n");
    // Only the serial is set, so the UUID expected here is the fixture's default.
    EXPECT_EQ(MacOSRetailUpdateHelper().ClientID(),
              "AB&amp;CD-5F1C7D2A-3B4E-4C6D-8E9F-0A1B2C3D4E5F");
}

TEST_F(MacOSRetailUpdateHelperTest, ClientID_StringElementAfterFirstKey) {
    // The value is the text between the first matching key and the next complete string element,
    // spaces included. In the integer case the search for the serial runs on to U1, which then
    // serves as both halves. With no string after the key, or an unclosed one, the ID is empty.
    const struct {
        const char* report;
        const char* id;
    } cases[] = {
        {"<key>serial_number</key><string>S1</string><key>platform_UUID</key><string>U1</string>"
         "<key>serial_number</key><string>S2</string>",
         "S1-U1"},
        // Whatever element follows the key, the next string element is the value.
        {"<key>serial_number</key><integer>7</integer><key>platform_UUID</key><string>U1</string>",
         "U1-U1"},
        {"<key>serial_number</key><string> S 1 "
         "</string><key>platform_UUID</key><string>U1</string>",
         " S 1 -U1"},
        {"<key>platform_UUID</key><string>U1</string><key>serial_number</key>", ""},
        {"<key>serial_number</key><string>S1</string><key>platform_UUID</key><string>U1", ""},
    };
    for (const auto& c : cases) {
        // The quoted EOF stops the shell from expanding anything in the report.
        fakeTool("system_profiler", std::string("cat <<'EOF'\n") + c.report + "\nEOF");
        EXPECT_EQ(MacOSRetailUpdateHelper().ClientID(), c.id) << c.report;
    }
}

TEST_F(MacOSRetailUpdateHelperTest, ClientID_ReportReadWhateverTheExitStatus) {
    fakeTool("system_profiler",
             "echo '<key>serial_number</key><string>S1</string>'\n"
             "echo '<key>platform_UUID</key><string>U1</string>'\nexit 3");
    EXPECT_EQ(MacOSRetailUpdateHelper().ClientID(), "S1-U1");
}

TEST_F(MacOSRetailUpdateHelperTest, ClientID_ReportSharesStandardInput) {
    // Each run of the fake reads one line, so two equal lines give the same serial even if the
    // command runs twice.
    WriteText("/tmp/stdin.txt", "FROM-STDIN\nFROM-STDIN\n");
    fakeTool("system_profiler",
             "read -r s\n"
             "printf '<key>serial_number</key><string>%s</string>' \"$s\"\n"
             "echo '<key>platform_UUID</key><string>U1</string>'");
    // Named so that it lives through the next statement; an unnamed temporary would be destroyed
    // before the helper runs.
    const StdinFromFile input("/tmp/stdin.txt");
    EXPECT_EQ(MacOSRetailUpdateHelper().ClientID(), "FROM-STDIN-U1");
}

TEST_F(MacOSRetailUpdateHelperTest, ComputerID_FixedForEachSerial) {
    // Independently computed from the build's table and mixing text; a change of either
    // changes every machine's number.
    EXPECT_EQ(computerIdFor("serial_number=C02ZV0TESTQ1"), 173543776);
    EXPECT_EQ(computerIdFor("serial_number=C02XK1ABJGH5"), 181990025);
    EXPECT_EQ(computerIdFor("serial_number=serial_number"), 185145994);

    settings("serial_number=C02XK1ABJGH5\n");
    MacOSRetailUpdateHelper helper;
    // Repeated calls on one helper must not change the number.
    EXPECT_EQ(helper.ComputerID(), helper.ComputerID());
}

TEST_F(MacOSRetailUpdateHelperTest, ComputerID_UnreadableSerialCountsAsTheTextSerialNumber) {
    // Machines whose serial can't be read therefore all share one number, 185145994.
    const int fallback = computerIdFor("serial_number=serial_number");
    EXPECT_EQ(computerIdFor("serial_number="), fallback);
    EXPECT_EQ(computerIdFor("serial_number=@absent"), fallback);
    EXPECT_EQ(computerIdFor("system_profiler.exit=1"), fallback);
    // The UUID plays no part.
    EXPECT_EQ(computerIdFor("serial_number=C02XK1ABJGH5\nplatform_UUID=@absent"),
              computerIdFor("serial_number=C02XK1ABJGH5"));
}

TEST_F(MacOSRetailUpdateHelperTest, ComputerID_OnlyFirst80CharactersOfSerialCount) {
    // Serials of 81 and 82 characters must match this one of 80. The last check swaps the
    // character at index 40 and keeps the length at 40 + 1 + 39 = 80, so only the character can
    // cause the difference.
    const std::string eighty(80, 'Q');
    const int base = computerIdFor("serial_number=" + eighty);
    EXPECT_EQ(computerIdFor("serial_number=" + eighty + "X"), base);
    EXPECT_EQ(computerIdFor("serial_number=" + eighty + "YZ"), base);
    // Within the first 80 a character counts (the high byte of each word is dropped).
    EXPECT_NE(computerIdFor("serial_number=" + std::string(40, 'Q') + "X" + std::string(39, 'Q')),
              base);
}

TEST_F(MacOSRetailUpdateHelperTest, ComputerID_NeverNegative) {
    // Bytes with the high bit set in every position.
    for (const char* serial : {"\xff\xff\xff\xff", "\x80", "zzzzzzzzzzzz", "0"}) {
        const int id = computerIdFor(std::string("serial_number=") + serial);
        EXPECT_GE(id, 0) << serial;
        // Tighter than the sign check: the number must fit in 29 bits, at most 536870911.
        EXPECT_LT(id, 1 << 29) << serial;
    }
}

TEST_F(MacOSRetailUpdateHelperTest, ProductName_IsTheProductCode) {
    EXPECT_EQ(MacOSRetailUpdateHelper().ProductName(), "VIVEZO");
}

}  // namespace
