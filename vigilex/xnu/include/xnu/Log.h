// The kernel log as tests and the host see it: every IOLog call is one message.
#pragma once

#include <string>
#include <vector>

namespace xnu {

std::vector<std::string> logMessages();
// True when a message contains text.
bool logContains(const std::string& text);
// Number of messages that contain text.
size_t logCount(const std::string& text);
void clearLog();
// Also appends every message to that file (null: stop). Setting ZANVO_XNU_LOG_STDERR in the
// environment copies messages to standard error.
void setLogFile(const char* path);

}  // namespace xnu
