// The privileged tool runner and its root helper against real child processes, on a copy of the
// machine with the helper and its polkit action installed (installed_root.sh): a stand-in pkexec
// for the outcomes that need a person, the real pkexec with a private system bus where root or a
// polkit rule needs none.
#include "ErrorCodes.h"
#include "PrivilegedExecReport.h"
#include "PrivilegedRunner.h"
#include "PrivilegedTools.h"
#include "RunnerTestSupport.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;
const QString kInstaller = QString::fromLatin1(PrivilegedTools::kInstaller);
const QString kShell = QString::fromLatin1(PrivilegedTools::kShell);
const QString kWorkingDirectory = QString::fromLatin1(PrivilegedTools::kWorkingDirectory);
const QByteArray kScript = PrivilegedTools::kUninstallScript;

// Prints its working directory, then every argument in brackets, then exits with the status
// its first argument gives as "--exit=N".
const char kEchoTool[] =
    "#!/bin/sh\n"
    "status=0\n"
    "case \"$1\" in --exit=*) status=${1#--exit=}; shift ;; esac\n"
    "pwd\n"
    "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
    "exit $status\n";

void chmodTo(const QString& path, mode_t mode) {
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
}
void chownTo(const QString& path, uid_t uid, gid_t gid) {
    ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), uid, gid), 0) << path.toStdString();
}
// Gives user nobody write access to path in its ACL; the mode's group bits then show the mask.
void aclLetsNobodyWrite(const QString& path) {
    ASSERT_EQ(QProcess::execute("setfacl", {"-m", "u:nobody:rwx", path}), 0) << path.toStdString();
}

// Runs command, its signals and umask set as a careless or hostile caller leaves them: SIGCHLD
// (children reaped unasked), SIGTERM, SIGHUP and SIGINT ignored, SIGUSR1 blocked, umask 000.
QStringList asCarelessCaller(const QStringList& command) {
    return QStringList{"-e",
                       "use POSIX; umask 0; $SIG{$_} = 'IGNORE' for qw(CHLD TERM HUP INT);"
                       "sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGUSR1)); exec @ARGV or die",
                       "--"} +
           command;
}

// Ignores SIGCHLD in this process while it lives, the way perl does it (with SA_SIGINFO set).
class SigchldIgnored {
public:
    SigchldIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ignore.sa_flags = SA_SIGINFO | SA_RESTART;
        ::sigaction(SIGCHLD, &ignore, nullptr);
    }
    ~SigchldIgnored() { ::signal(SIGCHLD, SIG_DFL); }
};

QByteArray echoed(const QByteArrayList& arguments) {
    QByteArray expected = "/tmp\n";
    for (const QByteArray& a : arguments)
        expected += "[" + a + "]\n";
    return expected;
}

class PrivilegedRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests write the product's tools into / and need root: only in their copy of it.
        if (!inInstalledRoot() || ::geteuid() != 0)
            GTEST_SKIP() << "needs root inside the sandbox's installed copy of the machine";
        ASSERT_TRUE(dir_.isValid());
        installer(kEchoTool);
    }

    QString writeScript(const QString& name, const QByteArray& text) {
        const QString path = dir_.filePath(name);
        EXPECT_TRUE(writeExecutable(path, text));
        return path;
    }
    void installer(const QByteArray& text) { ASSERT_TRUE(writeExecutable(kInstaller, text)); }
    QString grantingPkexec() { return writeScript("pkexec", kGrantingPkexec); }
    bool pkexecAsked() const { return QFile::exists(dir_.filePath("pkexec.asked")); }

    QTemporaryDir dir_;
};

TEST_F(PrivilegedRunnerTest, Start_ArgumentsArriveAsTheyWereGiven) {
    PrivilegedRunner runner(grantingPkexec());
    const QByteArrayList arguments = {"plain",       "two words",   "",        "$HOME",
                                      "a;b",         "'q\"",        "*",       "-x",
                                      "bad\xff\xfe", "line\nbreak", "-display"};

    ASSERT_EQ(runner.start(kInstaller, arguments, kWorkingDirectory), 0);
    const QByteArray output = runner.readOutput();
    EXPECT_EQ(runner.waitForExit(), 0);
    EXPECT_EQ(output, echoed(arguments));
}

