// Sleeping on an address: each address has a wake-up generation; a sleeper waits until the
// generation moves on or its time runs out.
#include <sys/systm.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace {
struct Channel {
    unsigned long generation = 0;
    int sleepers = 0;
};
std::mutex g_sleepMutex;
std::condition_variable g_sleepCv;
std::unordered_map<void*, Channel>& channels() {
    static std::unordered_map<void*, Channel> all;
    return all;
}
}  // namespace

extern "C" {

int msleep(void* chan, lck_mtx_t* mtx, int pri, const char*, struct timespec* ts) {
    std::unique_lock<std::mutex> lock(g_sleepMutex);
    // Taken before mtx is released, so a wake-up sent under mtx cannot be missed.
    Channel& ch = channels()[chan];
    unsigned long generation = ch.generation;
    ++ch.sleepers;
    if (mtx)
        lck_mtx_unlock(mtx);
    auto woken = [&] { return channels()[chan].generation != generation; };
    bool ok = true;
    if (ts) {
        auto span = std::chrono::seconds(ts->tv_sec) + std::chrono::nanoseconds(ts->tv_nsec);
        ok = g_sleepCv.wait_for(lock, span, woken);
    } else {
        g_sleepCv.wait(lock, woken);
    }
    if (--channels()[chan].sleepers == 0)
        channels().erase(chan);
    lock.unlock();
    if (mtx && !(pri & PDROP))
        lck_mtx_lock(mtx);
    return ok ? 0 : EWOULDBLOCK;
}

void wakeup(void* chan) {
    std::lock_guard<std::mutex> lock(g_sleepMutex);
    auto it = channels().find(chan);
    if (it == channels().end())
        return;
    ++it->second.generation;
    g_sleepCv.notify_all();
}

void wakeup_one(void* chan) {
    wakeup(chan);
}

}  // extern "C"
