// The record of every request the test server received, one JSON object per line, written
// and flushed before the answer goes out, so a client that has its answer finds its request.
#pragma once

#include <fstream>
#include <mutex>
#include <string>

#include <Poco/Net/HTTPServerRequest.h>

namespace UpdateServerTest {

struct ReceivedRequest {
    std::string local;  // the listener's address, "127.0.0.2:443"
    bool tls = true;
    std::string host;  // the target's host, from the absolute target or the Host header
    std::string path;
    std::string body;
};

class RequestLog {
public:
    explicit RequestLog(const std::string& path);
    void write(const Poco::Net::HTTPServerRequest& request, const ReceivedRequest& received);

private:
    std::ofstream _out;
    std::mutex _mutex;
};

}  // namespace UpdateServerTest
