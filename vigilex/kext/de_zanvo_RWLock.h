// A kernel read-write lock in a named lock group. An unusable wrapper (no group, or the kernel
// refused the lock) does nothing and answers false.
#pragma once

#include "de_zanvo_LockGroup.h"

class de_zanvo_RWLock {
public:
    static de_zanvo_lock_group_handle* init(const char* name);
    static bool free(de_zanvo_lock_group_handle* handle);

    explicit de_zanvo_RWLock(de_zanvo_lock_group_handle* handle);
    virtual ~de_zanvo_RWLock();

    bool readLock();
    bool readUnlock();
    bool writeLock();
    bool writeUnlock();
    bool usable() const { return m_usable; }

private:
    de_zanvo_RWLock(const de_zanvo_RWLock&) = delete;
    de_zanvo_RWLock& operator=(const de_zanvo_RWLock&) = delete;

    de_zanvo_lock_group_handle* m_handle;
    lck_rw_t* m_lock;
    bool m_usable;
};
