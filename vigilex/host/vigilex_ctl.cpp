// vigilex-ctl: the user-process side of the host's sockets, for the demo, the benchmark and
// manual runs.
//   vigilex-ctl business-client [--socket S] [--enable] [--exclude-self] [--exclude-dir D]...
//                               [--reports N]
//       connects to the kernel control as the business-client daemon does, sets the options,
//       prints "ready", then one line "report: <payload>" per report (until N reports or a
//       signal).
//   vigilex-ctl option [--socket S] NUMBER [VALUE]   sets one option, prints the result
//   vigilex-ctl status [--socket S]                  prints the scanning switch
//   vigilex-ctl register [--userclient-socket S] --scan-socket PATH [--pid PID]
//       registers a scan server through the user client, prints "registered", and holds the
//       user client until a signal (then closes it, which removes the registration).
//   vigilex-ctl scan-server [--userclient-socket S] --scan-socket PATH [--marker TEXT]
//       runs the test scan server and registers this process through the user client, as the
//       product's scan server does; prints "registered" and serves until a signal.
#include "HostClient.h"
#include "HostProtocol.h"

#include <TestScanServer.h>

#include <FSWKernelCommon.h>
#include <IOKit/IOReturn.h>

#include <csignal>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) {
    g_stop = 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: vigilex-ctl business-client [--socket S] [--enable] [--exclude-self] "
                 "[--exclude-dir D]... [--reports N]\n"
                 "       vigilex-ctl option [--socket S] NUMBER [VALUE]\n"
                 "       vigilex-ctl status [--socket S]\n"
                 "       vigilex-ctl register [--userclient-socket S] --scan-socket PATH "
                 "[--pid PID]\n"
                 "       vigilex-ctl scan-server [--userclient-socket S] --scan-socket PATH "
                 "[--marker TEXT]\n");
    return 64;
}

void catchSignals() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int connectControl(vigilex::KernelControlSocket& kctl, const std::string& socket) {
    int err = kctl.connect(socket, kFSWCtlName);
    if (err)
        std::fprintf(stderr, "vigilex-ctl: connect: %s\n", std::strerror(err));
    return err;
}

int businessClient(const std::string& socket, bool enable, bool excludeSelf,
                   const std::vector<std::string>& dirs, long reports) {
    vigilex::KernelControlSocket kctl;
    if (connectControl(kctl, socket))
        return 1;
    auto refused = [](const std::string& what, int err) {
        std::fprintf(stderr, "vigilex-ctl: %s: %s\n", what.c_str(), std::strerror(err));
        return 1;
    };
    if (excludeSelf) {
        uint32_t pid = static_cast<uint32_t>(::getpid());
        int err =
            kctl.setOption(kFSWCtlOptExcludePid, std::string(reinterpret_cast<char*>(&pid), 4));
        if (err)
            return refused("exclude own process", err);
    }
    for (const auto& d : dirs) {
        int err = kctl.setOption(kFSWCtlOptExcludeDir, d);
        if (err)
            return refused("exclude directory " + d, err);
    }
    if (enable) {
        int err = kctl.setOption(kFSWCtlOptEnableKext, "");
        if (err)
            return refused("enable scanning", err);
    }
    catchSignals();
    std::printf("ready\n");
    std::fflush(stdout);
    std::string stream;
    long seen = 0;
    while (!g_stop && (reports <= 0 || seen < reports)) {
        std::string data;
        int err = kctl.receive(8192, 200, &data);
        if (err == EAGAIN)
            continue;
        if (err || data.empty())
            break;
        stream += data;
        for (const auto& r : vigilex::takeReports(&stream)) {
            std::printf("report: %s\n", r.payload.c_str());
            std::fflush(stdout);
            ++seen;
        }
    }
    return 0;
}

int registerScanServer(const std::string& socket, const std::string& scanSocket, long pid,
                       const std::string& marker = std::string()) {
    std::unique_ptr<zanvo::testing::TestScanServer> server;
    if (!marker.empty()) {
        server = std::make_unique<zanvo::testing::TestScanServer>(scanSocket);
        server->setMarker(marker);
        if (!server->start()) {
            std::fprintf(stderr, "vigilex-ctl: cannot serve on %s\n", scanSocket.c_str());
            return 1;
        }
    }
    vigilex::UserClientSocket uc;
    int32_t result = uc.open(socket);
    if (result != kIOReturnSuccess) {
        std::fprintf(stderr, "vigilex-ctl: open: 0x%x\n", static_cast<unsigned>(result));
        return 1;
    }
    FSWProcessRequest req{};
    req.pid = static_cast<uint32_t>(pid > 0 ? pid : ::getpid());
    req.type = kFSWRequestScanServer;
    std::strncpy(req.sock_path, scanSocket.c_str(), sizeof(req.sock_path) - 1);
    if (uc.callMethod(kFSWOpen, {}, "") != kIOReturnSuccess ||
        uc.callMethod(kFSWProcessReq, {},
                      std::string(reinterpret_cast<char*>(&req), sizeof(req))) !=
            kIOReturnSuccess) {
        std::fprintf(stderr, "vigilex-ctl: registration refused\n");
        return 1;
    }
    catchSignals();
    std::printf("registered\n");
    std::fflush(stdout);
    while (!g_stop)
        pause();
    uc.callMethod(kFSWClose, {}, "");
    uc.close();
    if (server)
        server->stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    std::string command = argv[1];
    std::string kctlSocket = vigilex::kDefaultKernelControlSocket;
    std::string ucSocket = vigilex::kDefaultUserClientSocket;
    std::string scanSocket, marker = zanvo::testing::TestScanServer::kDefaultMarker;
    bool enable = false, excludeSelf = false;
    std::vector<std::string> dirs, rest;
    long reports = 0, pid = 0;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--socket")
            kctlSocket = value();
        else if (a == "--userclient-socket")
            ucSocket = value();
        else if (a == "--scan-socket")
            scanSocket = value();
        else if (a == "--enable")
            enable = true;
        else if (a == "--exclude-self")
            excludeSelf = true;
        else if (a == "--exclude-dir")
            dirs.push_back(value());
        else if (a == "--reports")
            reports = std::atol(value().c_str());
        else if (a == "--marker")
            marker = value();
        else if (a == "--pid")
            pid = std::atol(value().c_str());
        else
            rest.push_back(a);
    }
    if (command == "business-client")
        return businessClient(kctlSocket, enable, excludeSelf, dirs, reports);
    if (command == "register") {
        if (scanSocket.empty())
            return usage();
        return registerScanServer(ucSocket, scanSocket, pid);
    }
    if (command == "scan-server") {
        if (scanSocket.empty() || marker.empty())
            return usage();
        return registerScanServer(ucSocket, scanSocket, 0, marker);
    }
    vigilex::KernelControlSocket kctl;
    if (command == "option" && !rest.empty()) {
        if (connectControl(kctl, kctlSocket))
            return 1;
        int err = kctl.setOption(static_cast<uint32_t>(std::atoi(rest[0].c_str())),
                                 rest.size() > 1 ? rest[1] : std::string());
        std::printf("%d\n", err);
        return err ? 1 : 0;
    }
    if (command == "status") {
        if (connectControl(kctl, kctlSocket))
            return 1;
        std::string value;
        int err = kctl.getOption(kFSWCtlOptEnableKext, 1, &value);
        if (err || value.size() != 1)
            return 1;
        std::printf("%d\n", value[0]);
        return 0;
    }
    return usage();
}
