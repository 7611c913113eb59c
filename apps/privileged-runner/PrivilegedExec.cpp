// Started by pkexec as root: zanvo-privileged-exec WORKING_DIRECTORY TOOL [ARGUMENT...]
// pkexec runs it for whoever polkit lets through, so it checks its command line itself and runs
// only the commands of PrivilegedTools.h. pkexec always changes into the target user's home, so
// the working directory is entered here. The tool runs as a child whose output is passed on
// behind the report line, and whose exit status (or signal) becomes this process's own.
#include "PrivilegedExecReport.h"
#include "PrivilegedTools.h"
#include "RootOnlyPath.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void report(const std::string& line) {
    writeAll(STDOUT_FILENO, line.data(), line.size());
}

int fail(int error) {
    report(std::string(kExecFailedPrefix) + std::to_string(error) + "\n");
    return 127;
}

bool equal(const char* a, const char* b) {
    return std::strcmp(a, b) == 0;
}

// argv as main receives it: the working directory, the tool, then the tool's arguments.
bool isPermitted(int argc, char* argv[]) {
    using namespace PrivilegedTools;
    if (argc < 3 || !equal(argv[1], kWorkingDirectory))
        return false;
    if (equal(argv[2], kInstaller))
        return true;
    if (!equal(argv[2], kShell) || argc != 5 || !equal(argv[3], kUninstallScript))
        return false;
    for (const char* option : kUninstallOptions) {
        if (equal(argv[4], option))
            return true;
    }
    return false;
}

ssize_t readSome(int fd, void* buffer, size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

// The tool's status, or false when it is lost.
bool waitFor(pid_t child, int& status) {
    pid_t waited;
    while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    return waited == child;
}

// What a root program may take for granted of its start, whatever its caller had: files it makes
// are not writable by others, and no signal is ignored, caught or blocked. Resource limits stay
// the caller's, as pkexec leaves them: they can only end the tool early, which the caller can
// do anyway by closing the pipe that the tool's output goes through, and no limit lets a tool
// do anything its program would not. Called in the child between fork and exec.
void cleanProcessState() {
    ::umask(022);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (::sigaction(signal, &byDefault, nullptr) == 0 || errno != EINVAL)
            continue;
        // The C library keeps a few signals for its threads and refuses them here, yet its
        // posix_spawn leaves them ignored in the programs it starts, which keep that across
        // exec: the kernel is asked directly. Every field is zero (default, no flags, nothing
        // blocked), so the layout is the same on every architecture.
        struct {
            void (*handler)(int);
            unsigned long flags;
            void (*restorer)();
            unsigned long mask;
        } kernelDefault{SIG_DFL, 0, nullptr, 0};
        ::syscall(SYS_rt_sigaction, signal, &kernelDefault, nullptr, sizeof kernelDefault.mask);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Whether what is to run as root is a file that only root could have put there.
bool isRootsOwn(int argc, char* argv[]) {
    if (!onlyRootMayReplace(argv[2]))
        return false;
    return !equal(argv[2], PrivilegedTools::kShell) || (argc > 3 && onlyRootMayReplace(argv[3]));
}

// Ends this process the way the tool ended.
int endLike(int status) {
    if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (!isPermitted(argc, argv)) {
        std::fprintf(stderr,
                     "zanvo-privileged-exec: refused: not a command of Removo or Hoistel\n");
        return fail(EPERM);
    }
    if (!isRootsOwn(argc, argv)) {
        std::fprintf(stderr,
                     "zanvo-privileged-exec: refused: someone other than root could "
                     "replace the program\n");
        return fail(EPERM);
    }
    const char* tool = argv[2];
    if (::chdir(argv[1]) != 0)
        return fail(errno);
    // A caller that ignores SIGCHLD would have the tool reaped unasked and its status lost.
    ::signal(SIGCHLD, SIG_DFL);

    // The child's output waits in a pipe until the report line is out; the second pipe closes
    // unread when exec succeeds, and carries errno when it fails.
    int output[2];
    int execError[2];
    if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(execError, O_CLOEXEC) != 0)
        return fail(errno);
    const pid_t child = ::fork();
    if (child < 0)
        return fail(errno);
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        cleanProcessState();
        ::execv(tool, argv + 2);
        const int error = errno;
        writeAll(execError[1], reinterpret_cast<const char*>(&error), sizeof error);
        ::_exit(127);
    }
    ::close(output[1]);
    ::close(execError[1]);

    int error = 0;
    int status = 0;
    if (readSome(execError[0], &error, sizeof error) > 0) {
        waitFor(child, status);
        return fail(error);
    }
    report(kExecStartedLine);
    char buffer[65536];
    ssize_t n;
    while ((n = readSome(output[0], buffer, sizeof buffer)) > 0) {
        if (!writeAll(STDOUT_FILENO, buffer, static_cast<size_t>(n)))
            break;
    }
    ::close(output[0]);
    if (!waitFor(child, status)) {
        // No exit status would tell the caller this: any could be the tool's own.
        std::fprintf(stderr, "zanvo-privileged-exec: the tool's status is lost: %s\n",
                     std::strerror(errno));
        ::raise(SIGKILL);
    }
    return endLike(status);
}
