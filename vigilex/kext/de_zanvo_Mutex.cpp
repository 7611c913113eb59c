#include "de_zanvo_Mutex.h"

#include <IOKit/IOLib.h>

de_zanvo_lock_group_handle* de_zanvo_Mutex::init(const char* name) {
    de_zanvo_lock_group_handle* handle = de_zanvo_lock_group_alloc(name);
    if (handle && handle->group)
        IOLog("Init mutex group for %s SUCCEEDED.\n", handle->name);
    return handle;
}

bool de_zanvo_Mutex::free(de_zanvo_lock_group_handle* handle) {
    if (!handle)
        return false;
    IOLog("mutex group for %s FREED\n", handle->name);
    de_zanvo_lock_group_release(handle);
    return true;
}

de_zanvo_Mutex::de_zanvo_Mutex(de_zanvo_lock_group_handle* handle)
    : m_handle(handle), m_attr(nullptr), m_mutex(nullptr), m_usable(false) {
    if (!handle || !handle->group) {
        IOLog("de_zanvo_Mutex: no lock group, mutex not usable\n");
        return;
    }
    m_attr = lck_attr_alloc_init();
    if (m_attr)
        lck_attr_setdebug(m_attr);
    m_mutex = lck_mtx_alloc_init(handle->group, m_attr);
    if (!m_mutex) {
        IOLog("de_zanvo_Mutex: could not create the mutex in group %s\n", handle->name);
        return;
    }
    m_usable = true;
}

de_zanvo_Mutex::~de_zanvo_Mutex() {
    if (m_mutex)
        lck_mtx_free(m_mutex, m_handle->group);
    if (m_attr)
        lck_attr_free(m_attr);
}

bool de_zanvo_Mutex::lock() {
    if (!m_usable)
        return false;
    lck_mtx_lock(m_mutex);
    return true;
}

bool de_zanvo_Mutex::unlock() {
    if (!m_usable)
        return false;
    lck_mtx_unlock(m_mutex);
    return true;
}
