#include "UpdateServerProcess.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "Base64Text.h"

namespace UpdateServerTest {

std::string makeTempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a directory like " + pattern);
    }
    return pattern;
}

TestCertificates::TestCertificates(const std::string& dir) : _dir(dir) {
    Poco::Pipe errors;
    Poco::ProcessHandle process =
        Poco::Process::launch(ZANVO_MAKE_CERTS, {dir}, nullptr, nullptr, &errors);
    Poco::PipeInputStream errorStream(errors);
    std::string text;
    Poco::StreamCopier::copyToString(errorStream, text);
    if (process.wait() != 0) {
        throw std::runtime_error("make-certs failed: " + text);
    }
}

std::string TestCertificates::cert(const std::string& name) const {
    return _dir + "/" + name + ".pem";
}
std::string TestCertificates::key(const std::string& name) const {
    return _dir + "/" + name + ".key";
}
void TestCertificates::trust() const {
    setenv("SSL_CERT_FILE", authority().c_str(), 1);
}

bool RecordedRequest::hasHeader(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (Poco::icompare(n, name) == 0) {
            return true;
        }
    }
    return false;
}

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (Poco::icompare(n, name) == 0) {
            return v;
        }
    }
    return "";
}

UpdateServerProcess::UpdateServerProcess(const std::string& scenario,
                                         const TestCertificates& certificates,
                                         const std::string& workDir)
    : _recordFile(workDir + "/requests.jsonl") {
    const std::string scenarioFile = workDir + "/scenario.json";
    {
        std::ofstream out(scenarioFile);
        out << Poco::replace(scenario, std::string("@CERTS@"), certificates.dir());
    }
    std::ofstream(_recordFile).close();
    Poco::Pipe output;
    _process = std::make_unique<Poco::ProcessHandle>(
        Poco::Process::launch(ZANVO_UPDATE_SERVER,
                              {"--scenario", scenarioFile, "--record", _recordFile, "--cert",
                               certificates.cert(), "--key", certificates.key()},
                              nullptr, &output, nullptr));
    Poco::PipeInputStream in(output);
    std::string line;
    // The server says "ready" once it listens, or ends (closing the pipe) when it cannot.
    if (!std::getline(in, line) || line != "ready") {
        _process->wait();
        _process.reset();
        throw std::runtime_error("the test update server did not start");
    }
}

UpdateServerProcess::~UpdateServerProcess() {
    stop();
}

int UpdateServerProcess::stop() {
    if (!_process) {
        return 0;
    }
    Poco::Process::requestTermination(_process->id());
    const int status = _process->wait();
    _process.reset();
    return status;
}

std::vector<RecordedRequest> UpdateServerProcess::requests() const {
    std::vector<RecordedRequest> result;
    std::ifstream in(_recordFile);
    std::string line;
    while (std::getline(in, line)) {
        Poco::JSON::Parser parser;
        Poco::JSON::Object::Ptr record = parser.parse(line).extract<Poco::JSON::Object::Ptr>();
        RecordedRequest request;
        request.local = record->getValue<std::string>("local");
        request.tls = record->getValue<bool>("tls");
        request.method = record->getValue<std::string>("method");
        request.target = record->getValue<std::string>("target");
        request.version = record->getValue<std::string>("version");
        request.host = record->getValue<std::string>("host");
        request.path = record->getValue<std::string>("path");
        Poco::JSON::Array::Ptr headers = record->getArray("headers");
        for (std::size_t i = 0; i < headers->size(); ++i) {
            Poco::JSON::Array::Ptr pair = headers->getArray(static_cast<unsigned>(i));
            request.headers.emplace_back(pair->getElement<std::string>(0),
                                         pair->getElement<std::string>(1));
        }
        request.body = fromBase64(record->getValue<std::string>("body"));
        request.decoded = record->getObject("decoded");
        result.push_back(std::move(request));
    }
    return result;
}

}  // namespace UpdateServerTest
