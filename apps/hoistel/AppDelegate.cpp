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

// An item as a printed list shows it: bare when plain, otherwise quoted, with quotes,
// backslashes and line breaks escaped, and every other control or non-ASCII character (UTF-16
// unit) as \Uxxxx; bytes that are not UTF-8 show as U+FFFD.
QString itemDescription(const QByteArray& item) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_$+/:.-]+$"));
    const QString text = QString::fromUtf8(item);
    if (plain.match(text).hasMatch())
        return text;
    QString quoted(QLatin1Char('"'));
    for (const QChar c : text) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\') + c;
        else if (c == QLatin1Char('\n'))
            quoted += QLatin1String("\\n");
        else if (c.unicode() < 0x20 || c.unicode() >= 0x7f)
            quoted += QStringLiteral("\\U%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            quoted += c;
    }
    return quoted + QLatin1Char('"');
}

// A list as the system log shows it: "(\n    item,\n    \"item with blanks\"\n)".
QString listDescription(const QByteArrayList& list) {
    QStringList items;
    for (const QByteArray& item : list)
        items << itemDescription(item);
    if (items.isEmpty())
        return QStringLiteral("(\n)");
    return QStringLiteral("(\n    ") + items.join(QStringLiteral(",\n    ")) +
           QStringLiteral("\n)");
}

void logLine(const QString& format, const QByteArrayList& list) {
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

    QByteArrayList components = commandArguments_;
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
