// Tagged memory over malloc, with a record of every block so that tests see leaks and frees of
// the wrong size.
#include <libkern/OSMalloc.h>
#include <xnu/Resources.h>
#include <IOKit/IOLib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

struct xnu_osmalloc_tag {
    char name[64];
    long outstanding;
    bool freed;
};

namespace {
struct Block {
    UInt32 size;
    OSMallocTag tag;
};
std::mutex g_memMutex;
std::map<void*, Block>& blocks() {
    static std::map<void*, Block> all;
    return all;
}
long g_total = 0;
std::atomic<long> g_faults{0};
std::atomic<int> g_failNext{0};

void dropTagIfDone(OSMallocTag tag) {
    if (tag->freed && tag->outstanding == 0)
        delete tag;
}
}  // namespace

namespace xnu {
long osmallocOutstanding(OSMallocTag tag) {
    std::lock_guard<std::mutex> lock(g_memMutex);
    return tag ? tag->outstanding : g_total;
}
long osmallocFaults() {
    return g_faults.load();
}
void osmallocFailNext(int n) {
    g_failNext = n;
}
}  // namespace xnu

extern "C" {

OSMallocTag OSMalloc_Tagalloc(const char* name, UInt32) {
    auto* tag = new xnu_osmalloc_tag{};
    if (name)
        std::strncpy(tag->name, name, sizeof(tag->name) - 1);
    return tag;
}

// A tag stays until its last block is freed, as in the kernel.
void OSMalloc_Tagfree(OSMallocTag tag) {
    if (!tag)
        return;
    std::lock_guard<std::mutex> lock(g_memMutex);
    tag->freed = true;
    dropTagIfDone(tag);
}

void* OSMalloc(UInt32 size, OSMallocTag tag) {
    if (!tag || size == 0)
        return nullptr;
    int n = g_failNext.load();
    while (n > 0)
        if (g_failNext.compare_exchange_weak(n, n - 1))
            return nullptr;
    void* p = std::malloc(size);
    if (!p)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_memMutex);
    blocks()[p] = Block{size, tag};
    tag->outstanding += size;
    g_total += size;
    return p;
}

void* OSMalloc_noblock(UInt32 size, OSMallocTag tag) {
    return OSMalloc(size, tag);
}

void OSFree(void* addr, UInt32 size, OSMallocTag tag) {
    if (!addr)
        return;
    std::lock_guard<std::mutex> lock(g_memMutex);
    auto it = blocks().find(addr);
    if (it == blocks().end() || it->second.size != size || it->second.tag != tag) {
        ++g_faults;
        IOLog("xnu: OSFree of %p with size %u does not match its allocation\n", addr, size);
        return;
    }
    OSMallocTag owner = it->second.tag;
    owner->outstanding -= size;
    g_total -= size;
    blocks().erase(it);
    std::free(addr);
    dropTagIfDone(owner);
}

}  // extern "C"
