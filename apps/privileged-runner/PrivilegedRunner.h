#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// Starts a command-line tool with administrator rights and reports the authorization outcome as
// the result codes of ErrorCodes.h. On Linux the rights come from polkit: pkexec asks the user's
// authentication agent, then runs zanvo-privileged-exec as root, which enters the working
// directory and becomes the tool. Arguments go to the tool one by one, never through a shell.
class PrivilegedRunner {
public:
    static constexpr const char* kPkexecPath = "/usr/bin/pkexec";

    // helperPath empty: zanvo-privileged-exec next to the running executable.
    explicit PrivilegedRunner(QString pkexecPath = QString::fromLatin1(kPkexecPath),
                              QString helperPath = QString());
    virtual ~PrivilegedRunner();
    PrivilegedRunner(const PrivilegedRunner&) = delete;
    PrivilegedRunner& operator=(const PrivilegedRunner&) = delete;

    // Waits for the authorization decision; 0 once the tool is running, else the result code.
    virtual int start(const QString& tool, const QStringList& arguments,
                      const QString& workingDirectory);
    // The tool's standard output, read to its end (the tool has ended then).
    virtual QByteArray readOutput();
    // Waits for the tool's end and gives its exit status; errAuthorizationToolEnvironmentError
    // when it did not exit on its own (a signal), -1 when nothing was started.
    virtual int waitForExit();

private:
    int failureFromPkexec();

    QString pkexecPath_;
    QString helperPath_;
    QProcess* process_ = nullptr;
    bool started_ = false;
};

// Starts tool, drains its output and waits for its end: 0 when it ran and exited with 0,
// otherwise the start's result code or, once started, the tool's own exit status.
int runToEnd(PrivilegedRunner& runner, const QString& tool, const QStringList& arguments,
             const QString& workingDirectory);