TEST_F(PrivilegedRunnerTest, ReadOutput_ReadsLargeOutputWhole) {
    installer("#!/bin/sh\nhead -c 3000000 /dev/zero | tr '\\0' x\nhead -c 300000 /dev/zero >&2\n");
    PrivilegedRunner runner(grantingPkexec());
    ASSERT_EQ(runner.start(kInstaller, {}, kWorkingDirectory), 0);
    EXPECT_EQ(runner.readOutput(), QByteArray(3000000, 'x'));
    EXPECT_EQ(runner.waitForExit(), 0);
}

// The tool's own statuses, including pkexec's 126 and 127, are the tool's and not mistaken for
// an authorization failure.
TEST_F(PrivilegedRunnerTest, WaitForExit_GivesTheToolsOwnStatus) {
    for (int status : {0, 1, 126, 127}) {
        PrivilegedRunner runner(grantingPkexec());
        ASSERT_EQ(runner.start(kInstaller, {QByteArray("--exit=") + QByteArray::number(status)},
                               kWorkingDirectory),
                  0)
            << status;
        runner.readOutput();
        EXPECT_EQ(runner.waitForExit(), status);
    }
    installer("#!/bin/sh\nkill -9 $$\n");
    PrivilegedRunner killed(grantingPkexec());
    ASSERT_EQ(killed.start(kInstaller, {}, kWorkingDirectory), 0);
    EXPECT_EQ(killed.waitForExit(), errAuthorizationToolEnvironmentError);
}

// An application started with SIGCHLD ignored, which a caller may leave behind, still learns how
// pkexec and the tool ended.
TEST_F(PrivilegedRunnerTest, WaitForExit_KeepsTheStatusUnderACallerThatIgnoresSigchld) {
    SigchldIgnored ignored;
    PrivilegedRunner failing(grantingPkexec());
    ASSERT_EQ(failing.start(kInstaller, {"--exit=1"}, kWorkingDirectory), 0);
    failing.readOutput();
    EXPECT_EQ(failing.waitForExit(), 1);

    const QString dismissing = writeScript("pkexec-dismissed", "#!/bin/sh\nexit 126\n");
    PrivilegedRunner dismissed(dismissing);
    EXPECT_EQ(dismissed.start(kInstaller, {}, kWorkingDirectory), errAuthorizationCanceled);
}

// A start that fails for want of room, not of authorization, is the tool's failure.
TEST_F(PrivilegedRunnerTest, Start_ArgumentsBeyondTheSystemsLimitCannotBeExecuted) {
    const QByteArrayList arguments(40, QByteArray(100000, 'a'));
    PrivilegedRunner runner(grantingPkexec());
    EXPECT_EQ(runner.start(kInstaller, arguments, kWorkingDirectory),
              errAuthorizationToolExecuteFailure);
    EXPECT_FALSE(pkexecAsked());
}

// A tool that is there but that the system cannot run is not started, and nothing of it runs.
TEST_F(PrivilegedRunnerTest, Start_ToolThatCannotBeExecutedIsAToolFailure) {
    const QString ran = dir_.filePath("ran");
    const QByteArray body = "touch '" + ran.toUtf8() + "'\n";
    for (const QByteArray& text : {body, "#!/usr/bin/no-such-shell\n" + body,
                                   QByteArray("\x7f"
                                              "ELF\x02\x01\x01",
                                              7)}) {
        installer(text);
        PrivilegedRunner runner(grantingPkexec());
        EXPECT_EQ(runner.start(kInstaller, {}, kWorkingDirectory),
                  errAuthorizationToolExecuteFailure)
            << text.toStdString();
        EXPECT_EQ(runner.readOutput(), QByteArray());
        EXPECT_FALSE(QFile::exists(ran));
    }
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
        PrivilegedRunner runner(pkexec);
        EXPECT_EQ(runner.start(kInstaller, {"a"}, kWorkingDirectory), outcome.expected)
            << outcome.name;
        EXPECT_EQ(runner.readOutput(), QByteArray()) << outcome.name;
    }
}

