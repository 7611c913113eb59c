// A text that one thread replaces while others read it without a lock. Readers take a copy
// and never see a half-written text: the writer makes the sequence number odd while it
// writes, and a reader retries when the number was odd or changed during its copy.
#pragma once

#include <libkern/OSTypes.h>
#include <stddef.h>

enum { kAtomicPathCapacity = 256 };

class de_zanvo_AtomicPath {
public:
    // max_len: the longest text kept (at most kAtomicPathCapacity - 1).
    de_zanvo_AtomicPath(size_t max_len, const char* initial);

    // Keeps at most max_len characters of text; writers may race each other.
    void set(const char* text);
    // Copies the whole current text (cut to out_size - 1) into out.
    void get(char* out, size_t out_size) const;
    bool isEmpty() const;

private:
    enum { kWords = kAtomicPathCapacity / sizeof(UInt64) };

    size_t m_maxLen;
    UInt32 m_sequence;
    UInt64 m_words[kWords];
};
