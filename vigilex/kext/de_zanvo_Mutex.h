// A kernel mutex (with debugging on) in a named lock group; unusable like de_zanvo_RWLock.
#pragma once

#include "de_zanvo_LockGroup.h"

class de_zanvo_Mutex {
public:
    static de_zanvo_lock_group_handle* init(const char* name);
    static bool free(de_zanvo_lock_group_handle* handle);

    explicit de_zanvo_Mutex(de_zanvo_lock_group_handle* handle);
    virtual ~de_zanvo_Mutex();

    bool lock();
    bool unlock();
    bool usable() const { return m_usable; }

private:
    de_zanvo_Mutex(const de_zanvo_Mutex&) = delete;
    de_zanvo_Mutex& operator=(const de_zanvo_Mutex&) = delete;

    de_zanvo_lock_group_handle* m_handle;
    lck_attr_t* m_attr;
    lck_mtx_t* m_mutex;
    bool m_usable;
};
