// What the layer hands out, for tests that look for leaks, and ways to make it refuse.
#pragma once

#include <libkern/OSMalloc.h>
#include <stddef.h>

namespace xnu {

// Bytes allocated with OSMalloc and not yet freed: of one tag, or of all tags for null.
long osmallocOutstanding(OSMallocTag tag = nullptr);
// OSFree calls with an unknown address or a size or tag other than the allocation's.
long osmallocFaults();
// Makes the next n OSMalloc calls fail (0 restores).
void osmallocFailNext(int n);

enum class LockObject { Group, Mutex, RWLock };
// Lock groups and locks alive now.
long liveLockGroups();
long liveLocks();
// Makes the next n allocations of that kind fail (0 restores).
void lockFailNext(LockObject kind, int n);

// Kernel sockets created and not yet closed.
long openKernelSockets();
// Every sock_send sends at most maxBytes, as a short send (0 restores).
void limitKernelSocketSends(size_t maxBytes);

}  // namespace xnu
