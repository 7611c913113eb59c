#include "de_zanvo_AtomicPath.h"

#include <string.h>

de_zanvo_AtomicPath::de_zanvo_AtomicPath(size_t max_len, const char* initial)
    : m_maxLen(max_len < kAtomicPathCapacity ? max_len : kAtomicPathCapacity - 1), m_sequence(0) {
    memset(m_words, 0, sizeof(m_words));
    set(initial);
}

void de_zanvo_AtomicPath::set(const char* text) {
    UInt64 words[kWords];
    memset(words, 0, sizeof(words));
    if (text) {
        size_t len = strlen(text);
        memcpy(words, text, len < m_maxLen ? len : m_maxLen);
    }
    // Taking the sequence from even to odd also keeps other writers out.
    UInt32 seq = __atomic_load_n(&m_sequence, __ATOMIC_RELAXED);
    for (;;) {
        if (!(seq & 1) && __atomic_compare_exchange_n(&m_sequence, &seq, seq + 1, false,
                                                      __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            break;
        seq = __atomic_load_n(&m_sequence, __ATOMIC_RELAXED);
    }
    // Release stores: no reader sees a new word without seeing the odd number before it.
    for (int i = 0; i < kWords; ++i)
        __atomic_store_n(&m_words[i], words[i], __ATOMIC_RELEASE);
    __atomic_store_n(&m_sequence, seq + 2, __ATOMIC_RELEASE);
}

void de_zanvo_AtomicPath::get(char* out, size_t out_size) const {
    if (!out || out_size == 0)
        return;
    UInt64 words[kWords];
    for (;;) {
        UInt32 before = __atomic_load_n(&m_sequence, __ATOMIC_ACQUIRE);
        if (before & 1)
            continue;
        // Acquire loads: the second look at the number cannot move before them.
        for (int i = 0; i < kWords; ++i)
            words[i] = __atomic_load_n(&m_words[i], __ATOMIC_ACQUIRE);
        if (__atomic_load_n(&m_sequence, __ATOMIC_RELAXED) == before)
            break;
    }
    const char* text = reinterpret_cast<const char*>(words);
    size_t len = strnlen(text, sizeof(words));
    if (len > out_size - 1)
        len = out_size - 1;
    memcpy(out, text, len);
    out[len] = '\0';
}

bool de_zanvo_AtomicPath::isEmpty() const {
    char first[2];
    get(first, sizeof(first));
    return first[0] == '\0';
}
