#include "PrivilegedRunner.h"

#include "ErrorCodes.h"
#include "PrivilegedExecReport.h"
#include "RootOnlyPath.h"

#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <vector>

extern char** environ;

namespace {

// pkexec's statuses when it runs nothing: 126 the user dismissed the request, 127 any other
// failure, which its message on standard error tells apart.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecFailed = 127;

bool isExecutableFile(const QString& path) {
    const QFileInfo info(path);
    return info.isAbsolute() && info.isFile() && info.isExecutable();
}

// A process that ignores SIGCHLD has its children reaped unasked and their statuses lost, and so
// does one whose handler asks for that; the runner must learn how pkexec and the tool ended.
void keepChildStatuses() {
    struct sigaction action {};
    if (::sigaction(SIGCHLD, nullptr, &action) != 0)
        return;
    // Ignored whatever the flags say (a caller may have set SA_SIGINFO along with it).
    const bool ignored = action.sa_handler == SIG_IGN;
    if (!ignored && !(action.sa_flags & SA_NOCLDWAIT))
        return;
    if (ignored) {
        action.sa_handler = SIG_DFL;
        action.sa_flags = 0;
    }
    action.sa_flags &= ~SA_NOCLDWAIT;
    ::sigaction(SIGCHLD, &action, nullptr);
}

// Reads what is waiting on fd into buffer; closes fd at its end.
void readReady(const pollfd& polled, int& fd, QByteArray& buffer) {
    if (fd < 0 || !(polled.revents & (POLLIN | POLLHUP | POLLERR)))
        return;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
        buffer.append(chunk, n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

PrivilegedRunner::PrivilegedRunner(QString pkexecPath, QString helperPath)
    : pkexecPath_(std::move(pkexecPath)), helperPath_(std::move(helperPath)) {}

PrivilegedRunner::~PrivilegedRunner() {
    // Never cut the tool's output off: an installer must not die of a closed pipe half-way.
    if (pid_ >= 0)
        finish();
}

int PrivilegedRunner::start(const QString& tool, const QByteArrayList& arguments,
                            const QString& workingDirectory) {
    if (asked_)
        return errAuthorizationInvalidPointer;
    if (!isExecutableFile(pkexecPath_))
        return errAuthorizationInvalidRef;
    // Whoever could replace the helper would have pkexec run a program of theirs as root once the
    // user has authenticated.
    if (!isExecutableFile(helperPath_) ||
        !onlyRootMayReplace(QFile::encodeName(helperPath_).toStdString()) ||
        !isExecutableFile(tool))
        return errAuthorizationToolExecuteFailure;
    asked_ = true;

    QByteArrayList command = {QFile::encodeName(pkexecPath_), QFile::encodeName(helperPath_),
                              QFile::encodeName(workingDirectory), QFile::encodeName(tool)};
    command += arguments;
    std::vector<char*> argv;
    for (QByteArray& argument : command)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Failures to start that are not the authorization's own (no pipe, an argument list too
    // long for the system) mean the tool cannot be run.
    int output[2];
    int errors[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return errAuthorizationToolExecuteFailure;
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        ::close(output[0]);
        ::close(output[1]);
        return errAuthorizationToolExecuteFailure;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    // pkexec and the helper start with every signal at its default and none blocked, whatever
    // this process ignores or blocks.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signalSet;
    sigfillset(&signalSet);
    posix_spawnattr_setsigdefault(&attributes, &signalSet);
    sigemptyset(&signalSet);
    posix_spawnattr_setsigmask(&attributes, &signalSet);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    keepChildStatuses();
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    ::close(errors[1]);
    outputFd_ = output[0];
    errorFd_ = errors[0];
    if (spawned != 0) {
        pid_ = -1;
        finish();
        return errAuthorizationToolExecuteFailure;
    }

    // The helper's first line says whether the tool runs; pkexec itself writes nothing there, so
    // an end without that line is an authorization failure.
    const qsizetype longestReport = qsizetype(sizeof(kExecFailedPrefix)) + 16;
    while (!output_.contains('\n') && output_.size() < longestReport && readMore()) {
    }
    const qsizetype lineEnd = output_.indexOf('\n');
    const QByteArray report = lineEnd < 0 ? QByteArray() : output_.left(lineEnd + 1);
    if (report == kExecStartedLine) {
        output_.remove(0, report.size());
        started_ = true;
        return errAuthorizationSuccess;
    }
    finish();
    if (waitFailed_)
        return errAuthorizationToolEnvironmentError;
    if (report.startsWith(kExecFailedPrefix))
        return errAuthorizationToolExecuteFailure;
    return failureFromPkexec();
}

// Waits for more from the child on either pipe; false once both have ended.
bool PrivilegedRunner::readMore() {
    if (outputFd_ < 0 && errorFd_ < 0)
        return false;
    pollfd polled[2] = {{outputFd_, POLLIN, 0}, {errorFd_, POLLIN, 0}};
    if (::poll(polled, 2, -1) < 0)
        return errno == EINTR;
    readReady(polled[0], outputFd_, output_);
    readReady(polled[1], errorFd_, errors_);
    // Once the tool runs, its messages are not needed.
    if (started_)
        errors_.clear();
    return true;
}

// Reads both pipes to their end and reaps the child.
void PrivilegedRunner::finish() {
    while (readMore()) {
    }
    if (pid_ < 0)
        return;
    pid_t waited;
    while ((waited = ::waitpid(pid_, &status_, 0)) < 0 && errno == EINTR) {
    }
    // Without the child's status nothing is known of how it ended, least of all success.
    waitFailed_ = waited != pid_;
    pid_ = -1;
}

int PrivilegedRunner::failureFromPkexec() const {
    if (!WIFEXITED(status_))
        return errAuthorizationDenied;
    if (WEXITSTATUS(status_) == kPkexecDismissed)
        return errAuthorizationCanceled;
    if (WEXITSTATUS(status_) == kPkexecFailed) {
        if (errors_.contains("No authentication agent found") ||
            errors_.contains("Error creating textual authentication agent")) {
            return errAuthorizationInteractionNotAllowed;
        }
        if (errors_.contains("Error getting authority"))
            return errAuthorizationInvalidRef;
    }
    return errAuthorizationDenied;
}

QByteArray PrivilegedRunner::readOutput() {
    if (!started_)
        return QByteArray();
    finish();
    return std::exchange(output_, QByteArray());
}

int PrivilegedRunner::waitForExit() {
    if (!started_)
        return -1;
    finish();
    if (waitFailed_ || !WIFEXITED(status_))
        return errAuthorizationToolEnvironmentError;
    return WEXITSTATUS(status_);
}

int runToEnd(PrivilegedRunner& runner, const QString& tool, const QByteArrayList& arguments,
             const QString& workingDirectory) {
    const int code = runner.start(tool, arguments, workingDirectory);
    if (code != errAuthorizationSuccess)
        return code;
    runner.readOutput();
    return runner.waitForExit();
}