TEST_F(PrivilegedRunnerTest, Start_ToolThatIsNoProgramAsksNobody) {
    const QString notExecutable = dir_.filePath("plain-file");
    QFile(notExecutable).open(QIODevice::WriteOnly);
    for (const QString& tool :
         {dir_.filePath("missing"), notExecutable, dir_.path(), QStringLiteral("relative/tool")}) {
        PrivilegedRunner runner(grantingPkexec());
        EXPECT_EQ(runner.start(tool, {}, kWorkingDirectory), errAuthorizationToolExecuteFailure)
            << tool.toStdString();
    }
    EXPECT_FALSE(pkexecAsked());

    PrivilegedRunner noPkexec(dir_.filePath("no-pkexec"));
    EXPECT_EQ(noPkexec.start(kInstaller, {}, kWorkingDirectory), errAuthorizationInvalidRef);
}

// The helper runs as root for whoever may use its polkit action, so it runs the applications'
// two commands only: Removo's script with one of its options, Hoistel's installer, in /tmp.
TEST_F(PrivilegedRunnerTest, Start_HelperRunsOnlyTheApplicationsCommands) {
    const QString ran = dir_.filePath("ran");
    const QString other = writeScript("other", "#!/bin/sh\ntouch '" + ran.toUtf8() + "'\n");
    ASSERT_TRUE(
        writeExecutable(QString::fromUtf8(kScript), "#!/bin/sh\ntouch '" + ran.toUtf8() + "'\n"));
    struct Command {
        QString tool;
        QByteArrayList arguments;
        QString workingDirectory;
    };
    const Command refused[] = {
        {other, {}, kWorkingDirectory},
        {kShell, {other.toUtf8(), "--ignore=all"}, kWorkingDirectory},
        {kShell, {"-c", "touch '" + ran.toUtf8() + "'"}, kWorkingDirectory},
        {kShell, {kScript}, kWorkingDirectory},
        {kShell, {kScript, "--ignore=everything"}, kWorkingDirectory},
        {kShell, {kScript, "--ignore=all", "--more"}, kWorkingDirectory},
        {kShell, {"-e", kScript, "--ignore=all"}, kWorkingDirectory},
        {QStringLiteral("/usr/sbin/../sbin/installer"), {}, kWorkingDirectory},
        {kInstaller, {}, QStringLiteral("/")},
        {kInstaller, {}, QStringLiteral("/tmp/")},
    };
    for (const Command& command : refused) {
        PrivilegedRunner runner(grantingPkexec());
        EXPECT_EQ(runner.start(command.tool, command.arguments, command.workingDirectory),
                  errAuthorizationToolExecuteFailure)
            << command.tool.toStdString() << " " << command.arguments.join(' ').toStdString();
        EXPECT_FALSE(QFile::exists(ran));
    }

    ASSERT_TRUE(writeExecutable(QString::fromUtf8(kScript), kEchoTool));
    for (const char* option : PrivilegedTools::kUninstallOptions) {
        PrivilegedRunner runner(grantingPkexec());
        ASSERT_EQ(runner.start(kShell, {kScript, option}, kWorkingDirectory), 0) << option;
        EXPECT_EQ(runner.readOutput(), echoed({option}));
    }
}

