// Atomic counters. Each operation returns the value before the change.
#pragma once

#include <libkern/OSTypes.h>

inline SInt32 OSAddAtomic(SInt32 amount, volatile SInt32* address) {
    return __atomic_fetch_add(address, amount, __ATOMIC_SEQ_CST);
}
inline SInt32 OSIncrementAtomic(volatile SInt32* address) {
    return OSAddAtomic(1, address);
}
inline SInt32 OSDecrementAtomic(volatile SInt32* address) {
    // Since the old value comes back, a drop from 1 to 0 returns 1; test for 1 to detect the last
    // holder.
    return OSAddAtomic(-1, address);
}
inline bool OSCompareAndSwap(UInt32 oldValue, UInt32 newValue, volatile UInt32* address) {
    // A failed exchange writes the current value only into the local oldValue, so the caller gets
    // just false and must reread *address before retrying. The strong form never fails spuriously.
    return __atomic_compare_exchange_n(address, &oldValue, newValue, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}
inline bool OSCompareAndSwapPtr(void* oldValue, void* newValue, void* volatile* address) {
    return __atomic_compare_exchange_n(address, &oldValue, newValue, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}
inline UInt32 OSBitOrAtomic(UInt32 mask, volatile UInt32* address) {
    return __atomic_fetch_or(address, mask, __ATOMIC_SEQ_CST);
}
inline UInt32 OSBitAndAtomic(UInt32 mask, volatile UInt32* address) {
    // The mask names the bits to keep: with 7 stored, mask ~4 leaves 3 and returns 7.
    return __atomic_fetch_and(address, mask, __ATOMIC_SEQ_CST);
}
// Full barrier, for values published with plain stores.
inline void OSMemoryBarrier(void) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
