// The system's uptime clock.
#pragma once

#include <stdint.h>

extern "C" {
// Absolute time since an arbitrary start, never going back; in this layer one unit is one
// nanosecond.
void clock_get_uptime(uint64_t* result);
void absolutetime_to_nanoseconds(uint64_t abstime, uint64_t* result);
}
