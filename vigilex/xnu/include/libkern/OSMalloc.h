// Tagged kernel memory: every allocation is charged to a named tag and freed with its size.
#pragma once

#include <libkern/OSTypes.h>

typedef struct xnu_osmalloc_tag* OSMallocTag;

#define OSMT_DEFAULT 0x00
#define OSMT_PAGEABLE 0x01

extern "C" {
OSMallocTag OSMalloc_Tagalloc(const char* name, UInt32 flags);
void OSMalloc_Tagfree(OSMallocTag tag);
// Null when the memory is not available.
void* OSMalloc(UInt32 size, OSMallocTag tag);
void* OSMalloc_noblock(UInt32 size, OSMallocTag tag);
// size must be the size given to OSMalloc.
void OSFree(void* addr, UInt32 size, OSMallocTag tag);
}
