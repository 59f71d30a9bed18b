// Memory: allocation for the control path, and the memory descriptor's
// counters read by the fillers.
#pragma once

#include <cstddef>

#include "driver/kernel/types.h"

using gfp_t = u32;
constexpr gfp_t GFP_KERNEL = 0xcc0;
constexpr gfp_t GFP_USER = 0x100cc0;

// Virtually contiguous memory; not zero-filled. Null when memory is short.
// Both may sleep: never on the event path.
void *vmalloc(unsigned long size);
void vfree(const void *addr);

void *kmalloc(size_t size, gfp_t flags);
void kfree(const void *addr);

// 2^order whole pages, page-aligned; 0 when memory is short.
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);

// A task's memory descriptor. Each backend defines it.
struct mm_struct;

// Indexes of get_mm_counter, as the kernel numbers them.
enum {
	MM_FILEPAGES = 0,
	MM_ANONPAGES = 1,
	MM_SWAPENTS = 2,
	MM_SHMEMPAGES = 3,
	NR_MM_COUNTERS = 4,
};

// A page counter of the descriptor. Per-thread caching can leave it briefly
// negative; callers must treat a negative value as 0.
long get_mm_counter(const mm_struct *mm, int member);
// mm->total_vm: pages of the whole address space.
unsigned long mm_total_vm(const mm_struct *mm);
