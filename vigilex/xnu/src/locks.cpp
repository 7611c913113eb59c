// Lock groups and locks over pthreads.
#include <kern/locks.h>
#include <xnu/Resources.h>
#include <IOKit/IOLib.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

struct xnu_lck_grp_attr {
    bool stat;
};
struct xnu_lck_grp {
    char name[64];
    std::atomic<long> locks;
};
struct xnu_lck_attr {
    bool debug;
};
struct xnu_lck_mtx {
    pthread_mutex_t m;
};
struct xnu_lck_rw {
    pthread_rwlock_t rw;
    // Whether the current hold is exclusive, for lck_rw_done.
    std::atomic<bool> exclusive;
};

namespace {
std::atomic<long> g_groups{0};
std::atomic<long> g_locks{0};
std::atomic<int> g_failGroup{0}, g_failMutex{0}, g_failRW{0};

bool takeFailure(std::atomic<int>& counter) {
    int n = counter.load();
    while (n > 0)
        if (counter.compare_exchange_weak(n, n - 1))
            return true;
    return false;
}

void checkGroupFree(lck_grp_t* grp) {
    if (grp->locks.load() != 0) {
        IOLog("xnu: lock group %s freed with %ld locks\n", grp->name, grp->locks.load());
        std::abort();
    }
}
}  // namespace

namespace xnu {
long liveLockGroups() {
    return g_groups.load();
}
long liveLocks() {
    return g_locks.load();
}
void lockFailNext(LockObject kind, int n) {
    switch (kind) {
        case LockObject::Group:
            g_failGroup = n;
            break;
        case LockObject::Mutex:
            g_failMutex = n;
            break;
        case LockObject::RWLock:
            g_failRW = n;
            break;
    }
}
}  // namespace xnu

extern "C" {

lck_grp_attr_t* lck_grp_attr_alloc_init(void) {
    return new xnu_lck_grp_attr{false};
}
void lck_grp_attr_setstat(lck_grp_attr_t* attr) {
    if (attr)
        attr->stat = true;
}
void lck_grp_attr_free(lck_grp_attr_t* attr) {
    delete attr;
}

lck_grp_t* lck_grp_alloc_init(const char* grp_name, lck_grp_attr_t*) {
    if (takeFailure(g_failGroup))
        return nullptr;
    auto* g = new xnu_lck_grp;
    std::memset(g->name, 0, sizeof(g->name));
    if (grp_name)
        std::strncpy(g->name, grp_name, sizeof(g->name) - 1);
    g->locks = 0;
    ++g_groups;
    return g;
}
void lck_grp_free(lck_grp_t* grp) {
    if (!grp)
        return;
    checkGroupFree(grp);
    --g_groups;
    delete grp;
}

lck_attr_t* lck_attr_alloc_init(void) {
    return new xnu_lck_attr{false};
}
void lck_attr_setdebug(lck_attr_t* attr) {
    if (attr)
        attr->debug = true;
}
void lck_attr_free(lck_attr_t* attr) {
    delete attr;
}

lck_mtx_t* lck_mtx_alloc_init(lck_grp_t* grp, lck_attr_t* attr) {
    if (!grp || takeFailure(g_failMutex))
        return nullptr;
    auto* m = new xnu_lck_mtx;
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    // A debugging lock reports a wrong unlock instead of corrupting the mutex.
    pthread_mutexattr_settype(
        &ma, attr && attr->debug ? PTHREAD_MUTEX_ERRORCHECK : PTHREAD_MUTEX_DEFAULT);
    pthread_mutex_init(&m->m, &ma);
    pthread_mutexattr_destroy(&ma);
    ++grp->locks;
    ++g_locks;
    return m;
}
void lck_mtx_free(lck_mtx_t* lck, lck_grp_t* grp) {
    if (!lck)
        return;
    pthread_mutex_destroy(&lck->m);
    delete lck;
    if (grp)
        --grp->locks;
    --g_locks;
}
void lck_mtx_lock(lck_mtx_t* lck) {
    pthread_mutex_lock(&lck->m);
}
boolean_t lck_mtx_try_lock(lck_mtx_t* lck) {
    return pthread_mutex_trylock(&lck->m) == 0;
}
void lck_mtx_unlock(lck_mtx_t* lck) {
    if (pthread_mutex_unlock(&lck->m) != 0) {
        IOLog("xnu: mutex unlocked by a thread that does not hold it\n");
        std::abort();
    }
}

lck_rw_t* lck_rw_alloc_init(lck_grp_t* grp, lck_attr_t*) {
    if (!grp || takeFailure(g_failRW))
        return nullptr;
    auto* rw = new xnu_lck_rw;
    pthread_rwlock_init(&rw->rw, nullptr);
    rw->exclusive = false;
    ++grp->locks;
    ++g_locks;
    return rw;
}
void lck_rw_free(lck_rw_t* lck, lck_grp_t* grp) {
    if (!lck)
        return;
    pthread_rwlock_destroy(&lck->rw);
    delete lck;
    if (grp)
        --grp->locks;
    --g_locks;
}
void lck_rw_lock_shared(lck_rw_t* lck) {
    pthread_rwlock_rdlock(&lck->rw);
}
void lck_rw_unlock_shared(lck_rw_t* lck) {
    pthread_rwlock_unlock(&lck->rw);
}
void lck_rw_lock_exclusive(lck_rw_t* lck) {
    pthread_rwlock_wrlock(&lck->rw);
    lck->exclusive = true;
}
void lck_rw_unlock_exclusive(lck_rw_t* lck) {
    lck->exclusive = false;
    pthread_rwlock_unlock(&lck->rw);
}
int lck_rw_done(lck_rw_t* lck) {
    bool exclusive = lck->exclusive.exchange(false);
    pthread_rwlock_unlock(&lck->rw);
    return exclusive ? LCK_RW_TYPE_EXCLUSIVE : LCK_RW_TYPE_SHARED;
}

}  // extern "C"
