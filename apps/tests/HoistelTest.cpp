// Hoistel driven through its real window: buttons clicked, alerts read, the flag file and the
// system log lines checked.
#include "AppDelegate.h"
#include "AppTestSupport.h"
#include "ErrorCodes.h"
#include "MainWindow.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>
#include <syslog.h>
#include <unistd.h>

namespace {

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Collects what goes to standard error, where the system log lines are copied too.
class StandardErrorCapture {
public:
    StandardErrorCapture() {
        file_.open();
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(file_.handle(), STDERR_FILENO);
    }
    QByteArray finish() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        return readFile(file_.fileName());
    }

private:
    QTemporaryFile file_;
    int saved_ = -1;
};

}  // namespace

class HoistelTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir home_;
    QString flagFile_;
    RunnerScript runner_;
    QList<int> exits_;
    std::unique_ptr<AppDelegate> delegate_;
    std::unique_ptr<MainWindow> window_;

    void startWith(const QByteArrayList& processArguments) {
        delegate_->setProcessArguments(processArguments);
    }

private slots:
    void initTestCase() { openlog("HoistelTest", LOG_PERROR, LOG_USER); }
    void init() {
        QVERIFY(home_.isValid());
        qputenv("HOME", home_.path().toUtf8());
        QDir(home_.path()).removeRecursively();
        QVERIFY(QDir().mkpath(home_.filePath(".zanvo")));
        flagFile_ = home_.filePath(".zanvo/CocoaUpdateFlagFile");
        runner_ = RunnerScript();
        exits_.clear();
        delegate_ = makeScriptedDelegate<AppDelegate>(&runner_, &exits_);
        startWith({"/Applications/Hoistel.app/Contents/MacOS/Hoistel"});
        window_ = launchWindow<MainWindow>(delegate_.get());
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }
    void cleanup() {
        window_.reset();
        delegate_.reset();
    }

    void update_handsOwnArgumentsToInstaller() {
        const QByteArrayList own = {"-pkg", "/tmp/new version/Zanvo.pkg", "-target", "/"};
        startWith(QByteArrayList{"/opt/zanvo/Hoistel"} + own);
        AlertWatcher alerts;
        bool flagBeforeAlert = true;
        alerts.whileShown = [&] { flagBeforeAlert = QFile::exists(flagFile_); };
        StandardErrorCapture log;

        QTest::mouseClick(delegate_->updateButton(), Qt::LeftButton);
        const QByteArray logged = log.finish();

        QCOMPARE(runner_.starts, 1);
        QCOMPARE(runner_.tool, QStringLiteral("/usr/sbin/installer"));
        QCOMPARE(runner_.arguments, own);
        QCOMPARE(runner_.workingDirectory, QStringLiteral("/tmp"));
        QCOMPARE(delegate_->commandArguments(), QByteArrayList{"/opt/zanvo/Hoistel"} + own);
        QVERIFY2(logged.contains("components: (\n    -pkg,\n    \"/tmp/new version/Zanvo.pkg\","
                                 "\n    -target,\n    /\n)"),
                 logged.constData());
        QVERIFY(logged.contains("args: (\n    /opt/zanvo/Hoistel,\n    -pkg,"));
        QVERIFY(logged.contains("_commandArguments: (\n    /opt/zanvo/Hoistel,"));

        QCOMPARE(alerts.alerts.size(), size_t(1));
        QCOMPARE(alerts.alerts[0].text, QStringLiteral("Upgrade completed successfully"));
        QCOMPARE(alerts.alerts[0].informativeText,
                 QStringLiteral("The ZANVO product has been successfully upgraded."));
        QCOMPARE(alerts.alerts[0].buttons, QStringList{"OK"});
        QCOMPARE(iconColour(alerts.alerts[0].icon), kGreen);
        // After the pause.
        QVERIFY(alerts.alerts[0].shownAtMs >= 2000);
        QVERIFY(!flagBeforeAlert);
        // Written once the success alert has been answered.
        QCOMPARE(readFile(flagFile_), QByteArray("UpdateStatus = -1"));
        QCOMPARE(exits_.value(0, -1), 0);
    }

    void update_withoutArgumentsStartsInstallerWithNone() {
        StandardErrorCapture log;
        AlertWatcher alerts;
        QTest::mouseClick(delegate_->updateButton(), Qt::LeftButton);
        QVERIFY(log.finish().contains("components: (\n)"));
        QCOMPARE(runner_.starts, 1);
        QCOMPARE(runner_.arguments, QByteArrayList());
        QCOMPARE(alerts.alerts.size(), size_t(1));
        QCOMPARE(alerts.alerts[0].text, QStringLiteral("Upgrade completed successfully"));
    }

    // A failed start: the flag file is there before the alert says why.
    void update_failureWritesFlagThenAlerts_data() {
        QTest::addColumn<int>("startResult");
        QTest::addColumn<QString>("message");
        QTest::newRow("cancelled")
            << int(errAuthorizationCanceled) << "Error: -60006 - The authorization was cancelled.";
        QTest::newRow("no interaction")
            << int(errAuthorizationInteractionNotAllowed)
            << "Error: -60007 - The authorization was denied since no user interaction was "
               "possible.";
        QTest::newRow("code without text") << -60008 << "Error: -60008";
    }
    void update_failureWritesFlagThenAlerts() {
        QFETCH(int, startResult);
        QFETCH(QString, message);
        runner_.startResult = startResult;
        AlertWatcher alerts;
        QByteArray flagAtAlert;
        alerts.whileShown = [&] { flagAtAlert = readFile(flagFile_); };

        QTest::mouseClick(delegate_->updateButton(), Qt::LeftButton);

        QCOMPARE(alerts.alerts.size(), size_t(1));
        QCOMPARE(alerts.alerts[0].text, QStringLiteral("Upgrade failed"));
        QCOMPARE(alerts.alerts[0].informativeText, message);
        QCOMPARE(iconColour(alerts.alerts[0].icon), kRed);
        QVERIFY(alerts.alerts[0].shownAtMs < 2000);
        QCOMPARE(flagAtAlert, QByteArray("UpdateStatus = -1"));
        QCOMPARE(exits_.value(0, -1), 0);
    }

    // The three log lines show each argument as a printed list does: quoted and escaped where it
    // is more than plain ASCII.
    void update_logLinesEscapeArguments() {
        startWith({"/opt/zanvo/Hoistel", "line\nbreak", "caf\xc3\xa9", "bad\xff", "say \"hi\"\\"});
        StandardErrorCapture log;
        AlertWatcher alerts;
        QTest::mouseClick(delegate_->updateButton(), Qt::LeftButton);
        const QByteArray logged = log.finish();
        const QByteArray items =
            "    \"line\\nbreak\",\n    \"caf\\U00e9\",\n    \"bad\\Ufffd\",\n"
            "    \"say \\\"hi\\\"\\\\\"\n)";
        for (const char* format :
             {"args: (\n    /opt/zanvo/Hoistel,\n",
              "_commandArguments: (\n    /opt/zanvo/Hoistel,\n", "components: (\n"}) {
            QVERIFY2(logged.contains(format + items), logged.constData());
        }
    }

    // The real runner and helper, with a pkexec that grants at once, and a stand-in installer
    // (none where the text is empty).
    void update_toolOutcomes_data() {
        QTest::addColumn<QByteArray>("installer");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        const QString failed = QStringLiteral("Upgrade failed");
        const QString cannotRun =
            QStringLiteral("Error: -60031 - The specified program could not be executed.");
        QTest::newRow("installed")
            << QByteArray("#!/bin/sh\necho installed\n") << "Upgrade completed successfully"
            << "The ZANVO product has been successfully upgraded.";
        QTest::newRow("installer fails")
            << QByteArray("#!/bin/sh\nexit 1\n") << failed << "Error: 1";
        QTest::newRow("no installer") << QByteArray() << failed << cannotRun;
        QTest::newRow("no interpreter line")
            << QByteArray("echo installed\n") << failed << cannotRun;
        QTest::newRow("missing interpreter")
            << QByteArray("#!/usr/bin/no-such-shell\n") << failed << cannotRun;
    }
    void update_toolOutcomes() {
        if (!inInstalledRoot())
            QSKIP(
                "writes /usr/sbin/installer: only in the sandbox's installed copy of the machine");
        QFETCH(QByteArray, installer);
        QFETCH(QString, title);
        QFETCH(QString, message);
        const QString path = QString::fromLatin1(AppDelegate::kInstaller);
        QFile::remove(path);
        if (!installer.isEmpty())
            QVERIFY(writeExecutable(path, installer));
        delegate_->setRunnerFactory(grantingRunnerFactory(home_.path()));
        AlertWatcher alerts;
        QByteArray flagAtAlert;
        alerts.whileShown = [&] { flagAtAlert = readFile(flagFile_); };

        QTest::mouseClick(delegate_->updateButton(), Qt::LeftButton);

        QCOMPARE(alerts.alerts.size(), size_t(1));
        QCOMPARE(alerts.alerts[0].text, title);
        QCOMPARE(alerts.alerts[0].informativeText, message);
        QCOMPARE(readFile(flagFile_), QByteArray("UpdateStatus = -1"));
        // Before a failure's alert; after the success alert only.
        QCOMPARE(flagAtAlert == "UpdateStatus = -1", title == QStringLiteral("Upgrade failed"));
        QCOMPARE(exits_.value(0, -1), 0);
    }

    void cancel_writesFlagFileOverAnyContent() {
        QFile old(flagFile_);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("UpdateStatus = 0\nProgramUpdateAvailableTime = 1234567890\n");
        old.close();
        AlertWatcher alerts;

        QTest::mouseClick(delegate_->cancelButton(), Qt::LeftButton);

        QCOMPARE(readFile(flagFile_), QByteArray("UpdateStatus = -1"));
        QCOMPARE(exits_, QList<int>{0});
        QCOMPARE(runner_.starts, 0);
        QCOMPARE(alerts.alerts.size(), size_t(0));
    }

    void cancel_withoutZanvoFolderWritesNothing() {
        QVERIFY(QDir(home_.filePath(".zanvo")).removeRecursively());
        QTest::mouseClick(delegate_->cancelButton(), Qt::LeftButton);
        QCOMPARE(exits_, QList<int>{0});
        QVERIFY(!QFile::exists(flagFile_));
        QVERIFY(!QFile::exists(home_.filePath(".zanvo")));
    }

    void window_floatsAndReturnStartsUpdate() {
        QVERIFY(window_->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(delegate_->updateButton()->isDefault());
        runner_.startResult = errAuthorizationCanceled;
        window_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
        AlertWatcher alerts;
        QTest::keyClick(window_.get(), Qt::Key_Return);
        QCOMPARE(runner_.starts, 1);
        QCOMPARE(alerts.alerts.size(), size_t(1));
    }

    void german_alertsAndWindowAreTranslated() {
        const QStringList english = visibleTexts(window_.get());
        AlertWatcher alerts;
        GermanTexts german(QStringLiteral("Hoistel"));
        QCOMPARE(german.installed.size(), 2);
        runner_.startResult = errAuthorizationCanceled;
        QTest::mouseClick(delegate_->updateButton(), Qt::LeftButton);
        runner_.startResult = 0;
        delegate_->runPrivilegedTool();

        QCOMPARE(alerts.alerts.size(), size_t(2));
        QCOMPARE(alerts.alerts[0].text, QStringLiteral("Aktualisierung fehlgeschlagen"));
        QCOMPARE(alerts.alerts[0].informativeText,
                 QStringLiteral("Fehler: -60006 - Die Autorisierung wurde abgebrochen."));
        QCOMPARE(alerts.alerts[1].text, QStringLiteral("Aktualisierung erfolgreich abgeschlossen"));
        QCOMPARE(alerts.alerts[1].informativeText,
                 QStringLiteral("Das ZANVO-Produkt wurde erfolgreich aktualisiert."));

        AppDelegate delegate;
        const MainWindow germanWindow(&delegate);
        const QStringList texts = visibleTexts(&germanWindow);
        QCOMPARE(texts.size(), english.size());
        QCOMPARE(firstUntranslated(english, texts), QString());
    }
};

QTEST_MAIN(HoistelTest)
#include "HoistelTest.moc"