// A helper that someone other than root could replace is never handed to pkexec: it would run
// as root once the user has authenticated.
TEST_F(PrivilegedRunnerTest, Start_RefusesHelperOthersCouldReplace) {
    const QString base = QStringLiteral("/run/zanvo-helpers");
    struct Placement {
        const char* name;
        bool refused;
        std::function<void(const QString& folder, const QString& helper)> spoil;
    };
    // A folder of user nobody's beside the helper's, for links to lead through.
    const QString nobodys = base + QStringLiteral("-nobody");
    const auto makeNobodys = [&] {
        ASSERT_TRUE(QDir().mkpath(nobodys));
        chownTo(nobodys, kNobody, 0);
    };
    const Placement placements[] = {
        {"root's own", false, [](const QString&, const QString&) {}},
        {"helper owned by nobody", true,
         [&](const QString&, const QString& helper) { chownTo(helper, kNobody, 0); }},
        {"helper writable by others", true,
         [&](const QString&, const QString& helper) { chmodTo(helper, 0757); }},
        {"helper writable by its group", true,
         [&](const QString&, const QString& helper) {
             chownTo(helper, 0, kNobody);
             chmodTo(helper, 0775);
         }},
        {"helper writable by root's group", true,
         [&](const QString&, const QString& helper) { chmodTo(helper, 0775); }},
        {"folder owned by nobody", true,
         [&](const QString& folder, const QString&) { chownTo(folder, kNobody, 0); }},
        {"folder writable by root's group", true,
         [&](const QString& folder, const QString&) { chmodTo(folder, 0775); }},
        // Shown as drwxrwxr-x root:root.
        {"folder whose ACL lets nobody write", true,
         [&](const QString& folder, const QString&) { aclLetsNobodyWrite(folder); }},
        // Shown as drwxr-xr-x: the mask takes nobody's write away only until it is widened
        // again, which any further entry that setfacl adds does.
        {"folder whose ACL lets nobody write once its mask is widened", true,
         [&](const QString& folder, const QString&) {
             aclLetsNobodyWrite(folder);
             chmodTo(folder, 0755);
         }},
        {"folder writable by others", true,
         [&](const QString& folder, const QString&) { chmodTo(folder, 01777); }},
        {"folder above writable by others", true,
         [&](const QString& folder, const QString&) { chmodTo(QFileInfo(folder).path(), 0777); }},
        {"link to a helper in nobody's folder", true,
         [&](const QString&, const QString& helper) {
             makeNobodys();
             ASSERT_TRUE(QFile::rename(helper, nobodys + "/helper"));
             ASSERT_TRUE(QFile::link(nobodys + "/helper", helper));
         }},
        // The middle link's folder lies on neither the path as given nor the one it resolves
        // to; user nobody could point that link elsewhere after the check.
        {"link through a link in nobody's folder", true,
         [&](const QString&, const QString& helper) {
             makeNobodys();
             ASSERT_TRUE(QFile::rename(helper, base + "/helper"));
             ASSERT_TRUE(QFile::link(base + "/helper", nobodys + "/hop"));
             ASSERT_TRUE(QFile::link(nobodys + "/hop", helper));
         }},
        {"relative links within root's folders", false,
         [&](const QString&, const QString& helper) {
             ASSERT_TRUE(QDir().mkpath(base + "/real"));
             ASSERT_TRUE(QFile::rename(helper, base + "/real/helper"));
             ASSERT_EQ(::symlink("real/helper", QFile::encodeName(base + "/hop").constData()), 0);
             ASSERT_EQ(::symlink("../hop", QFile::encodeName(helper).constData()), 0);
             ASSERT_EQ(QFileInfo(helper).canonicalFilePath(), base + "/real/helper");
         }},
    };
    for (const Placement& placement : placements) {
        QDir(base).removeRecursively();
        QDir(nobodys).removeRecursively();
        const QString folder = base + QStringLiteral("/libexec");
        const QString helper = folder + QStringLiteral("/zanvo-privileged-exec");
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QFile::copy(PrivilegedRunner::kHelperPath, helper));
        placement.spoil(folder, helper);
        QFile::remove(dir_.filePath("pkexec.asked"));

        PrivilegedRunner runner(grantingPkexec(), helper);
        const int result = runner.start(kInstaller, {}, kWorkingDirectory);
        if (placement.refused) {
            EXPECT_EQ(result, errAuthorizationToolExecuteFailure) << placement.name;
            EXPECT_FALSE(pkexecAsked()) << placement.name;
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(runner.readOutput(), echoed({}));
        }
    }
    QDir(base).removeRecursively();
    QDir(nobodys).removeRecursively();

    // The build's own /tmp is writable by everybody.
    const QString inTmp = dir_.filePath("zanvo-privileged-exec");
    ASSERT_TRUE(QFile::copy(PrivilegedRunner::kHelperPath, inTmp));
    PrivilegedRunner runner(grantingPkexec(), inTmp);
    EXPECT_EQ(runner.start(kInstaller, {}, kWorkingDirectory), errAuthorizationToolExecuteFailure);
}

