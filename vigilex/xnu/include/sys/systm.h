// Sleeping on an event address and waking its sleepers.
#pragma once

#include <kern/locks.h>
#include <sys/kernel_types.h>
#include <time.h>

#define PCATCH 0x100
#define PDROP 0x400

extern "C" {
// Sleeps until wakeup(chan) or until ts (a relative time) passed; EWOULDBLOCK on the time-out.
// mtx, when given, is released while sleeping and taken again before returning (unless PDROP).
int msleep(void* chan, lck_mtx_t* mtx, int pri, const char* wmesg, struct timespec* ts);
void wakeup(void* chan);
void wakeup_one(void* chan);
}
