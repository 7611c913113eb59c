// A test scan server on a local stream socket, speaking the framed scan-server protocol: it
// acknowledges profile and option requests with "OK" and answers scan requests by rules the test
// sets. It records every request it received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zanvo::testing {

// How scan requests are answered (profile and option requests are always answered normally).
enum class ScanReplyMode {
    Normal,    // by the rules: "SKIP", "infected <name>" or "OK"
    Garbage,   // a framed text that is no verdict
    BadFrame,  // a header that announces more than follows, then the connection closes
    Close,     // the connection closes without a reply
    Silent,    // no reply; the connection stays open until the client closes it
};

class TestScanServer {
public:
    // The marker text that makes a file "infected".
    static constexpr const char* kDefaultMarker = "ZANVO-TEST-MARKER";
    static constexpr const char* kDefaultVirusName = "Zanvo.Test.Marker";

    explicit TestScanServer(std::string socketPath);
    ~TestScanServer();
    TestScanServer(const TestScanServer&) = delete;
    TestScanServer& operator=(const TestScanServer&) = delete;

    // Listens on the socket path (replacing a stale socket file); false on failure.
    bool start();
    // Closes every connection and the socket; waits for the server's threads.
    void stop();
    const std::string& socketPath() const { return path_; }

    void setMarker(const std::string& marker);
    void setVirusName(const std::string& name);
    // Files named so are skipped (a name under /proc is taken for the file it leads to).
    void addSkipPath(const std::string& path);
    // Replaces the rules: every scan request gets this reply (empty: back to the rules).
    void setScanReply(const std::string& reply);
    // The reply to profile and option requests ("OK" unless changed).
    void setProfileReply(const std::string& reply);
    void setScanReplyMode(ScanReplyMode mode);
    // Waits this long before any reply.
    void setDelay(std::chrono::milliseconds delay);
    // Sends a scan reply's payload in this many pieces, each after a short pause.
    void setReplyPieces(int pieces);
    // Appends CR LF to every reply payload.
    void setReplyLineEnd(bool on);
    // After a reply, keeps the connection open until the client closes it.
    void setKeepOpenAfterReply(bool on);

    // Every request payload received so far, in order of arrival.
    std::vector<std::string> requests() const;
    // Requests that begin with prefix (a scan request of the profile "SOA" begins "SOA#scan:").
    size_t requestCount(const std::string& prefix = "") const;
    // Scan requests of the file path: those naming it, or naming a descriptor under /proc that
    // led to it when the server looked.
    size_t scanCount(const std::string& path) const;
    // Of each scan request so far, the file it led to when the server looked.
    std::vector<std::string> scannedFiles() const;
    // True once at least n requests have arrived (within timeout).
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
    void clearRequests();

private:
    struct Connection;

    void acceptLoop();
    void serve(Connection* conn);
    std::string answerFor(const std::string& request, bool* isScan, bool* noReply);
    bool pause(std::chrono::milliseconds span);
    void reapFinished();

    std::string path_;
    int listenFd_ = -1;
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    std::list<std::unique_ptr<Connection>> connections_;
    std::vector<std::string> requests_;
    std::vector<std::string> scannedFiles_;  // of each scan request, the file it named

    std::string marker_ = kDefaultMarker;
    std::string virusName_ = kDefaultVirusName;
    std::set<std::string> skipPaths_;
    std::string scanReply_;
    std::string profileReply_ = "OK";
    ScanReplyMode mode_ = ScanReplyMode::Normal;
    std::chrono::milliseconds delay_{0};
    int pieces_ = 1;
    bool lineEnd_ = false;
    bool keepOpen_ = false;
};

}  // namespace zanvo::testing
