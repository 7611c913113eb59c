#include "de_zanvo_llist.h"

#include <sys/errno.h>

de_zanvo_llist::de_zanvo_llist() : m_bound(kListDefaultBound), m_count(0), m_cursor(nullptr) {}

// The data belongs to the caller; only the nodes are ours.
de_zanvo_llist::~de_zanvo_llist() {
    while (m_cursor)
        remove_elem();
}

int de_zanvo_llist::init(SInt16 bound) {
    m_bound = bound;
    return 0;
}

int de_zanvo_llist::new_elem(void* data) {
    if (m_count >= m_bound)
        return ENOBUFS;
    de_zanvo_list_node* node = new de_zanvo_list_node;
    if (!node)
        return ENOMEM;
    node->data = data;
    node->older = m_cursor;
    node->newer = m_cursor ? m_cursor->newer : nullptr;
    if (node->newer)
        node->newer->older = node;
    if (m_cursor)
        m_cursor->newer = node;
    m_cursor = node;
    ++m_count;
    return 0;
}

de_zanvo_list_node* de_zanvo_llist::find(const void* needle, de_zanvo_match_fn fn) {
    if (!fn || !m_cursor)
        return nullptr;
    if (fn(m_cursor->data, needle) == 0)
        return m_cursor;
    de_zanvo_list_node* older = m_cursor->older;
    de_zanvo_list_node* newer = m_cursor->newer;
    while (older || newer) {
        if (older) {
            if (fn(older->data, needle) == 0)
                return older;
            older = older->older;
        }
        if (newer) {
            if (fn(newer->data, needle) == 0)
                return newer;
            newer = newer->newer;
        }
    }
    return nullptr;
}

void* de_zanvo_llist::find_elem(const void* needle, de_zanvo_match_fn fn) {
    de_zanvo_list_node* node = find(needle, fn);
    return node ? node->data : nullptr;
}

void* de_zanvo_llist::remove_elem(const void* needle, de_zanvo_match_fn fn) {
    de_zanvo_list_node* node = find(needle, fn);
    return node ? remove_elem(node) : nullptr;
}

void* de_zanvo_llist::remove_elem() {
    return m_cursor ? remove_elem(m_cursor) : nullptr;
}

void* de_zanvo_llist::remove_elem(de_zanvo_list_node* node) {
    if (!node)
        return nullptr;
    if (node == m_cursor)
        m_cursor = node->older ? node->older : node->newer;
    if (node->older)
        node->older->newer = node->newer;
    if (node->newer)
        node->newer->older = node->older;
    void* data = node->data;
    delete node;
    --m_count;
    return data;
}

void* de_zanvo_llist::current() {
    return m_cursor ? m_cursor->data : nullptr;
}

void* de_zanvo_llist::next() {
    if (!m_cursor || !m_cursor->newer)
        return nullptr;
    m_cursor = m_cursor->newer;
    return m_cursor->data;
}

void* de_zanvo_llist::prev() {
    if (!m_cursor || !m_cursor->older)
        return nullptr;
    m_cursor = m_cursor->older;
    return m_cursor->data;
}
