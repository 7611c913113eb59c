// Benchmark helpers (not part of the host):
//   vigilex-bench allow PATH    a minimal fanotify responder on the file system of PATH: the
//                               same group and events as vigilex-host, every one allowed at
//                               once; prints "ready" and runs until a signal
//   vigilex-bench open FILE N   opens and closes FILE N times; prints the opens per second
//   vigilex-bench read FILE N   opens FILE, reads it to its end in 4 KiB reads and closes it,
//                               N times; prints the files read per second
#include <sys/fanotify.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) {
    g_stop = 1;
}

int allowAll(const char* path) {
    int fd = fanotify_init(
        FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_TID | FAN_UNLIMITED_QUEUE,
        O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd < 0 || fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                                FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM | FAN_MODIFY | FAN_CLOSE_WRITE,
                                AT_FDCWD, path) != 0) {
        std::perror("fanotify");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    while (!g_stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        fanotify_event_metadata md;
        if (read(fd, &md, sizeof(md)) < static_cast<ssize_t>(FAN_EVENT_METADATA_LEN))
            continue;
        if (md.fd < 0)
            continue;
        if (md.mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM)) {
            fanotify_response r{md.fd, FAN_ALLOW};
            if (write(fd, &r, sizeof(r)) < 0)
                std::perror("write");
        }
        close(md.fd);
    }
    close(fd);
    return 0;
}

// Opens FILE n times, reading it to its end in chunks of readSize bytes when that is not 0;
// prints the rounds per second.
int loop(const char* file, long n, size_t readSize) {
    static char buf[1 << 16];
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        int fd = open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::perror(file);
            return 1;
        }
        while (readSize && read(fd, buf, readSize) > 0) {
        }
        close(fd);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.0f\n", n / s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "allow") == 0)
        return allowAll(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "open") == 0)
        return loop(argv[2], std::atol(argv[3]), 0);
    if (argc == 4 && std::strcmp(argv[1], "read") == 0)
        return loop(argv[2], std::atol(argv[3]), 4096);
    std::fprintf(stderr, "usage: vigilex-bench allow PATH | open FILE N | read FILE N\n");
    return 64;
}