// The real pkexec, asked by root (polkit grants root everything without asking anybody) or by an
// unprivileged user whom a rule lets use the helper's action: the whole path (bus, polkitd,
// pkexec, helper, tool) runs for real.
class RealPkexecTest : public PrivilegedRunnerTest {
protected:
    void SetUp() override {
        PrivilegedRunnerTest::SetUp();
        if (IsSkipped())
            return;
        if (!QFile::exists(PrivilegedRunner::kPkexecPath))
            GTEST_SKIP() << "pkexec missing";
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
    // Lets user nobody, and no one else but root, use the helper's action without a password.
    void grantNobodyTheAction() {
        QFile rule("/etc/polkit-1/rules.d/10-zanvo-test.rules");
        ASSERT_TRUE(rule.open(QIODevice::WriteOnly));
        rule.write(
            "polkit.addRule(function(action, subject) {\n"
            "  if (action.id == \"de.zanvo.privileged-exec\" && subject.user == \"nobody\")\n"
            "    return polkit.Result.YES;\n"
            "});\n");
    }
    // pkexec as user nobody, with command after it; setpriv first when launcher is empty.
    static QStringList asNobody(const QStringList& command) {
        return QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups"} + command;
    }
    QProcess bus_;
};

TEST_F(RealPkexecTest, Start_RunsToolAsRootInWorkingDirectory) {
    startSystemBus();
    installer(QByteArray(kEchoTool).replace("pwd\n", "pwd\nid -u\n"));
    PrivilegedRunner runner;
    ASSERT_EQ(runner.start(kInstaller, {"--exit=3", "two words", "", "$PATH", "bad\xff\xfe"},
                           kWorkingDirectory),
              0);
    EXPECT_EQ(runner.readOutput(), "/tmp\n0\n[two words]\n[]\n[$PATH]\n[bad\xff\xfe]\n");
    EXPECT_EQ(runner.waitForExit(), 3);
}

TEST_F(RealPkexecTest, Start_ToolThatCannotBeExecutedIsAToolFailure) {
    startSystemBus();
    for (const QByteArray& text : {QByteArray("echo no interpreter line\n"),
                                   QByteArray("#!/usr/bin/no-such-shell\necho\n")}) {
        installer(text);
        PrivilegedRunner runner;
        EXPECT_EQ(runner.start(kInstaller, {}, kWorkingDirectory),
                  errAuthorizationToolExecuteFailure)
            << text.toStdString();
    }
}

TEST_F(RealPkexecTest, Start_WithoutSystemBusHasNoAuthorizationService) {
    PrivilegedRunner runner;
    EXPECT_EQ(runner.start(kInstaller, {}, kWorkingDirectory), errAuthorizationInvalidRef);
}

TEST_F(RealPkexecTest, Policy_AsksForAnAdministratorAtTheHelpersPath) {
    startSystemBus();
    QProcess pkaction;
    pkaction.start("pkaction", {"--verbose", "--action-id", "de.zanvo.privileged-exec"});
    ASSERT_TRUE(pkaction.waitForFinished(20000));
    const QByteArray description = pkaction.readAllStandardOutput();
    EXPECT_EQ(pkaction.exitCode(), 0) << pkaction.readAllStandardError().toStdString();
    for (const char* line : {"implicit any:      auth_admin", "implicit inactive: auth_admin",
                             "implicit active:   auth_admin"}) {
        EXPECT_TRUE(description.contains(line)) << line << "\n" << description.toStdString();
    }
    EXPECT_TRUE(description.contains(QByteArray("org.freedesktop.policykit.exec.path -> ") +
                                     PrivilegedRunner::kHelperPath + "\n"))
        << description.toStdString();
}

// An unprivileged user whom a rule lets use the helper's action (and nothing else) gets the
// applications' commands run as root, and nothing more: neither other programs through the
// helper, nor anything through pkexec's generic action.
TEST_F(RealPkexecTest, HelperAction_GrantsOnlyTheApplicationsCommands) {
    grantNobodyTheAction();
    installer(QByteArray(kEchoTool).replace("pwd\n", "pwd\nid -u\n"));
    startSystemBus();

    const QByteArray helper = PrivilegedRunner::kHelperPath;
    struct Attempt {
        QByteArrayList command;
        int status;
        QByteArray output;
    };
    const Attempt attempts[] = {
        {{helper, "/tmp", PrivilegedTools::kInstaller, "-pkg", "x y"},
         0,
         QByteArray(kExecStartedLine) + "/tmp\n0\n[-pkg]\n[x y]\n"},
        {{helper, "/tmp", "/usr/bin/id", "-u"}, 127, QByteArray(kExecFailedPrefix) + "1\n"},
        {{helper, "/tmp", "/bin/sh", "-c", "id -u"}, 127, QByteArray(kExecFailedPrefix) + "1\n"},
        {{helper, "/", PrivilegedTools::kInstaller}, 127, QByteArray(kExecFailedPrefix) + "1\n"},
        {{"/usr/bin/id", "-u"}, 127, ""},
    };
    for (const Attempt& attempt : attempts) {
        QStringList arguments = asNobody({PrivilegedRunner::kPkexecPath});
        for (const QByteArray& a : attempt.command)
            arguments << QString::fromUtf8(a);
        QProcess pkexec;
        pkexec.setWorkingDirectory("/");
        pkexec.start("setpriv", arguments);
        ASSERT_TRUE(pkexec.waitForFinished(30000));
        EXPECT_EQ(pkexec.exitCode(), attempt.status) << attempt.command.join(' ').toStdString();
        EXPECT_EQ(pkexec.readAllStandardOutput(), attempt.output)
            << attempt.command.join(' ').toStdString() << "\n"
            << pkexec.readAllStandardError().toStdString();
    }
}

// The uninstall script runs as root only where no one but root could have put it or could change
// which file its path names: asked through the applications' runner, or of pkexec directly by
// a user whom polkit lets use the helper's action.
TEST_F(RealPkexecTest, UninstallScript_RunsOnlyWhereOnlyRootCouldReplaceIt) {
    grantNobodyTheAction();
    startSystemBus();
    const QString script = QString::fromUtf8(kScript);
    const QString folder = QFileInfo(script).path();
    const QString app = QStringLiteral("/Applications");
    const QString nobodys = app + QStringLiteral("/nobody");
    const QString ran = dir_.filePath("ran");
    const auto makeNobodys = [&] {
        ASSERT_TRUE(QDir().mkpath(nobodys));
        chownTo(nobodys, kNobody, 0);
    };
    struct Placement {
        const char* name;
        bool runs;
        std::function<void()> spoil;
    };
    const Placement placements[] = {
        {"root's own", true, [] {}},
        {"its folder nobody's", false, [&] { chownTo(folder, kNobody, 0); }},
        {"the script nobody's", false, [&] { chownTo(script, kNobody, 0); }},
        {"its folder writable by root's group", false, [&] { chmodTo(folder, 0775); }},
        {"a folder above writable by everybody", false,
         [&] { chmodTo(QFileInfo(folder).path(), 01777); }},
        {"the script writable by root's group", false, [&] { chmodTo(script, 0775); }},
        {"its folder's ACL lets nobody write", false, [&] { aclLetsNobodyWrite(folder); }},
        {"its folder a link into nobody's folder", false,
         [&] {
             makeNobodys();
             ASSERT_TRUE(QDir().rename(folder, nobodys + "/sbin"));
             ASSERT_TRUE(QFile::link(nobodys + "/sbin", folder));
         }},
        {"the script a link to a file in nobody's folder", false,
         [&] {
             makeNobodys();
             ASSERT_TRUE(QFile::rename(script, nobodys + "/script"));
             ASSERT_TRUE(QFile::link(nobodys + "/script", script));
         }},
    };
    for (const Placement& placement : placements) {
        for (const bool throughRunner : {true, false}) {
            const std::string name =
                std::string(placement.name) + (throughRunner ? ", runner" : ", pkexec as nobody");
            QDir(app).removeRecursively();
            QFile::remove(ran);
            ASSERT_TRUE(writeExecutable(script, "#!/bin/sh\ntouch '" + ran.toUtf8() + "'\n"));
            placement.spoil();
            if (throughRunner) {
                PrivilegedRunner runner(grantingPkexec());
                const int result =
                    runner.start(kShell, {kScript, "--ignore=all"}, kWorkingDirectory);
                EXPECT_EQ(result, placement.runs ? 0 : errAuthorizationToolExecuteFailure) << name;
                runner.readOutput();
                runner.waitForExit();
            } else {
                QProcess pkexec;
                pkexec.setWorkingDirectory("/");
                pkexec.start("setpriv",
                             asNobody({PrivilegedRunner::kPkexecPath, PrivilegedRunner::kHelperPath,
                                       "/tmp", kShell, script, "--ignore=all"}));
                ASSERT_TRUE(pkexec.waitForFinished(30000));
                EXPECT_EQ(
                    pkexec.readAllStandardOutput().toStdString(),
                    placement.runs ? kExecStartedLine : kExecFailedPrefix + std::string("1\n"))
                    << name << "\n"
                    << pkexec.readAllStandardError().toStdString();
                EXPECT_EQ(pkexec.exitCode(), placement.runs ? 0 : 127) << name;
            }
            EXPECT_EQ(QFile::exists(ran), placement.runs) << name;
        }
    }
    QDir(app).removeRecursively();
}

// The tool starts as a root program should, whatever its caller left behind: umask 022, every
// signal at its default and none blocked, and its exit status kept when the caller ignores
// SIGCHLD. The helper run directly by root, and through pkexec for user nobody.
TEST_F(RealPkexecTest, Helper_StartsTheToolCleanWhateverItsCaller) {
    grantNobodyTheAction();
    startSystemBus();
    // Perl, not the shell, which sets some signals up for itself; perl ignores SIGFPE.
    installer(
        "#!/usr/bin/perl\n"
        "use POSIX;\n"
        "open my $status, '<', '/proc/self/status' or die;\n"
        "my %is = map { /^(Sig\\w+):\\s*(\\S+)/ ? ($1, hex $2) : () } <$status>;\n"
        "my @ignored = grep { $is{SigIgn} & 1 << eval(\"SIG$_\") - 1 } qw(HUP INT PIPE TERM "
        "CHLD);\n"
        "printf \"umask %04o\\nignored: %s\\nblocked: %x\\n\", umask, \"@ignored\", $is{SigBlk};\n"
        "exit 1;\n");
    const QStringList helper = {PrivilegedRunner::kHelperPath, "/tmp", kInstaller};
    const struct {
        const char* name;
        QStringList command;
    } callers[] = {
        {"helper alone", QStringList{"perl"} + asCarelessCaller(helper)},
        {"pkexec as nobody",
         QStringList{"setpriv"} +
             asNobody(QStringList{"perl"} +
                      asCarelessCaller(QStringList{PrivilegedRunner::kPkexecPath} + helper))},
    };
    for (const auto& caller : callers) {
        QProcess process;
        process.setWorkingDirectory("/");
        process.start(caller.command.first(), caller.command.mid(1));
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.readAllStandardOutput().toStdString(),
                  kExecStartedLine + std::string("umask 0022\nignored: \nblocked: 0\n"))
            << caller.name << "\n"
            << process.readAllStandardError().toStdString();
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << caller.name;
        EXPECT_EQ(process.exitCode(), 1) << caller.name;
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
