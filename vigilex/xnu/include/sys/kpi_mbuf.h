// Packet buffers: the small part of the kernel's mbuf interface the extension uses.
// In this layer an mbuf is one contiguous heap block that holds the whole packet.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifndef ZANVO_XNU_ERRNO_T
#define ZANVO_XNU_ERRNO_T
typedef int errno_t;
#endif

typedef struct xnu_mbuf* mbuf_t;

typedef enum {
    MBUF_WAITOK = 0,
    MBUF_DONTWAIT = 1,
} mbuf_how_t;

extern "C" {
// Allocates a packet of packetlen bytes (zero-filled); maxchunks may be null.
errno_t mbuf_allocpacket(mbuf_how_t how, size_t packetlen, unsigned int* maxchunks, mbuf_t* mbuf);
// Copies len bytes into the packet at offset; the packet grows up to its capacity only.
errno_t mbuf_copyback(mbuf_t mbuf, size_t offset, size_t len, const void* data, mbuf_how_t how);
// Copies len bytes out of the packet, from offset.
errno_t mbuf_copydata(mbuf_t mbuf, size_t offset, size_t len, void* out_data);
void* mbuf_data(mbuf_t mbuf);
size_t mbuf_len(mbuf_t mbuf);
size_t mbuf_pkthdr_len(mbuf_t mbuf);
// Frees the whole packet.
void mbuf_freem(mbuf_t mbuf);
}

namespace xnu {
// Packets allocated and not yet freed, for tests that look for leaks.
long mbufLiveCount();
// Makes the next n allocations fail with ENOMEM (0 restores normal behaviour).
void mbufFailNextAllocations(int n);
}  // namespace xnu
