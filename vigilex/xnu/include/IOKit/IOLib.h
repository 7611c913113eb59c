// Kernel log and small kernel helpers of IOKit.
#pragma once

#include <IOKit/IOReturn.h>
#include <libkern/OSTypes.h>
#include <stddef.h>

extern "C" {
// Writes one message to the kernel log (printf format).
void IOLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void IOSleep(unsigned milliseconds);
void* IOMalloc(size_t size);
void IOFree(void* address, size_t size);
}
