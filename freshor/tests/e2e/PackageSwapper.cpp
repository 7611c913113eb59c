// A local user's attack on the updater, for the tests: run as that user, it waits in a folder it
// can write for the updater to finish reading the file of the given name (the checksum read) and
// then renames a package of its own over it, before the installer opens it.
//
//   package_swapper FOLDER NAME VERSION     (NAME a file name in FOLDER)
//
// Prints "ready" once it watches the folder, then "swapped N" when it is ended (SIGINT, SIGTERM).
#include <sys/inotify.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t stop = 0;

void onTerm(int) {
    stop = 1;
}

bool writeOwn(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: package_swapper FOLDER NAME VERSION\n");
        return 2;
    }
    const std::string folder = argv[1];
    const std::string name = argv[2];
    const std::string own = "identifier=de.zanvo.av\nversion=" + std::string(argv[3]) + "\n";
    const std::string staged = folder + "/.swap";
    const std::string target = folder + "/" + name;
    struct sigaction term {};
    term.sa_handler = onTerm;
    ::sigaction(SIGTERM, &term, nullptr);
    ::sigaction(SIGINT, &term, nullptr);

    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 ||
        ::inotify_add_watch(watch, folder.c_str(), IN_CLOSE_NOWRITE | IN_MOVED_TO) < 0) {
        std::perror("inotify");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int swapped = 0;
    alignas(inotify_event) char events[64 * 1024];
    while (!stop) {
        pollfd p{watch, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::read(watch, events, sizeof events);
        bool closed = false;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            // A read of the file closed: the check is done, the installer not yet there.
            if ((e->mask & IN_CLOSE_NOWRITE) && e->len > 0 && name == e->name) {
                closed = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
        if (closed && swapped < 100 && writeOwn(staged, own) &&
            ::rename(staged.c_str(), target.c_str()) == 0) {
            ++swapped;
        }
    }
    ::unlink(staged.c_str());
    std::printf("swapped %d\n", swapped);
    return 0;
}
