// The kernel log: kept in memory for tests, copied to a file or standard error on request.
#include <IOKit/IOLib.h>
#include <xnu/Log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <chrono>

namespace {
// Enough for the longest test; older messages are dropped first.
constexpr size_t kLogCapacity = 200000;

std::mutex g_logMutex;
std::deque<std::string>& messages() {
    static std::deque<std::string> all;
    return all;
}
FILE* g_file = nullptr;
bool toStderr() {
    static const bool on = std::getenv("ZANVO_XNU_LOG_STDERR") != nullptr;
    return on;
}
}  // namespace

namespace xnu {
std::vector<std::string> logMessages() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    return {messages().begin(), messages().end()};
}
bool logContains(const std::string& text) {
    return logCount(text) > 0;
}
size_t logCount(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    size_t n = 0;
    for (const auto& m : messages())
        if (m.find(text) != std::string::npos)
            ++n;
    return n;
}
void clearLog() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    messages().clear();
}
void setLogFile(const char* path) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_file)
        std::fclose(g_file);
    g_file = nullptr;
    if (!path)
        return;
    // It names files of every user, their private folders' too: root's alone, also when it
    // was there before.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    if (::fchmod(fd, 0600) != 0 || !(g_file = ::fdopen(fd, "a")))
        ::close(fd);
}
}  // namespace xnu

extern "C" {

void IOLog(const char* format, ...) {
    char small[512];
    va_list ap;
    va_start(ap, format);
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof(small), format, ap);
    va_end(ap);
    std::string text;
    if (n < 0) {
        text = format;
    } else if (static_cast<size_t>(n) < sizeof(small)) {
        text.assign(small, n);
    } else {
        text.resize(n + 1);
        std::vsnprintf(&text[0], n + 1, format, copy);
        text.resize(n);
    }
    va_end(copy);
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (messages().size() >= kLogCapacity)
        messages().pop_front();
    messages().push_back(text);
    if (g_file) {
        std::fputs(text.c_str(), g_file);
        std::fflush(g_file);
    }
    if (toStderr())
        std::fputs(text.c_str(), stderr);
}

void IOSleep(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void* IOMalloc(size_t size) {
    return std::malloc(size);
}

void IOFree(void* address, size_t) {
    std::free(address);
}

}  // extern "C"
