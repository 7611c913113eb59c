// The record both lock wrappers hand out from their static init: one named kernel lock group.
#pragma once

#include <kern/locks.h>

enum { kLockGroupNameSize = 100 };

struct de_zanvo_lock_group_handle {
    lck_grp_t* group;  // null when the kernel refused the group
    lck_grp_attr_t* group_attr;
    char name[kLockGroupNameSize];
};

// Allocates the record and creates the group; the record is returned also without a group.
de_zanvo_lock_group_handle* de_zanvo_lock_group_alloc(const char* name);
// Frees the group, its attributes and the record.
void de_zanvo_lock_group_release(de_zanvo_lock_group_handle* handle);
