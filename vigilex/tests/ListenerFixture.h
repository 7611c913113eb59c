// A running listener wired to the real connector and a test scan server on a local socket, with
// a recording report interface: what the driver builds, without the driver.
#pragma once

#include <IOKit/IOLib.h>
#include <xnu/Kauth.h>
#include <xnu/Log.h>
#include <xnu/Resources.h>

#include <gtest/gtest.h>

#include <TestScanServer.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FSWKernelCommon.h"
#include "Listener.h"
#include "TestDir.h"
#include "scan_connector.h"

class RecordingClient : public IClientHandler {
public:
    struct Report {
        unsigned uid;
        std::string path;
        std::string reply;
    };
    int send_vir_info(unsigned uid, const char* path, const char* reply) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back({uid, path ? path : "", reply ? reply : ""});
        return 0;
    }
    std::vector<Report> reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

private:
    std::mutex mutex_;
    std::vector<Report> reports_;
};

// Passes every call to another checker; a test watches or holds a scan once it has come back,
// still inside the listener's callback.
class ForwardingChecker : public virtual IFileChecker {
public:
    explicit ForwardingChecker(IFileChecker& inner) : inner_(inner) {}
    int check_file_for_infection(const char* path, const char* profile, long uid,
                                 de_zanvo_scan_reason_t reason, char* reply,
                                 unsigned reply_size) override {
        int verdict =
            inner_.check_file_for_infection(path, profile, uid, reason, reply, reply_size);
        scanned(path);
        return verdict;
    }
    virtual void scanned(const char*) {}
    int file_access_notification(const char* path, long uid, access_type_t type) override {
        return inner_.file_access_notification(path, uid, type);
    }
    void set_scan_sock_path(const char* path) override { inner_.set_scan_sock_path(path); }
    int create_profile(const char* profile) override { return inner_.create_profile(profile); }
    int set_option(SCAN_OPTION option, unsigned value, const char* profile) override {
        return inner_.set_option(option, value, profile);
    }
    int delete_profile(const char* profile) override { return inner_.delete_profile(profile); }

private:
    IFileChecker& inner_;
};

// Holds the scans of files whose names begin with prefix inside their callbacks, once they have
// come back, until opened: they stay running decisions past the connector's time-out, however
// long the test takes to look at them. Counts the held scans that went on.
class HoldingChecker : public ForwardingChecker {
public:
    HoldingChecker(IFileChecker& inner, std::string prefix)
        : ForwardingChecker(inner), prefix_(std::move(prefix)) {}
    void scanned(const char* path) override {
        const std::string name = std::string(path).substr(std::string(path).rfind('/') + 1);
        if (name.compare(0, prefix_.size(), prefix_) != 0)
            return;
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
        ++released;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

    std::atomic<int> released{0};

private:
    const std::string prefix_;
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

class ListenerFixture : public ::testing::Test {
protected:
    static constexpr int kScanServerPid = 300;
    static constexpr int kBusinessClientPid = 301;
    static constexpr uid_t kUserUid = 501;

    void SetUp() override {
        ASSERT_LT(sockPath.size(), size_t(95)) << "build tree too deep for a socket";
        ASSERT_TRUE(server.start());
        listener = new Listener;
        ASSERT_TRUE(listener->initialize());
        listener->setFileChecker(&connector);
        listener->setReportInterface(&reports);
        ASSERT_TRUE(listener->start());
        user = xnu::makeProcess(1000, 900, "editor", kUserUid);
    }

    void TearDown() override {
        if (listener) {
            EXPECT_TRUE(listener->stop());
            listener->deinitialize();
            listener->release();
        }
        for (auto& f : files_)
            xnu::releaseVnode(f.second);
        xnu::releaseProcess(user);
        server.stop();
        EXPECT_EQ(xnu::osmallocOutstanding(), 0) << "path buffers and excluded directories freed";
        EXPECT_EQ(xnu::osmallocFaults(), 0);
        EXPECT_EQ(xnu::openKernelSockets(), 0);
        EXPECT_EQ(xnu::listenerCount(KAUTH_SCOPE_VNODE), 0);
    }

    // Scanning on and the test server registered; the registration's own requests forgotten.
    void enableAndRegister() {
        listener->scanreq_enabler(true);
        ASSERT_TRUE(listener->set_ssrv_info(kScanServerPid, sockPath.c_str()));
        server.clearRequests();
    }

    // A file on disk with its vnode (kept for the test's length, so its id stays the same).
    vnode_t file(const std::string& name, const std::string& content, enum vtype type = VREG) {
        std::string path = dir.write(name, content);
        return vnodeFor(path, type);
    }
    vnode_t infectedFile(const std::string& name) {
        return file(name, std::string("x ") + zanvo::testing::TestScanServer::kDefaultMarker);
    }
    vnode_t vnodeFor(const std::string& path, enum vtype type = VREG) {
        vnode_t vp = xnu::makeVnode(path.c_str(), type);
        files_.emplace(path + "#" + std::to_string(vnode_vid(vp)), vp);
        return vp;
    }
    int access(vnode_t vp, kauth_action_t action, proc_t proc) {
        return xnu::deliverVnodeAuthorization(proc, action, vp);
    }
    int access(vnode_t vp, kauth_action_t action) { return access(vp, action, user); }
    size_t scans() const { return server.requestCount("SOA#scan:"); }
    static std::string pathOf(vnode_t vp) {
        char buf[1024];
        int len = sizeof(buf);
        return vn_getpath(vp, buf, &len) == 0 ? buf : "";
    }

    TestDir dir;
    std::string sockPath = dir.file("scan.sock");
    zanvo::testing::TestScanServer server{sockPath};
    scan_connector connector;
    RecordingClient reports;
    Listener* listener = nullptr;
    proc_t user = nullptr;

private:
    std::multimap<std::string, vnode_t> files_;
};
