// Driver memory that can be shown to a consumer: vmalloc allocations that
// live in memory files mapped into this process, with page frame numbers,
// so that remap_pfn_range can map the very same pages a second (and third)
// time at a user address, as the kernel maps vmalloc pages into a process.
// Backend-agnostic: every backend whose devices are in-process objects
// keeps its vmalloc memory here.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "driver/kernel/types.h"

namespace kshared {

// Page-aligned, zero-filled whole pages in a memory file of their own; null
// when the host has no room.
void *alloc(size_t size);
// Releases an allocation of alloc; false for an address it did not give out
// (the memory stays mapped wherever a user mapping still shows it).
bool release(const void *addr);
// Allocations still live.
long allocations();

// The memory file and offset behind `npages` page frames from `pfn`, all of
// one allocation; false when they are not.
bool pfn_file(u64 pfn, u64 npages, int *fd, off_t *offset);

// The frame number of the page of an allocation that holds `addr`, 0 when
// `addr` lies in none.
unsigned long addr_to_pfn(const void *addr);

// Maps `size` bytes of frames from `pfn` at `addr` of this process (which
// must be a reserved range), readable and, when `writable`, writable: 0,
// -EFAULT when the frames are not all of one allocation, -ENOMEM when the
// host refuses the mapping.
int map_pfns(unsigned long addr, unsigned long pfn, unsigned long size, bool readable, bool writable);

}  // namespace kshared
