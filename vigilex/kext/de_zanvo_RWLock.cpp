#include "de_zanvo_RWLock.h"

#include <IOKit/IOLib.h>

de_zanvo_lock_group_handle* de_zanvo_RWLock::init(const char* name) {
    de_zanvo_lock_group_handle* handle = de_zanvo_lock_group_alloc(name);
    if (handle && handle->group)
        IOLog("Init de_zanvo_RWLock group for %s SUCCEEDED.\n", handle->name);
    return handle;
}

bool de_zanvo_RWLock::free(de_zanvo_lock_group_handle* handle) {
    if (!handle)
        return false;
    IOLog("de_zanvo_RWLock group for %s FREED\n", handle->name);
    de_zanvo_lock_group_release(handle);
    return true;
}

de_zanvo_RWLock::de_zanvo_RWLock(de_zanvo_lock_group_handle* handle)
    : m_handle(handle), m_lock(nullptr), m_usable(false) {
    if (!handle || !handle->group) {
        IOLog("de_zanvo_RWLock: no lock group, lock not usable\n");
        return;
    }
    m_lock = lck_rw_alloc_init(handle->group, LCK_ATTR_NULL);
    if (!m_lock) {
        IOLog("de_zanvo_RWLock: could not create the lock in group %s\n", handle->name);
        return;
    }
    m_usable = true;
}

de_zanvo_RWLock::~de_zanvo_RWLock() {
    if (m_lock)
        lck_rw_free(m_lock, m_handle->group);
}

bool de_zanvo_RWLock::readLock() {
    if (!m_usable)
        return false;
    lck_rw_lock_shared(m_lock);
    return true;
}

bool de_zanvo_RWLock::readUnlock() {
    if (!m_usable)
        return false;
    lck_rw_unlock_shared(m_lock);
    return true;
}

bool de_zanvo_RWLock::writeLock() {
    if (!m_usable)
        return false;
    lck_rw_lock_exclusive(m_lock);
    return true;
}

bool de_zanvo_RWLock::writeUnlock() {
    if (!m_usable)
        return false;
    lck_rw_unlock_exclusive(m_lock);
    return true;
}
