// The privileged tool runner against real child processes: a stand-in pkexec for the outcomes
// that need a person, the real pkexec with a private system bus where root needs none.
#include "ErrorCodes.h"
#include "PrivilegedRunner.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {

const QString kHelper = QStringLiteral(ZANVO_PRIVILEGED_EXEC);

// Prints its working directory, then every argument in brackets, then exits with $EXIT_WITH
// (from its first argument when that is "--exit=N").
const char kEchoTool[] =
    "#!/bin/sh\n"
    "status=0\n"
    "case \"$1\" in --exit=*) status=${1#--exit=}; shift ;; esac\n"
    "pwd\n"
    "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
    "exit $status\n";

class PrivilegedRunnerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString writeScript(const QString& name, const QByteArray& text) {
        const QString path = dir_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    // A pkexec that grants every request and runs the rest of its command line, like pkexec
    // once the user has authenticated.
    QString grantingPkexec() { return writeScript("pkexec", "#!/bin/sh\nexec \"$@\"\n"); }
    QString echoTool() { return writeScript("echo-tool", kEchoTool); }

    QTemporaryDir dir_;
};

TEST_F(PrivilegedRunnerTest, Start_ArgumentsAndWorkingDirectoryArriveUnchanged) {
    PrivilegedRunner runner(grantingPkexec(), kHelper);
    const QStringList arguments = {"plain", "two words", "", "$HOME", "a;b", "'q\"", "*", "-x"};
    QDir work(dir_.path());
    ASSERT_TRUE(work.mkdir("work dir"));

    ASSERT_EQ(runner.start(echoTool(), arguments, work.filePath("work dir")), 0);
    const QByteArray output = runner.readOutput();
    EXPECT_EQ(runner.waitForExit(), 0);

    QByteArray expected = work.filePath("work dir").toUtf8() + "\n";
    for (const QString& a : arguments)
        expected += "[" + a.toUtf8() + "]\n";
    EXPECT_EQ(output, expected);
}

TEST_F(PrivilegedRunnerTest, ReadOutput_ReadsLargeOutputWhole) {
    PrivilegedRunner runner(grantingPkexec(), kHelper);
    const QString tool = writeScript("big", "#!/bin/sh\nhead -c 3000000 /dev/zero | tr '\\0' x\n");
    ASSERT_EQ(runner.start(tool, {}, dir_.path()), 0);
    EXPECT_EQ(runner.readOutput(), QByteArray(3000000, 'x'));
    EXPECT_EQ(runner.waitForExit(), 0);
}

// The tool's own statuses, including pkexec's 126 and 127, are the tool's and not mistaken for
// an authorization failure.
TEST_F(PrivilegedRunnerTest, WaitForExit_GivesTheToolsOwnStatus) {
    for (int status : {0, 1, 126, 127}) {
        PrivilegedRunner runner(grantingPkexec(), kHelper);
        ASSERT_EQ(runner.start(echoTool(), {QStringLiteral("--exit=%1").arg(status)}, "/"), 0)
            << status;
        runner.readOutput();
        EXPECT_EQ(runner.waitForExit(), status);
    }
    PrivilegedRunner killed(grantingPkexec(), kHelper);
    ASSERT_EQ(killed.start(writeScript("killed", "#!/bin/sh\nkill -9 $$\n"), {}, "/"), 0);
    EXPECT_EQ(killed.waitForExit(), errAuthorizationToolEnvironmentError);
}

struct PkexecOutcome {
    const char* name;
    const char* pkexecBody;  // what the stand-in pkexec does instead of running anything
    int expected;
};

// pkexec's own failures, as it reports them: status 126 when the user dismissed the request,
// otherwise 127 and a message.
TEST_F(PrivilegedRunnerTest, Start_MapsPkexecFailuresToAuthorizationCodes) {
    const PkexecOutcome outcomes[] = {
        {"dismissed",
         "echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
         errAuthorizationCanceled},
        {"not authorised",
         "echo 'Error executing command as another user: Not authorized' >&2\n"
         "printf '\\nThis incident has been reported.\\n' >&2; exit 127",
         errAuthorizationDenied},
        {"no agent",
         "echo 'Error executing command as another user: No authentication agent found.' >&2\n"
         "exit 127",
         errAuthorizationInteractionNotAllowed},
        {"no authority",
         "echo 'Error getting authority: Error initializing authority: Could not connect' >&2\n"
         "exit 127",
         errAuthorizationInvalidRef},
        {"killed", "kill -9 $$", errAuthorizationDenied},
    };
    for (const PkexecOutcome& outcome : outcomes) {
        const QString pkexec =
            writeScript("pkexec-fails", QByteArray("#!/bin/sh\n") + outcome.pkexecBody + "\n");
        PrivilegedRunner runner(pkexec, kHelper);
        EXPECT_EQ(runner.start(echoTool(), {"a"}, "/"), outcome.expected) << outcome.name;
        EXPECT_EQ(runner.readOutput(), QByteArray()) << outcome.name;
    }
}

