// The host's local sockets: every connection to the kernel-control socket is one kernel-control
// client, every connection to the user-client socket one user-client connection, each acting
// as the process and user that the socket's peer credentials name.
#pragma once

#include <IOKit/IOService.h>

#include <atomic>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vigilex {

class HostServices {
public:
    HostServices(IOService* driver, std::string kctlPath, std::string ucPath);
    ~HostServices();

    // Binds both sockets (mode 0666: the extension decides who may do what) and serves them.
    bool start(std::string* error);
    // Ends every session (kernel-control clients disconnect, open user clients die), then
    // removes the sockets.
    void stop();

    // The process whose file accesses the host never holds: the scan server registered now,
    // which the extension exempts too (its reads of the files it scans must not queue behind
    // the scans that wait for it).
    // The process is the pid with its version (xnu::hostProcessVersion).
    bool isTrustedPid(pid_t pid, int version) const;

private:
    void acceptLoop(int listenFd, bool kernelControl);
    void kctlSession(uint64_t id, int fd, pid_t pid, uid_t uid);
    void userClientSession(uint64_t id, int fd, pid_t pid, uid_t uid);
    // The session's user client is closed or dead: its registration, if still the driver's,
    // goes. Called with regMtx_ held.
    void dropRegistration(uint64_t session);

    IOService* driver_;
    std::string kctlPath_, ucPath_;
    int kctlFd_ = -1, ucFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> acceptors_;

    std::mutex mtx_;
    std::set<int> sessionFds_;
    std::map<uint64_t, std::thread> sessions_;
    std::vector<uint64_t> finished_;
    uint64_t nextSession_ = 1;
    int unprivilegedSessions_ = 0;
    // The registered scan server as the driver has it: a registration replaces it, and only
    // the close or death of the session that made it removes it. Registrations and removals
    // take regMtx_ around the driver call, so both sides agree.
    std::mutex regMtx_;
    uint64_t registrar_ = 0;  // the session, 0 for none
    // The pid in the upper half, its version in the lower.
    std::atomic<uint64_t> registered_{0};
};

}  // namespace vigilex
