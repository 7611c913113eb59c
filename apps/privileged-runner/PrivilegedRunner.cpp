#include "PrivilegedRunner.h"

#include "ErrorCodes.h"
#include "PrivilegedExecReport.h"

#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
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

// Whether nobody but root may replace what lies at this entry (a group may write only when it is
// root's; a link's own mode means nothing, the folder that holds it is checked).
bool onlyRootMayReplace(const struct stat& info) {
    const bool othersWrite =
        (info.st_mode & S_IWOTH) || (info.st_gid != 0 && (info.st_mode & S_IWGRP));
    return info.st_uid == 0 && (S_ISLNK(info.st_mode) || !othersWrite);
}

// Whether every entry the system passes to reach the helper, each folder and link and those its
// links lead through, is one that only root may replace. Walked from / in the system's own order,
// so that no entry can be changed behind the check: whoever could would have pkexec run a program
// of theirs as root once the user has authenticated.
bool isSafeHelper(const QString& path) {
    constexpr int kMaxLinks = 40;  // as many as the kernel follows
    struct stat info {};
    if (!path.startsWith(QLatin1Char('/')) || ::lstat("/", &info) != 0 || !onlyRootMayReplace(info))
        return false;
    QByteArray here;  // the folder reached, free of links; empty for /
    QByteArrayList ahead = QFile::encodeName(path).split('/');
    int links = 0;
    while (!ahead.isEmpty()) {
        const QByteArray name = ahead.takeFirst();
        if (name.isEmpty() || name == ".")
            continue;
        if (name == "..") {
            here.truncate(here.isEmpty() ? 0 : here.lastIndexOf('/'));
            continue;
        }
        const QByteArray entry = here + '/' + name;
        if (::lstat(entry.constData(), &info) != 0 || !onlyRootMayReplace(info))
            return false;
        if (!S_ISLNK(info.st_mode)) {
            here = entry;
            continue;
        }
        char target[PATH_MAX];
        const ssize_t size = ::readlink(entry.constData(), target, sizeof target);
        if (size <= 0 || size == ssize_t(sizeof target) || ++links > kMaxLinks)
            return false;
        if (target[0] == '/')
            here.clear();
        ahead = QByteArray(target, size).split('/') + ahead;
    }
    return true;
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
    if (!isExecutableFile(helperPath_) || !isSafeHelper(helperPath_) || !isExecutableFile(tool))
        return errAuthorizationToolExecuteFailure;
    asked_ = true;

    QByteArrayList command = {QFile::encodeName(pkexecPath_), QFile::encodeName(helperPath_),
                              QFile::encodeName(workingDirectory), QFile::encodeName(tool)};
    command += arguments;
    std::vector<char*> argv;
    for (QByteArray& argument : command)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int output[2];
    int errors[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return errAuthorizationInvalidRef;
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        ::close(output[0]);
        ::close(output[1]);
        return errAuthorizationInvalidRef;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    ::close(errors[1]);
    outputFd_ = output[0];
    errorFd_ = errors[0];
    if (spawned != 0) {
        pid_ = -1;
        finish();
        return errAuthorizationInvalidRef;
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
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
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
    if (!WIFEXITED(status_))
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
