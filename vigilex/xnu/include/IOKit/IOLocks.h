// IOKit's plain mutex, for drivers that need no lock group of their own.
#pragma once

extern "C" {
typedef struct xnu_io_lock IOLock;

IOLock* IOLockAlloc(void);
void IOLockFree(IOLock* lock);
void IOLockLock(IOLock* lock);
void IOLockUnlock(IOLock* lock);
}
