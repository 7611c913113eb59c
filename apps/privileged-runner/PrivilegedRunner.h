#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <sys/types.h>

// Starts a command-line tool with administrator rights and reports the authorization outcome as
// the result codes of ErrorCodes.h. On Linux the rights come from polkit: pkexec asks the user's
// authentication agent for the helper's own action, then runs zanvo-privileged-exec as root,
// which enters the working directory and runs the tool. Arguments are bytes and go to the tool
// one by one, unchanged, never through a shell.
class PrivilegedRunner {
public:
    static constexpr const char* kPkexecPath = "/usr/bin/pkexec";
    // Where an installation keeps zanvo-privileged-exec; its polkit action names this path.
    static constexpr const char* kHelperPath = ZANVO_PRIVILEGED_EXEC_PATH;

    explicit PrivilegedRunner(QString pkexecPath = QString::fromLatin1(kPkexecPath),
                              QString helperPath = QString::fromLatin1(kHelperPath));
    virtual ~PrivilegedRunner();
    PrivilegedRunner(const PrivilegedRunner&) = delete;
    PrivilegedRunner& operator=(const PrivilegedRunner&) = delete;

    // Waits for the authorization decision; 0 once the tool is running, else the result code.
    virtual int start(const QString& tool, const QByteArrayList& arguments,
                      const QString& workingDirectory);
    // The tool's standard output, read to its end (the tool has ended then).
    virtual QByteArray readOutput();
    // Waits for the tool's end and gives its exit status; errAuthorizationToolEnvironmentError
    // when it did not exit on its own (a signal) or its status was lost, -1 when nothing was
    // started.
    virtual int waitForExit();

private:
    bool readMore();
    void finish();
    int failureFromPkexec() const;

    QString pkexecPath_;
    QString helperPath_;
    pid_t pid_ = -1;
    int outputFd_ = -1;
    int errorFd_ = -1;
    QByteArray output_;
    QByteArray errors_;
    int status_ = 0;
    bool waitFailed_ = false;
    bool asked_ = false;
    bool started_ = false;
};

// Starts tool, drains its output and waits for its end: 0 when it ran and exited with 0,
// otherwise the start's result code or, once started, the tool's own exit status.
int runToEnd(PrivilegedRunner& runner, const QString& tool, const QByteArrayList& arguments,
             const QString& workingDirectory);
