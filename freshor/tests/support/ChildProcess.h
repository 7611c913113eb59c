// Runs a real program as a child process for a test: feeds its standard input, collects its
// standard output and exit status.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

namespace ZANVO {
namespace Testing {

struct ChildResult {
    int status;
    std::string output;
};

// The input is written from a thread of its own, so a child that writes while it still
// reads cannot block on a full pipe.
inline ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                            const std::string& input) {
    Poco::Pipe inPipe, outPipe;
    Poco::ProcessHandle handle = Poco::Process::launch(
        program, Poco::Process::Args(args.begin(), args.end()), &inPipe, &outPipe, nullptr);
    std::thread writer([&inPipe, &input] {
        Poco::PipeOutputStream toChild(inPipe);
        toChild << input;
        toChild.close();
    });
    Poco::PipeInputStream fromChild(outPipe);
    std::string output;
    Poco::StreamCopier::copyToString(fromChild, output);
    writer.join();
    return {handle.wait(), output};
}

}  // namespace Testing
}  // namespace ZANVO
