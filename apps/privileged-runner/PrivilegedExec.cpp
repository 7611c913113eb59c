// Started by pkexec as root: zanvo-privileged-exec WORKING_DIRECTORY TOOL [ARGUMENT...]
// pkexec always changes into the target user's home, so the working directory is entered here;
// then this process becomes the tool, its arguments untouched.
#include "PrivilegedExecReport.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void writeAll(const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        left -= static_cast<size_t>(n);
    }
}

int fail(int error) {
    writeAll(std::string(kExecFailedPrefix) + std::to_string(error) + "\n");
    return 127;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zanvo-privileged-exec WORKING_DIRECTORY TOOL [ARGUMENT...]\n");
        return fail(EINVAL);
    }
    const char* workingDirectory = argv[1];
    const char* tool = argv[2];
    // Only an absolute path: the tool is never looked up through a search path as root.
    if (tool[0] != '/')
        return fail(EINVAL);
    if (::chdir(workingDirectory) != 0)
        return fail(errno);
    struct stat info {};
    if (::stat(tool, &info) != 0)
        return fail(errno);
    if (!S_ISREG(info.st_mode) || ::access(tool, X_OK) != 0)
        return fail(EACCES);

    writeAll(kExecStartedLine);
    ::execv(tool, argv + 2);
    // The caller already counts the tool as started; 127 becomes its exit status.
    std::fprintf(stderr, "zanvo-privileged-exec: cannot execute %s: %s\n", tool,
                 std::strerror(errno));
    return 127;
}
