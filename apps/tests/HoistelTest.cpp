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

    void startWith(const QStringList& processArguments) {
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
        const QStringList own = {"-pkg", "/tmp/new version/Zanvo.pkg", "-target", "/"};
        startWith(QStringList{"/opt/zanvo/Hoistel"} + own);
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
        QCOMPARE(delegate_->commandArguments(), QStringList{"/opt/zanvo/Hoistel"} + own);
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
        QCOMPARE(runner_.arguments, QStringList());
        QCOMPARE(alerts.alerts.size(), size_t(1));
        QCOMPARE(alerts.alerts[0].text, QStringLiteral("Upgrade completed successfully"));
    }

    // A failed start, or an installer that ran and failed: the flag file is there before the
    // alert says why.
    void update_failureWritesFlagThenAlerts_data() {
        QTest::addColumn<int>("startResult");
        QTest::addColumn<int>("exitStatus");
        QTest::addColumn<QString>("message");
        QTest::newRow("cancelled") << int(errAuthorizationCanceled) << 0
                                   << "Error: -60006 - The authorization was cancelled.";
        QTest::newRow("no interaction")
            << int(errAuthorizationInteractionNotAllowed) << 0
            << "Error: -60007 - The authorization was denied since no user interaction was "
               "possible.";
        QTest::newRow("code without text") << -60008 << 0 << "Error: -60008";
        QTest::newRow("installer failed") << 0 << 1 << "Error: 1";
    }
    void update_failureWritesFlagThenAlerts() {
        QFETCH(int, startResult);
        QFETCH(int, exitStatus);
        QFETCH(QString, message);
        runner_.startResult = startResult;
        runner_.exitStatus = exitStatus;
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
