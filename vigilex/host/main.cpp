// vigilex-host: runs the Vigilex extension on this machine. It starts the driver from the
// extension's property list, guards the watched paths through fanotify and offers the kernel
// control and the user client on local sockets. Runs as root until SIGINT or SIGTERM.
#include "FanotifyBridge.h"
#include "HostProtocol.h"
#include "HostServices.h"

#include <xnu/IOKitControl.h>
#include <xnu/Kauth.h>
#include <xnu/Log.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef VIGILEX_KEXT_PLIST
#define VIGILEX_KEXT_PLIST "Vigilex.kext/Contents/Info.plist"
#endif

namespace {

void usage() {
    std::fprintf(
        stderr,
        "usage: vigilex-host --watch PATH [--watch PATH...] [--kext PLIST]\n"
        "                    [--kctl-socket PATH] [--userclient-socket PATH] [--log FILE]\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> watched;
    std::string plist = VIGILEX_KEXT_PLIST;
    std::string kctlSocket = vigilex::kDefaultKernelControlSocket;
    std::string ucSocket = vigilex::kDefaultUserClientSocket;
    std::string logFile;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) {
            usage();
            return 64;
        }
        std::string value = argv[++i];
        if (arg == "--watch")
            watched.push_back(value);
        else if (arg == "--kext")
            plist = value;
        else if (arg == "--kctl-socket")
            kctlSocket = value;
        else if (arg == "--userclient-socket")
            ucSocket = value;
        else if (arg == "--log")
            logFile = value;
        else {
            usage();
            return 64;
        }
    }
    if (watched.empty()) {
        usage();
        return 64;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "vigilex-host: must run as root\n");
        return 77;
    }
    if (!logFile.empty())
        xnu::setLogFile(logFile.c_str());

    // Signals are taken by sigwait below; every thread started from here inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // The scan server's registration names a process of this host.
    xnu::findHostProcesses(true);
    OSDictionary* personality = xnu::loadPersonality(plist.c_str(), nullptr);
    if (!personality) {
        std::fprintf(stderr, "vigilex-host: no driver personality in %s\n", plist.c_str());
        return 1;
    }
    IOService* driver = xnu::driverStart(personality);
    personality->release();
    if (!driver) {
        std::fprintf(stderr, "vigilex-host: the driver did not start\n");
        return 1;
    }

    vigilex::HostServices services(driver, kctlSocket, ucSocket);
    std::string error;
    if (!services.start(&error)) {
        std::fprintf(stderr, "vigilex-host: %s\n", error.c_str());
        services.stop();
        xnu::driverStop(driver);
        return 1;
    }
    vigilex::FanotifyBridge bridge(watched, [&services](pid_t pid, int version) {
        return services.isTrustedPid(pid, version);
    });
    if (!bridge.start(&error)) {
        std::fprintf(stderr, "vigilex-host: %s\n", error.c_str());
        services.stop();
        xnu::driverStop(driver);
        return 1;
    }
    std::printf("vigilex-host: ready\n");
    std::fflush(stdout);

    int sig = 0;
    sigwait(&signals, &sig);

    // Let nothing wait any more, then end the sessions, then stop the driver.
    bridge.stop();
    services.stop();
    xnu::driverStop(driver);
    std::printf("vigilex-host: stopped\n");
    return 0;
}
