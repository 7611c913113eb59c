// A bounded doubly linked list of caller-owned data pointers with a cursor. Searches go outward
// from the cursor, alternating older and newer neighbours. It has no lock of its own.
#pragma once

#include <libkern/OSTypes.h>

enum { kListDefaultBound = 127 };

// 0 when the element matches the needle.
typedef int (*de_zanvo_match_fn)(const void* element, const void* needle);

struct de_zanvo_list_node {
    void* data;
    de_zanvo_list_node* newer;
    de_zanvo_list_node* older;
};

class de_zanvo_llist {
public:
    de_zanvo_llist();
    ~de_zanvo_llist();

    int init(SInt16 bound);
    int count() const { return m_count; }
    // 0, ENOBUFS when the list holds its bound (nothing inserted), ENOMEM without memory.
    int new_elem(void* data);
    void* find_elem(const void* needle, de_zanvo_match_fn fn);
    de_zanvo_list_node* find(const void* needle, de_zanvo_match_fn fn);
    void* remove_elem(const void* needle, de_zanvo_match_fn fn);
    void* remove_elem();
    void* remove_elem(de_zanvo_list_node* node);
    void* current();
    void* next();
    void* prev();

private:
    de_zanvo_llist(const de_zanvo_llist&) = delete;
    de_zanvo_llist& operator=(const de_zanvo_llist&) = delete;

    SInt16 m_bound;
    SInt16 m_count;
    de_zanvo_list_node* m_cursor;
};