TEST_F(PrivilegedRunnerTest, Start_ToolThatCannotRunAsksNobody) {
    const QString asked = dir_.filePath("asked");
    const QString pkexec = writeScript(
        "pkexec-records", QByteArray("#!/bin/sh\ntouch '") + asked.toUtf8() + "'\nexec \"$@\"\n");
    const QString notExecutable = dir_.filePath("plain-file");
    QFile(notExecutable).open(QIODevice::WriteOnly);

    for (const QString& tool :
         {dir_.filePath("missing"), notExecutable, dir_.path(), QStringLiteral("relative/tool")}) {
        PrivilegedRunner runner(pkexec, kHelper);
        EXPECT_EQ(runner.start(tool, {}, "/"), errAuthorizationToolExecuteFailure)
            << tool.toStdString();
    }
    EXPECT_FALSE(QFile::exists(asked));

    PrivilegedRunner noPkexec(dir_.filePath("no-pkexec"), kHelper);
    EXPECT_EQ(noPkexec.start(echoTool(), {}, "/"), errAuthorizationInvalidRef);
}

TEST_F(PrivilegedRunnerTest, Start_MissingWorkingDirectoryIsAToolFailure) {
    PrivilegedRunner runner(grantingPkexec(), kHelper);
    EXPECT_EQ(runner.start(echoTool(), {}, dir_.filePath("no-such-dir")),
              errAuthorizationToolExecuteFailure);
}

// The real pkexec, asked by root: polkit grants root everything without asking anybody, so the
// whole path (bus, polkitd, pkexec, helper, tool) runs for real.
class RealPkexecTest : public PrivilegedRunnerTest {
protected:
    void SetUp() override {
        PrivilegedRunnerTest::SetUp();
        if (!QFile::exists(PrivilegedRunner::kPkexecPath))
            GTEST_SKIP() << "pkexec missing";
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
        // Only inside the test sandbox: /run is private there, and so is this system bus.
        if (qEnvironmentVariable("ZANVO_SANDBOX_INNER") != "1")
            GTEST_SKIP() << "needs sandbox";
    }
    void startSystemBus() {
        QDir().mkpath("/run/dbus");
        bus_.setProgram("dbus-daemon");
        bus_.setArguments({"--system", "--nofork", "--print-address"});
        bus_.start();
        ASSERT_TRUE(bus_.waitForStarted());
        // The address line comes once the bus listens.
        ASSERT_TRUE(bus_.waitForReadyRead(10000));
    }
    void TearDown() override {
        if (bus_.state() != QProcess::NotRunning) {
            bus_.terminate();
            bus_.waitForFinished();
        }
    }
    QProcess bus_;
};

TEST_F(RealPkexecTest, Start_RunsToolAsRootInWorkingDirectory) {
    startSystemBus();
    PrivilegedRunner runner(PrivilegedRunner::kPkexecPath, kHelper);
    const QString tool =
        writeScript("as-root", QByteArray(kEchoTool).replace("pwd\n", "pwd\nid -u\n"));
    ASSERT_EQ(runner.start(tool, {"--exit=3", "two words", "", "$PATH"}, dir_.path()), 0);
    EXPECT_EQ(runner.readOutput(), dir_.path().toUtf8() + "\n0\n[two words]\n[]\n[$PATH]\n");
    EXPECT_EQ(runner.waitForExit(), 3);

    PrivilegedRunner missingDirectory(PrivilegedRunner::kPkexecPath, kHelper);
    EXPECT_EQ(missingDirectory.start(tool, {}, dir_.filePath("gone")),
              errAuthorizationToolExecuteFailure);
}

TEST_F(RealPkexecTest, Start_WithoutSystemBusHasNoAuthorizationService) {
    PrivilegedRunner runner(PrivilegedRunner::kPkexecPath, kHelper);
    EXPECT_EQ(runner.start(echoTool(), {}, "/"), errAuthorizationInvalidRef);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
