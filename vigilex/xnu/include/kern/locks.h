// Lock groups with their attributes, mutexes and read-write locks (over pthreads here).
#pragma once

#include <sys/kernel_types.h>

typedef struct xnu_lck_grp_attr lck_grp_attr_t;
typedef struct xnu_lck_grp lck_grp_t;
typedef struct xnu_lck_attr lck_attr_t;
typedef struct xnu_lck_mtx lck_mtx_t;
typedef struct xnu_lck_rw lck_rw_t;

#define LCK_GRP_ATTR_NULL ((lck_grp_attr_t*)0)
#define LCK_ATTR_NULL ((lck_attr_t*)0)
#define LCK_GRP_NULL ((lck_grp_t*)0)

// Lock kinds for lck_rw_done's answer.
#define LCK_RW_TYPE_SHARED 0x01
#define LCK_RW_TYPE_EXCLUSIVE 0x02

extern "C" {
lck_grp_attr_t* lck_grp_attr_alloc_init(void);
void lck_grp_attr_setstat(lck_grp_attr_t* attr);
void lck_grp_attr_free(lck_grp_attr_t* attr);

// The group keeps its own copy of the name. Freeing a group that still holds locks is a fault.
lck_grp_t* lck_grp_alloc_init(const char* grp_name, lck_grp_attr_t* attr);
void lck_grp_free(lck_grp_t* grp);

lck_attr_t* lck_attr_alloc_init(void);
void lck_attr_setdebug(lck_attr_t* attr);
void lck_attr_free(lck_attr_t* attr);

lck_mtx_t* lck_mtx_alloc_init(lck_grp_t* grp, lck_attr_t* attr);
void lck_mtx_free(lck_mtx_t* lck, lck_grp_t* grp);
void lck_mtx_lock(lck_mtx_t* lck);
boolean_t lck_mtx_try_lock(lck_mtx_t* lck);
void lck_mtx_unlock(lck_mtx_t* lck);

lck_rw_t* lck_rw_alloc_init(lck_grp_t* grp, lck_attr_t* attr);
void lck_rw_free(lck_rw_t* lck, lck_grp_t* grp);
void lck_rw_lock_shared(lck_rw_t* lck);
void lck_rw_unlock_shared(lck_rw_t* lck);
void lck_rw_lock_exclusive(lck_rw_t* lck);
void lck_rw_unlock_exclusive(lck_rw_t* lck);
// Releases a shared or exclusive hold; tells which one it was.
int lck_rw_done(lck_rw_t* lck);
}
