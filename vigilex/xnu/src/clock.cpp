// The uptime clock over the host's monotonic clock.
#include <kern/clock.h>

#include <time.h>

extern "C" {

void clock_get_uptime(uint64_t* result) {
    if (!result)
        return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    *result =
        static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

void absolutetime_to_nanoseconds(uint64_t abstime, uint64_t* result) {
    if (result)
        *result = abstime;
}

}  // extern "C"
