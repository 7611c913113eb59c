#include "PrivilegedRunner.h"

#include "ErrorCodes.h"
#include "PrivilegedExecReport.h"

#include <QDir>
#include <QFileInfo>

namespace {

constexpr const char* kHelperName = "zanvo-privileged-exec";
// pkexec's statuses when it runs nothing: 126 the user dismissed the request, 127 any other
// failure, which its message on standard error tells apart.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecFailed = 127;

bool isExecutableFile(const QString& path) {
    const QFileInfo info(path);
    return info.isAbsolute() && info.isFile() && info.isExecutable();
}

QString helperNextToExecutable() {
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    return QDir(QFileInfo(self.symLinkTarget()).absolutePath()).filePath(kHelperName);
}

}  // namespace

PrivilegedRunner::PrivilegedRunner(QString pkexecPath, QString helperPath)
    : pkexecPath_(std::move(pkexecPath)),
      helperPath_(helperPath.isEmpty() ? helperNextToExecutable() : std::move(helperPath)) {}

PrivilegedRunner::~PrivilegedRunner() {
    if (process_) {
        process_->waitForFinished(-1);
        delete process_;
    }
}

int PrivilegedRunner::start(const QString& tool, const QStringList& arguments,
                            const QString& workingDirectory) {
    if (process_)
        return errAuthorizationInvalidFlags;
    if (!isExecutableFile(pkexecPath_))
        return errAuthorizationInvalidRef;
    if (!isExecutableFile(helperPath_) || !isExecutableFile(tool)) {
        return errAuthorizationToolExecuteFailure;
    }

    process_ = new QProcess;
    process_->setProgram(pkexecPath_);
    process_->setArguments(QStringList{helperPath_, workingDirectory, tool} + arguments);
    process_->start(QIODevice::ReadWrite);
    if (!process_->waitForStarted(-1))
        return errAuthorizationInvalidRef;
    process_->closeWriteChannel();

    // The helper's first line says whether the tool was started; pkexec itself writes nothing
    // there, so an end without that line is an authorization failure.
    const qsizetype longestReport = qsizetype(sizeof(kExecFailedPrefix)) + 16;
    while (!process_->canReadLine() && process_->bytesAvailable() < longestReport &&
           process_->waitForReadyRead(-1)) {
    }
    const QByteArray report = process_->canReadLine() ? process_->readLine() : QByteArray();
    if (report == kExecStartedLine) {
        started_ = true;
        return errAuthorizationSuccess;
    }
    process_->waitForFinished(-1);
    if (report.startsWith(kExecFailedPrefix))
        return errAuthorizationToolExecuteFailure;
    return failureFromPkexec();
}

int PrivilegedRunner::failureFromPkexec() {
    if (process_->exitStatus() != QProcess::NormalExit)
        return errAuthorizationDenied;
    if (process_->exitCode() == kPkexecDismissed)
        return errAuthorizationCanceled;
    const QByteArray message = process_->readAllStandardError();
    if (process_->exitCode() == kPkexecFailed) {
        if (message.contains("No authentication agent found") ||
            message.contains("Error creating textual authentication agent")) {
            return errAuthorizationInteractionNotAllowed;
        }
        if (message.contains("Error getting authority"))
            return errAuthorizationInvalidRef;
    }
    return errAuthorizationDenied;
}

QByteArray PrivilegedRunner::readOutput() {
    QByteArray output;
    if (!started_)
        return output;
    while (process_->waitForReadyRead(-1)) {
        output += process_->readAllStandardOutput();
        process_->readAllStandardError();
    }
    process_->waitForFinished(-1);
    output += process_->readAllStandardOutput();
    return output;
}

int PrivilegedRunner::waitForExit() {
    if (!started_)
        return -1;
    process_->waitForFinished(-1);
    if (process_->exitStatus() != QProcess::NormalExit)
        return errAuthorizationToolEnvironmentError;
    return process_->exitCode();
}

int runToEnd(PrivilegedRunner& runner, const QString& tool, const QStringList& arguments,
             const QString& workingDirectory) {
    const int code = runner.start(tool, arguments, workingDirectory);
    if (code != errAuthorizationSuccess)
        return code;
    runner.readOutput();
    return runner.waitForExit();
}
