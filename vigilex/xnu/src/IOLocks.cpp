// IOLock over a standard mutex; not counted with the lock groups' locks.
#include <IOKit/IOLocks.h>

#include <mutex>
#include <new>

struct xnu_io_lock {
    std::mutex mtx;
};

extern "C" {
IOLock* IOLockAlloc(void) {
    return new (std::nothrow) xnu_io_lock;
}
void IOLockFree(IOLock* lock) {
    delete lock;
}
void IOLockLock(IOLock* lock) {
    lock->mtx.lock();
}
void IOLockUnlock(IOLock* lock) {
    lock->mtx.unlock();
}
}
