// zanvo-test-scan-server: the test scan server as a program, for the demo and manual runs.
//   zanvo-test-scan-server --socket PATH [--marker TEXT] [--virus-name NAME] [--skip PATH]...
//                          [--reply TEXT] [--delay-ms N] [--record FILE]
// Runs until SIGINT or SIGTERM; with --reply, answers every scan request with TEXT instead of
// looking at the file; with --record, writes every request it received to FILE (one per line)
// when it ends, and then, for each scan request, "scanned " and the file it led to (a request
// names a descriptor under /proc, which is gone by then).
#include "TestScanServer.h"

#include <getopt.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {
int usage() {
    std::fprintf(stderr,
                 "usage: zanvo-test-scan-server --socket PATH [--marker TEXT] [--virus-name "
                 "NAME] [--skip PATH]... [--reply TEXT] [--delay-ms N] [--record FILE]\n");
    return 64;
}
}  // namespace

int main(int argc, char** argv) {
    static const option options[] = {{"socket", required_argument, nullptr, 's'},
                                     {"marker", required_argument, nullptr, 'm'},
                                     {"virus-name", required_argument, nullptr, 'v'},
                                     {"skip", required_argument, nullptr, 'k'},
                                     {"reply", required_argument, nullptr, 'a'},
                                     {"delay-ms", required_argument, nullptr, 'd'},
                                     {"record", required_argument, nullptr, 'r'},
                                     {nullptr, 0, nullptr, 0}};
    std::string socketPath, record, reply;
    std::string marker = zanvo::testing::TestScanServer::kDefaultMarker;
    std::string virusName = zanvo::testing::TestScanServer::kDefaultVirusName;
    std::vector<std::string> skips;
    long delayMs = 0;
    for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        switch (c) {
            case 's':
                socketPath = optarg;
                break;
            case 'm':
                marker = optarg;
                break;
            case 'v':
                virusName = optarg;
                break;
            case 'k':
                skips.push_back(optarg);
                break;
            case 'a':
                reply = optarg;
                break;
            case 'd':
                delayMs = std::strtol(optarg, nullptr, 10);
                break;
            case 'r':
                record = optarg;
                break;
            default:
                return usage();
        }
    }
    if (socketPath.empty())
        return usage();

    zanvo::testing::TestScanServer server(socketPath);
    server.setMarker(marker);
    server.setVirusName(virusName);
    for (const auto& s : skips)
        server.addSkipPath(s);
    server.setScanReply(reply);
    server.setDelay(std::chrono::milliseconds(delayMs));
    // Blocked before the socket appears (and in every server thread), so that a signal sent as
    // soon as the socket is there still ends the server cleanly, with its record.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    if (!server.start()) {
        std::fprintf(stderr, "zanvo-test-scan-server: cannot listen on %s\n", socketPath.c_str());
        return 1;
    }
    std::printf("listening on %s\n", socketPath.c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stopSignals, &received);
    server.stop();
    if (!record.empty()) {
        std::ofstream out(record);
        for (const auto& r : server.requests())
            out << r << '\n';
        for (const auto& file : server.scannedFiles())
            out << "scanned " << file << '\n';
    }
    return 0;
}
