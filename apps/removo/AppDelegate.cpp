#include "AppDelegate.h"

#include "Alert.h"
#include "DefaultButton.h"
#include "Localizable.h"
#include "PrivilegedRunner.h"

#include <QAbstractButton>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QThread>

AppDelegate::AppDelegate(QObject* parent)
    : DelegateBase(parent),
      runnerFactory_([] { return std::make_unique<PrivilegedRunner>(); }),
      uninstallScript_(QString::fromUtf8(kUninstallScript)) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    bindReturnKey(uninstallButton_);
}

void AppDelegate::onUninstallButtonClick() {
    cancelButton_->setEnabled(false);
    uninstallButton_->setEnabled(false);
    runPrivilegedTool();
    endProcess(0);
}

void AppDelegate::onCancelButtonClick() {
    endProcess(0);
}

const char* AppDelegate::chosenOption() const {
    using namespace PrivilegedTools;
    const bool files = deleteFiles_->isChecked();
    const bool quarantine = deleteQuarantineFiles_->isChecked();
    if (files && quarantine)
        return kIgnoreNothing;
    if (files)
        return kIgnoreQuarantine;
    if (quarantine)
        return kIgnoreFiles;
    return kIgnoreAll;
}

void AppDelegate::runPrivilegedTool() {
    std::unique_ptr<PrivilegedRunner> runner = runnerFactory_();

    if (!QFileInfo::exists(uninstallScript_)) {
        showAlert(localized(QT_TRANSLATE_NOOP("Localizable", "Uninstallation failed")),
                  localized(QT_TRANSLATE_NOOP("Localizable", "ZANVO Antivirus is not installed.")),
                  kImageErrorRed);
        endProcess(0);
        return;
    }

    // A script that ran but failed is a failed uninstallation too: its exit status is shown the
    // way a failed start's code is.
    const int failure = runToEnd(*runner, QString::fromUtf8(kShell),
                                 {QFile::encodeName(uninstallScript_), chosenOption()},
                                 QString::fromUtf8(kToolWorkingDirectory));
    runner.reset();

    if (failure != 0) {
        initErrCodes();
        showAlert(localized(QT_TRANSLATE_NOOP("Localizable", "Uninstallation Failed")),
                  getErrStr(failure), kImageErrorRed);
        endProcess(0);
        return;
    }

    const QString title = localized(QT_TRANSLATE_NOOP("Localizable", "Uninstallation done"));
    const QString message = localized(
        QT_TRANSLATE_NOOP("Localizable", "ZANVO Antivirus has been successfully uninstalled."));
    showAlert(title, message, kImageOkayGreen);
    QThread::sleep(kSuccessAlertPauseSeconds);
    showAlert(title, message, kImageOkayGreen);
}
