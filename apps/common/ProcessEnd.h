#pragma once

#include <functional>

// Ends the process at once with status, flushing what was written to the standard streams.
[[noreturn]] void endProcess(int status);

// How an application delegate ends the process; the real one never returns.
using ProcessEnd = std::function<void(int)>;
