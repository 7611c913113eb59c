// For tests: runs the test update server as a child process with a scenario, makes the
// certificates it serves, and reads back the requests it received.
#pragma once

#include <Poco/JSON/Object.h>
#include <Poco/Process.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace UpdateServerTest {

// A fresh test authority and server certificates (make-certs) in a directory of their own.
class TestCertificates {
public:
    // Makes them under dir (created when missing); throws std::runtime_error when openssl fails.
    explicit TestCertificates(const std::string& dir);

    const std::string& dir() const { return _dir; }
    std::string authority() const { return _dir + "/ca.pem"; }
    // "server", "wrong-host" or "untrusted".
    std::string cert(const std::string& name = "server") const;
    std::string key(const std::string& name = "server") const;
    // Makes the test authority the system's trusted authorities of this process (SSL_CERT_FILE).
    void trust() const;

private:
    std::string _dir;
};

struct RecordedRequest {
    std::string local;  // listener address, "127.0.0.2:443"
    bool tls = true;
    std::string method;
    std::string target;   // the request target as sent
    std::string version;  // "HTTP/1.0"
    std::string host;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;                                          // raw bytes
    Poco::JSON::Object::Ptr decoded;  // the body as message fields, where the server knows it

    bool hasHeader(const std::string& name) const;  // names compare case-insensitively
    std::string header(const std::string& name) const;
};

class UpdateServerProcess {
public:
    // Writes the scenario (with every "@CERTS@" replaced by the certificates' directory) into
    // workDir, starts the server and returns once it accepts connections. Throws
    // std::runtime_error when it does not start.
    UpdateServerProcess(const std::string& scenario, const TestCertificates& certificates,
                        const std::string& workDir);
    ~UpdateServerProcess();

    UpdateServerProcess(const UpdateServerProcess&) = delete;
    UpdateServerProcess& operator=(const UpdateServerProcess&) = delete;

    // Every request received so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    const std::string& recordFile() const { return _recordFile; }

    // Ends the server (SIGINT) and waits for it; returns its exit status.
    int stop();

private:
    std::string _recordFile;
    std::unique_ptr<Poco::ProcessHandle> _process;
};

// A fresh directory under the (private) temporary directory.
std::string makeTempDir(const std::string& prefix);

}  // namespace UpdateServerTest
