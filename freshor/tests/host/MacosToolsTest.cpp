// The stand-ins as the updater meets them: the installer records what pkgutil reports.
#include "MacosToolsFixture.h"
#include "PocoPipeSystemCall.h"

#include <string>

namespace {

using ZANVO::PipeDetail::RunCollecting;

class MacosToolsRoundTrip : public MacosToolsTest {
protected:
    static std::string installedVersionLine() {
        return ZANVO::PocoPipeCall(
            {{"pkgutil", "--pkg-info", "de.zanvo.av"}, {"grep", "-i", "version"}});
    }
    static int install(const std::string& package) {
        return RunCollecting({"installer", "-pkg", package, "-target", "/"}).status;
    }
};

TEST_F(MacosToolsRoundTrip, InstallerRecordsVersionForPkgutil) {
    EXPECT_EQ(installedVersionLine(), "");
    WriteText("/tmp/Zanvo 2.3.4.pkg", "padding\nversion=2.3.4\nmore padding\n");
    EXPECT_EQ(install("/tmp/Zanvo 2.3.4.pkg"), 0);
    EXPECT_EQ(installedVersionLine(), "version: 2.3.4\n");
    EXPECT_NE(settingsText().find("installer.last_pkg=/tmp/Zanvo 2.3.4.pkg\n"), std::string::npos);

    WriteText("/tmp/next.pkg", "identifier=de.zanvo.av\nversion=2.4.0\n");
    EXPECT_EQ(install("/tmp/next.pkg"), 0);
    EXPECT_EQ(installedVersionLine(), "version: 2.4.0\n");
}

TEST_F(MacosToolsRoundTrip, UnreadablePackageFailsAndKeepsReceipt) {
    settings("pkg.de.zanvo.av.version=1.0.0\n");
    WriteText("/tmp/empty.pkg", "no version here\n");
    WriteText("/tmp/good.pkg", "version=9.9.9\n");
    EXPECT_NE(install("/tmp/absent.pkg"), 0);
    EXPECT_NE(install("/tmp/empty.pkg"), 0);
    EXPECT_NE(install("/tmp"), 0);
    EXPECT_NE(RunCollecting({"installer", "-pkg", "/tmp/good.pkg", "-target", "/Volumes/X"}).status,
              0);
    EXPECT_NE(RunCollecting({"installer", "-pkg", "/tmp/good.pkg"}).status, 0);
    EXPECT_EQ(installedVersionLine(), "version: 1.0.0\n");

    settings("pkg.de.zanvo.av.version=1.0.0\ninstaller.exit=1\n");
    EXPECT_EQ(install("/tmp/good.pkg"), 1);
    EXPECT_EQ(installedVersionLine(), "version: 1.0.0\n");
}

TEST_F(MacosToolsRoundTrip, PkgInfoHasTheReceiptLines) {
    settings("pkg.de.zanvo.av.version=2.3.4\npkg.de.zanvo.av.install_time=1600000000\n");
    EXPECT_EQ(ZANVO::PocoPipeCall({{"pkgutil", "--pkg-info", "de.zanvo.av"}}),
              "package-id: de.zanvo.av\nversion: 2.3.4\nvolume: /\nlocation: /\n"
              "install-time: 1600000000\n");
    EXPECT_EQ(ZANVO::PocoPipeCall({{"pkgutil", "--pkg-info", "com.other"}}), "");
}

}  // namespace
