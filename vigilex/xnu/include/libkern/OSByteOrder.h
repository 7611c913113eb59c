// Byte-order conversions of the kernel's C runtime.
#pragma once

#include <stdint.h>

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
static inline uint32_t OSSwapHostToBigInt32(uint32_t v) {
    return __builtin_bswap32(v);
}
#else
static inline uint32_t OSSwapHostToBigInt32(uint32_t v) {
    return v;
}
#endif
static inline uint32_t OSSwapBigToHostInt32(uint32_t v) {
    // Reversing bytes twice restores them, so one function serves both directions: 0x11223344
    // becomes 0x44332211, then 0x11223344 again.
    return OSSwapHostToBigInt32(v);
}
