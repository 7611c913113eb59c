#pragma once

#include <string>
#include <vector>

namespace Poco {
class PipeInputStream;
}

namespace ZANVO {

// One command: the program name (found through PATH), then its arguments, each passed as is.
using TCommand = std::vector<std::string>;
using TCommandList = std::vector<TCommand>;

// Runs the commands one after another, each reading the previous one's output, without a shell.
// Returns the last command's standard output, or "" when any command cannot be started or
// ends with a non-zero status. Never throws.
std::string PocoPipeCall(const TCommandList& commands);

// Everything the stream delivers up to its end.
std::string StdStringFromStream(Poco::PipeInputStream& stream);

namespace PipeDetail {

struct TChildResult {
    int status = -1;
    std::string output;
};

// Starts one program with its own pipes, feeds it `input`, collects its standard output and
// discards its error output while it runs (so neither pipe can fill up), then waits for it.
// Throws what Poco::Process::launch throws when the process cannot be created.
TChildResult RunCollecting(const TCommand& command, const std::string& input = std::string());

// The same for a program that shares this process's standard input, as a tool started directly
// does; only its output and error output get pipes of their own.
TChildResult RunInheritingInput(const TCommand& command);

}  // namespace PipeDetail

}  // namespace ZANVO
