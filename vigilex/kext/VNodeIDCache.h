// The clean-file cache: a fixed ring of vnode ids that were scanned clean. Lookups share the
// read lock; store and invalidate take the write lock.
#pragma once

#include <libkern/OSTypes.h>

#include "de_zanvo_RWLock.h"

enum { kVNodeIDCacheSize = 4000 };

class VNodeIDCache {
public:
    // The lock group of every cache; made and freed while the extension starts and stops.
    static bool init();
    static bool free();

    VNodeIDCache();
    virtual ~VNodeIDCache();

    // Marks vid clean; the slot it took, or -1 when the cache has no usable lock.
    SInt32 store(UInt32 vid);
    bool isClean(UInt32 vid);
    // Clears the clean mark of vid; its slot, or -1 when vid is not held.
    SInt32 invalidate(UInt32 vid);
    // Clears every clean mark.
    void invalidateAll();
    // Clears the mark of one slot; index, or -1 for an index outside the ring.
    SInt32 invalidate(SInt32 index);
    // The first slot holding vid, or -1; takes no lock.
    SInt32 findHash(UInt32 vid);

private:
    struct Entry {
        UInt32 vid;
        UInt8 clean;
    };

    SInt32 find(UInt32 vid) const;

    static de_zanvo_lock_group_handle* _mtxInitHandle;

    de_zanvo_RWLock m_lock;
    Entry m_entries[kVNodeIDCacheSize];
    SInt32 m_count;
    SInt32 m_next;
};
