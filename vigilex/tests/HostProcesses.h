// Processes and paths shared by the end-to-end tests of vigilex-host: children with their
// output, and the scan server's registration through the user client.
#pragma once

#include <FSWKernelCommon.h>
#include <HostClient.h>
#include <TestScanServer.h>

#include <IOKit/IOReturn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace host_e2e {

using namespace std::chrono_literals;

inline const std::string kWatched = "/tmp/vigilex-watched";
inline const std::string kGuarded = kWatched + "/guarded";
inline const std::string kScanSocket = "/tmp/vigilex-scan.sock";
inline const std::string kMarker = zanvo::testing::TestScanServer::kDefaultMarker;
// A command run as user nobody, with no group of the caller's.
inline const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534",
                                                   "--regid=65534", "--clear-groups"};

struct Child {
    pid_t pid = -1;
    int out = -1;  // standard output and error
};

// In a forked child: runs args with standard output and error going to out; never returns.
[[noreturn]] inline void execWithOutput(const std::vector<std::string>& args, int out) {
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// With gate set, the child runs args only once a byte is written to *gate (letRun), so that
// its pid is known before it runs them.
inline Child spawn(const std::vector<std::string>& args, int* gate = nullptr) {
    int pipefd[2], gatefd[2] = {-1, -1};
    if (pipe2(pipefd, O_CLOEXEC) != 0 || (gate && pipe2(gatefd, O_CLOEXEC) != 0))
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        char go;
        if (gate && read(gatefd[0], &go, 1) != 1)
            _exit(126);
        execWithOutput(args, pipefd[1]);
    }
    close(pipefd[1]);
    if (gate) {
        close(gatefd[0]);
        *gate = gatefd[1];
    }
    return {pid, pipefd[0]};
}

// Lets a child spawned with a gate run its command; false when it could not be told.
inline bool letRun(int gate) {
    bool told = write(gate, "x", 1) == 1;
    close(gate);
    return told;
}

// Reads the child's output until it contains text or the time runs out.
inline bool waitForOutput(const Child& c, const std::string& text, std::string* seen,
                          std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (seen->find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{c.out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buf[512];
        ssize_t n = read(c.out, buf, sizeof(buf));
        if (n <= 0)
            return false;
        seen->append(buf, n);
    }
    return true;
}

inline int waitExit(Child& c, std::chrono::milliseconds timeout = 15s) {
    if (c.pid <= 0)
        return -1;  // never kill(-1) or wait for any child
    auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(c.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &status, 0);
            c.pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    c.pid = -1;
    if (c.out >= 0)
        close(c.out);
    c.out = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for a child to end; its status and what it printed.
inline int finish(Child& c, std::string* output) {
    std::string seen;
    waitForOutput(c, std::string(1, '\0'), &seen, 10s);  // reads to the end
    if (output)
        *output = seen;
    return waitExit(c);
}

// Runs a command to its end; its status and what it printed.
inline int run(const std::vector<std::string>& args, std::string* output) {
    Child c = spawn(args);
    return finish(c, output);
}

// Forks a child that does its work, says so and then waits to be killed; -1 when it failed.
inline pid_t forkReady(const std::function<bool()>& work) {
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        if (!work() || write(ready[1], "x", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c;
    bool ok = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!ok && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return ok ? pid : -1;
}

inline std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Ends each child that still runs with SIGTERM and waits for it.
inline void endAll(std::initializer_list<Child*> children) {
    for (Child* c : children) {
        if (c->pid > 0) {
            kill(c->pid, SIGTERM);
            waitExit(*c);
        }
    }
}

// Connects as the business-client daemon, names this process (whose accesses are then not
// scanned) and switches scanning on; false when a step failed.
inline bool actAsBusinessClient(vigilex::KernelControlSocket& kctl) {
    uint32_t self = static_cast<uint32_t>(getpid());
    return kctl.connect(vigilex::kDefaultKernelControlSocket, kFSWCtlName) == 0 &&
           kctl.setOption(kFSWCtlOptExcludePid,
                          std::string(reinterpret_cast<char*>(&self), sizeof(self))) == 0 &&
           kctl.setOption(kFSWCtlOptEnableKext, "") == 0;
}

// Registers a scan server on kScanSocket through an open user client, naming pid.
inline IOReturn registerScanServer(vigilex::UserClientSocket& uc, pid_t pid) {
    FSWProcessRequest req{};
    req.pid = static_cast<uint32_t>(pid);
    req.type = kFSWRequestScanServer;
    std::strncpy(req.sock_path, kScanSocket.c_str(), sizeof(req.sock_path) - 1);
    return uc.callMethod(kFSWProcessReq, {},
                         std::string(reinterpret_cast<char*>(&req), sizeof(req)));
}
}  // namespace host_e2e
