#include <sys/kpi_mbuf.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

struct xnu_mbuf {
    size_t capacity;
    size_t length;
    unsigned char* bytes;
};

namespace {
std::atomic<long> g_live{0};
std::atomic<int> g_failNext{0};

bool takeFailure() {
    int n = g_failNext.load();
    while (n > 0) {
        if (g_failNext.compare_exchange_weak(n, n - 1))
            return true;
    }
    return false;
}
}  // namespace

extern "C" errno_t mbuf_allocpacket(mbuf_how_t, size_t packetlen, unsigned int* maxchunks,
                                    mbuf_t* mbuf) {
    if (!mbuf || packetlen == 0)
        return EINVAL;
    *mbuf = nullptr;
    if (takeFailure())
        return ENOMEM;
    auto* m = static_cast<xnu_mbuf*>(std::calloc(1, sizeof(xnu_mbuf)));
    if (!m)
        return ENOMEM;
    m->bytes = static_cast<unsigned char*>(std::calloc(1, packetlen));
    if (!m->bytes) {
        std::free(m);
        return ENOMEM;
    }
    m->capacity = packetlen;
    m->length = packetlen;
    if (maxchunks)
        *maxchunks = 1;
    *mbuf = m;
    ++g_live;
    return 0;
}

extern "C" errno_t mbuf_copyback(mbuf_t m, size_t offset, size_t len, const void* data,
                                 mbuf_how_t) {
    if (!m || (!data && len))
        return EINVAL;
    if (offset > m->capacity || len > m->capacity - offset)
        return ENOBUFS;
    std::memcpy(m->bytes + offset, data, len);
    return 0;
}

extern "C" errno_t mbuf_copydata(mbuf_t m, size_t offset, size_t len, void* out) {
    if (!m || (!out && len))
        return EINVAL;
    if (offset > m->length || len > m->length - offset)
        return EINVAL;
    std::memcpy(out, m->bytes + offset, len);
    return 0;
}

extern "C" void* mbuf_data(mbuf_t m) {
    return m ? m->bytes : nullptr;
}
extern "C" size_t mbuf_len(mbuf_t m) {
    return m ? m->length : 0;
}
extern "C" size_t mbuf_pkthdr_len(mbuf_t m) {
    return m ? m->length : 0;
}

extern "C" void mbuf_freem(mbuf_t m) {
    if (!m)
        return;
    std::free(m->bytes);
    std::free(m);
    --g_live;
}

namespace xnu {
long mbufLiveCount() {
    return g_live.load();
}
void mbufFailNextAllocations(int n) {
    g_failNext.store(n);
}
}  // namespace xnu
