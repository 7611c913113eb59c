// Removo driven through its real window: buttons and check boxes clicked, alerts read.
#include "AppDelegate.h"
#include "AppTestSupport.h"
#include "ErrorCodes.h"
#include "MainWindow.h"

#include <QCheckBox>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

class RemovoTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString script_;
    RunnerScript runner_;
    QList<int> exits_;
    std::unique_ptr<AppDelegate> delegate_;
    std::unique_ptr<MainWindow> window_;

    QPushButton* uninstallButton() { return delegate_->uninstallButton(); }
    // On the box itself: a check box reacts only to clicks on its indicator and label.
    static void clickBox(QAbstractButton* box) {
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
    }

private slots:
    void init() {
        QVERIFY(dir_.isValid());
        script_ = dir_.filePath("zvavuninstall.sh");
        QFile script(script_);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nexit 0\n");
        runner_ = RunnerScript();
        exits_.clear();
        delegate_ = makeScriptedDelegate<AppDelegate>(&runner_, &exits_);
        delegate_->setUninstallScript(script_);
        window_ = launchWindow<MainWindow>(delegate_.get());
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }
    void cleanup() {
        window_.reset();
        delegate_.reset();
    }

    void uninstall_optionFollowsCheckBoxes_data() {
        QTest::addColumn<bool>("files");
        QTest::addColumn<bool>("quarantine");
        QTest::addColumn<QString>("option");
        QTest::newRow("both") << true << true << "--ignore=nothing";
        QTest::newRow("files only") << true << false << "--ignore=quarantine";
        QTest::newRow("quarantine only") << false << true << "--ignore=files";
        QTest::newRow("neither") << false << false << "--ignore=all";
    }
    void uninstall_optionFollowsCheckBoxes() {
        QFETCH(bool, files);
        QFETCH(bool, quarantine);
        QFETCH(QString, option);
        auto* filesBox = qobject_cast<QCheckBox*>(delegate_->deleteFiles());
        auto* quarantineBox = qobject_cast<QCheckBox*>(delegate_->deleteQuarantineFiles());
        QVERIFY(filesBox && quarantineBox);
        if (files)
            clickBox(filesBox);
        if (quarantine)
            clickBox(quarantineBox);
        QCOMPARE(filesBox->isChecked(), files);
        QCOMPARE(quarantineBox->isChecked(), quarantine);
        AlertWatcher alerts;
        alerts.whileShown = [this] {
            QVERIFY(!uninstallButton()->isEnabled());
            QVERIFY(!delegate_->cancelButton()->isEnabled());
        };

        QTest::mouseClick(uninstallButton(), Qt::LeftButton);

        QCOMPARE(runner_.starts, 1);
        QCOMPARE(runner_.tool, QStringLiteral("/bin/sh"));
        QCOMPARE(runner_.arguments, (QByteArrayList{script_.toUtf8(), option.toUtf8()}));
        QCOMPARE(runner_.workingDirectory, QStringLiteral("/tmp"));
        // The success alert at once, then after the pause once more.
        QCOMPARE(alerts.alerts.size(), size_t(2));
        QVERIFY(alerts.alerts[0].shownAtMs < 2000);
        QVERIFY(alerts.alerts[1].shownAtMs - alerts.alerts[0].shownAtMs >= 2000);
        for (const SeenAlert& alert : alerts.alerts) {
            QCOMPARE(alert.text, QStringLiteral("Uninstallation done"));
            QCOMPARE(alert.informativeText,
                     QStringLiteral("ZANVO Antivirus has been successfully uninstalled."));
            QCOMPARE(alert.buttons, QStringList{"OK"});
            QCOMPARE(iconColour(alert.icon), kGreen);
            QVERIFY(alert.modalToWindow);
        }
        QCOMPARE(exits_, QList<int>{0});
    }

    void uninstall_missingScriptStartsNothing() {
        delegate_->setUninstallScript(dir_.filePath("not-installed.sh"));
        clickBox(delegate_->deleteFiles());
        AlertWatcher alerts;
        QTest::mouseClick(uninstallButton(), Qt::LeftButton);

        QCOMPARE(runner_.starts, 0);
        QCOMPARE(alerts.alerts.size(), size_t(1));
        QCOMPARE(alerts.alerts[0].text, QStringLiteral("Uninstallation failed"));
        QCOMPARE(alerts.alerts[0].informativeText,
                 QStringLiteral("ZANVO Antivirus is not installed."));
        QCOMPARE(iconColour(alerts.alerts[0].icon), kRed);
        QCOMPARE(exits_.value(0, -1), 0);
    }

    // A failed start shows its code.
    void uninstall_failedStartShowsCode_data() {
        QTest::addColumn<int>("startResult");
        QTest::addColumn<QString>("message");
        QTest::newRow("cancelled")
            << int(errAuthorizationCanceled) << "Error: -60006 - The authorization was cancelled.";
        QTest::newRow("denied") << int(errAuthorizationDenied)
                                << "Error: -60005 - The authorization was denied.";
        QTest::newRow("code without text") << -60008 << "Error: -60008";
    }
    void uninstall_failedStartShowsCode() {
        QFETCH(int, startResult);
        QFETCH(QString, message);
        runner_.startResult = startResult;
        AlertWatcher alerts;
        QTest::mouseClick(uninstallButton(), Qt::LeftButton);

        QCOMPARE(runner_.starts, 1);
        QCOMPARE(alerts.alerts.size(), size_t(1));
        QCOMPARE(alerts.alerts[0].text, QStringLiteral("Uninstallation Failed"));
        QCOMPARE(alerts.alerts[0].informativeText, message);
        QCOMPARE(iconColour(alerts.alerts[0].icon), kRed);
        QVERIFY(alerts.alerts[0].shownAtMs < 2000);
        QCOMPARE(exits_.value(0, -1), 0);
    }

    // The real runner and helper, with a pkexec that grants at once, and a stand-in script at
    // the product's path: a script that ran and failed shows its status, one that was killed the
    // runner's code.
    void uninstall_scriptOutcomes_data() {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("message");
        QTest::newRow("script fails") << QByteArray("exit 2\n") << "Error: 2";
        QTest::newRow("script killed")
            << QByteArray("kill -9 $$\n")
            << "Error: -60032 - An invalid status was returned during execution of a privileged "
               "tool.";
    }
    void uninstall_scriptOutcomes() {
        if (!inInstalledRoot())
            QSKIP(
                "writes the uninstall script: only in the sandbox's installed copy of the machine");
        QFETCH(QByteArray, script);
        QFETCH(QString, message);
        const QString path = QString::fromUtf8(AppDelegate::kUninstallScript);
        QVERIFY(writeExecutable(path, script));
        delegate_->setUninstallScript(path);
        delegate_->setRunnerFactory(grantingRunnerFactory(dir_.path()));
        AlertWatcher alerts;

        QTest::mouseClick(uninstallButton(), Qt::LeftButton);
        QFile::remove(path);

        QCOMPARE(alerts.alerts.size(), size_t(1));
        QCOMPARE(alerts.alerts[0].text, QStringLiteral("Uninstallation Failed"));
        QCOMPARE(alerts.alerts[0].informativeText, message);
        QCOMPARE(exits_.value(0, -1), 0);
    }

    void returnKey_startsUninstall() {
        runner_.startResult = errAuthorizationCanceled;
        window_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
        AlertWatcher alerts;
        QTest::keyClick(window_.get(), Qt::Key_Return);
        QCOMPARE(runner_.starts, 1);
        QCOMPARE(alerts.alerts.size(), size_t(1));
        QVERIFY(uninstallButton()->isDefault());
    }

    void cancel_endsAtOnce() {
        AlertWatcher alerts;
        QTest::mouseClick(delegate_->cancelButton(), Qt::LeftButton);
        QCOMPARE(exits_, QList<int>{0});
        QCOMPARE(runner_.starts, 0);
        QCOMPARE(alerts.alerts.size(), size_t(0));
    }

    // Every code of the table with its text; any other code, or a released table, shows the
    // number alone.
    void getErrStr_readsTableAsItIs_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("0") << 0 << "Error: 0 - Success.";
        QTest::newRow("-60002") << -60002
                                << "Error: -60002 - The authorization reference is invalid.";
        QTest::newRow("-60004") << -60004
                                << "Error: -60004 - The returned authorization is invalid.";
        QTest::newRow("-60005") << -60005 << "Error: -60005 - The authorization was denied.";
        QTest::newRow("-60006") << -60006 << "Error: -60006 - The authorization was cancelled.";
        QTest::newRow("-60007") << -60007
                                << "Error: -60007 - The authorization was denied since no user "
                                   "interaction was possible.";
        QTest::newRow("-60031") << -60031
                                << "Error: -60031 - The specified program could not be executed.";
        QTest::newRow("-60032") << -60032
                                << "Error: -60032 - An invalid status was returned during "
                                   "execution of a privileged tool.";
        QTest::newRow("-60008") << -60008 << "Error: -60008";
        QTest::newRow("-1") << -1 << "Error: -1";
        QTest::newRow("60031") << 60031 << "Error: 60031";
    }
    void getErrStr_readsTableAsItIs() {
        QFETCH(int, code);
        QFETCH(QString, message);
        releaseErrCodes();
        QCOMPARE(delegate_->getErrStr(code), QStringLiteral("Error: %1").arg(code));
        delegate_->initErrCodes();
        QCOMPARE(delegate_->getErrStr(code), message);
        delegate_->applicationWillTerminate();
        QCOMPARE(delegate_->getErrStr(code), QStringLiteral("Error: %1").arg(code));
    }

    void german_alertsAreTranslated() {
        AlertWatcher alerts;
        {
            GermanTexts german(QStringLiteral("Removo"));
            QCOMPARE(german.installed.size(), 2);
            runner_.startResult = errAuthorizationCanceled;
            QTest::mouseClick(uninstallButton(), Qt::LeftButton);
            delegate_->setUninstallScript(dir_.filePath("not-installed.sh"));
            delegate_->runPrivilegedTool();
        }

        QCOMPARE(alerts.alerts.size(), size_t(2));
        QCOMPARE(alerts.alerts[0].text, QStringLiteral("Deinstallation fehlgeschlagen"));
        QCOMPARE(alerts.alerts[0].informativeText,
                 QStringLiteral("Fehler: -60006 - Die Autorisierung wurde abgebrochen."));
        QCOMPARE(alerts.alerts[1].informativeText,
                 QStringLiteral("ZANVO Antivirus ist nicht installiert."));
        QCOMPARE(alerts.alerts[1].buttons, QStringList{"OK"});
    }

    void german_windowIsTranslated() {
        const QStringList english = visibleTexts(window_.get());
        GermanTexts german(QStringLiteral("Removo"));
        AppDelegate delegate;
        const MainWindow germanWindow(&delegate);
        const QStringList texts = visibleTexts(&germanWindow);
        QCOMPARE(texts.size(), english.size());
        QCOMPARE(firstUntranslated(english, texts), QString());
        QVERIFY(texts.contains(QStringLiteral("Quarantäne löschen")));
    }
};

QTEST_MAIN(RemovoTest)
#include "RemovoTest.moc"
