/*
 * Keeps vnode ids in a ring: an unknown id overwrites the slot at m_next, a known one is refreshed
 * where it is. Invalidation drops the clean mark but leaves the id in its slot, where a later
 * store finds it again. The static init has to run before a cache is constructed, since the
 * constructor builds its lock from the shared group handle.
 */
#include "VNodeIDCache.h"

#include <string.h>

de_zanvo_lock_group_handle* VNodeIDCache::_mtxInitHandle = nullptr;

bool VNodeIDCache::init() {
    _mtxInitHandle = de_zanvo_RWLock::init("listener_vnode_list_lock");
    return _mtxInitHandle != nullptr;
}

bool VNodeIDCache::free() {
    bool freed = de_zanvo_RWLock::free(_mtxInitHandle);
    _mtxInitHandle = nullptr;
    return freed;
}

VNodeIDCache::VNodeIDCache() : m_lock(_mtxInitHandle), m_count(0), m_next(0) {
    memset(m_entries, 0, sizeof(m_entries));
}

VNodeIDCache::~VNodeIDCache() {}

SInt32 VNodeIDCache::find(UInt32 vid) const {
    for (SInt32 i = 0; i < m_count; ++i)
        if (m_entries[i].vid == vid)
            return i;
    return -1;
}

// Without its lock the cache stays empty rather than race: every file is simply scanned.
SInt32 VNodeIDCache::store(UInt32 vid) {
    if (!m_lock.writeLock())
        return -1;
    SInt32 slot = find(vid);
    if (slot < 0) {
        // Whatever this slot held is forgotten. The ring wraps: after slot 3999, m_next is (3999 +
        // 1) % 4000 = 0.
        slot = m_next;
        m_next = (m_next + 1) % kVNodeIDCacheSize;
    } else if (slot == m_next) {
        // The refreshed slot must not be the next one replaced.
        m_next = (m_next + 1) % kVNodeIDCacheSize;
    }
    if (m_count < kVNodeIDCacheSize)
        ++m_count;
    m_entries[slot].vid = vid;
    m_entries[slot].clean = 1;
    m_lock.writeUnlock();
    return slot;
}

bool VNodeIDCache::isClean(UInt32 vid) {
    if (!m_lock.readLock())
        return false;
    SInt32 slot = find(vid);
    // A held id may have lost its mark, so being found is not enough; the test of slot also keeps
    // -1 from being used as an index.
    bool clean = slot >= 0 && m_entries[slot].clean;
    m_lock.readUnlock();
    return clean;
}

SInt32 VNodeIDCache::invalidate(UInt32 vid) {
    if (!m_lock.writeLock())
        return -1;
    SInt32 slot = find(vid);
    if (slot >= 0)
        m_entries[slot].clean = 0;
    m_lock.writeUnlock();
    return slot;
}

void VNodeIDCache::invalidateAll() {
    if (!m_lock.writeLock())
        return;
    for (SInt32 i = 0; i < m_count; ++i)
        m_entries[i].clean = 0;
    m_lock.writeUnlock();
}

SInt32 VNodeIDCache::invalidate(SInt32 index) {
    // Every negative index is refused, not only -1: it would write before the ring.
    if (index < 0 || index >= kVNodeIDCacheSize)
        return -1;
    if (!m_lock.writeLock())
        return -1;
    m_entries[index].clean = 0;
    m_lock.writeUnlock();
    return index;
}

SInt32 VNodeIDCache::findHash(UInt32 vid) {
    // Without the lock, a concurrent store can give the slot to another id before the caller uses
    // it.
    return find(vid);
}
