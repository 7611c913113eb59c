#include "AppDelegate.h"

#include "Alert.h"
#include "DefaultButton.h"
#include "Localizable.h"
#include "PrivilegedRunner.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QRegularExpression>
#include <QThread>
#include <syslog.h>

namespace {

// A list as the system log shows it: "(\n    item,\n    \"item with blanks\"\n)".
QString listDescription(const QStringList& list) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_$+/:.-]+$"));
    QStringList items;
    for (const QString& item : list) {
        if (plain.match(item).hasMatch()) {
            items << item;
        } else {
            QString quoted = item;
            quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
            quoted.replace(QLatin1Char('"'), QLatin1String("\\\""));
            items << QLatin1Char('"') + quoted + QLatin1Char('"');
        }
    }
    if (items.isEmpty())
        return QStringLiteral("(\n)");
    return QStringLiteral("(\n    ") + items.join(QStringLiteral(",\n    ")) +
           QStringLiteral("\n)");
}

void logLine(const QString& format, const QStringList& list) {
    const QByteArray line = format.arg(listDescription(list)).toUtf8();
    syslog(LOG_NOTICE, "%s", line.constData());
}

}  // namespace

AppDelegate::AppDelegate(QObject* parent)
    : DelegateBase(parent), runnerFactory_([] { return std::make_unique<PrivilegedRunner>(); }) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    bindReturnKey(updateButton_);
    // Floats above the windows of other applications.
    window()->setWindowFlag(Qt::WindowStaysOnTopHint, true);
}

void AppDelegate::onUpdateButtonClick() {
    updateButton_->setEnabled(false);
    cancelButton_->setEnabled(false);
    logLine(QStringLiteral("args: %1"), processArguments_);
    commandArguments_ = processArguments_;
    logLine(QStringLiteral("_commandArguments: %1"), commandArguments_);
    runPrivilegedTool();
    writeToTextFile();
    endProcess(0);
}

void AppDelegate::onCancelButtonClick() {
    writeToTextFile();
    endProcess(0);
}

void AppDelegate::runPrivilegedTool() {
    std::unique_ptr<PrivilegedRunner> runner = runnerFactory_();

    QStringList components = commandArguments_;
    if (!components.isEmpty())
        components.removeFirst();
    logLine(QStringLiteral("components: %1"), components);

    // An installer that ran but failed is a failed upgrade too, reported like a failed start.
    const int failure = runToEnd(*runner, QString::fromUtf8(kInstaller), components,
                                 QString::fromUtf8(kToolWorkingDirectory));
    runner.reset();

    if (failure != 0) {
        initErrCodes();
        const QString message = getErrStr(failure);
        writeToTextFile();
        showAlert(localized(QT_TRANSLATE_NOOP("Localizable", "Upgrade failed")), message,
                  kImageErrorRed);
        endProcess(0);
        return;
    }

    QThread::sleep(kSuccessAlertPauseSeconds);
    showAlert(localized(QT_TRANSLATE_NOOP("Localizable", "Upgrade completed successfully")),
              localized(QT_TRANSLATE_NOOP("Localizable",
                                          "The ZANVO product has been successfully upgraded.")),
              kImageOkayGreen);
}

void AppDelegate::writeToTextFile() {
    // The folder is not created: without it nothing is written, and nobody is told.
    QFile flag(QString::fromLatin1(kFlagFileFormat).arg(QDir::homePath()));
    if (flag.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        flag.write(kFlagFileText);
    }
}
