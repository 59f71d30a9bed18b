// The memory fillers (mmap, munmap, brk, mprotect, the mlock family,
// memfd_create): the protection and mapping flags as wire values, and the
// memory figures several of their events carry.
#pragma once

#include "driver/kernel/types.h"

struct mm_struct;

// Protection bits of mmap and mprotect as the AArch64 kernel defines them
// (the generic values). Named apart from the C library's macros, which a
// backend may have in scope.
enum : u64 {
	KERNEL_PROT_READ = 0x1,
	KERNEL_PROT_WRITE = 0x2,
	KERNEL_PROT_EXEC = 0x4,
	KERNEL_PROT_SEM = 0x8,
	KERNEL_PROT_GROWSDOWN = 0x01000000,
	KERNEL_PROT_GROWSUP = 0x02000000,
};

// Mapping flags of mmap, the generic values AArch64 uses.
enum : u64 {
	KERNEL_MAP_SHARED = 0x1,
	KERNEL_MAP_PRIVATE = 0x2,
	KERNEL_MAP_FIXED = 0x10,
	KERNEL_MAP_ANONYMOUS = 0x20,
	KERNEL_MAP_GROWSDOWN = 0x100,
	KERNEL_MAP_DENYWRITE = 0x800,
	KERNEL_MAP_EXECUTABLE = 0x1000,
	KERNEL_MAP_LOCKED = 0x2000,
	KERNEL_MAP_NORESERVE = 0x4000,
	KERNEL_MAP_POPULATE = 0x8000,
	KERNEL_MAP_NONBLOCK = 0x10000,
};

// Wire bits of prot_flags and mmap_flags.
enum : u32 {
	PPM_PROT_READ = 0x1,
	PPM_PROT_WRITE = 0x2,
	PPM_PROT_EXEC = 0x4,
	PPM_PROT_SEM = 0x8,
	PPM_PROT_GROWSDOWN = 0x10,
	PPM_PROT_GROWSUP = 0x20,

	PPM_MAP_SHARED = 0x1,
	PPM_MAP_PRIVATE = 0x2,
	PPM_MAP_FIXED = 0x4,
	PPM_MAP_ANONYMOUS = 0x8,
	PPM_MAP_NORESERVE = 0x40,
	PPM_MAP_POPULATE = 0x80,
	PPM_MAP_NONBLOCK = 0x100,
	PPM_MAP_GROWSDOWN = 0x200,
	PPM_MAP_DENYWRITE = 0x400,
	PPM_MAP_EXECUTABLE = 0x800,
	PPM_MAP_LOCKED = 0x4000,
};

// Kernel protection bits to prot_flags; unknown bits (AArch64's BTI and MTE
// among them) are dropped, and no access at all stays 0, PROT_NONE.
u32 prot_flags_to_wire(u64 prot);

// Kernel mapping flags to mmap_flags; unknown bits (MAP_STACK, MAP_HUGETLB
// and the huge-page size among them) are dropped. The two sharing bits pass
// as they are, so MAP_SHARED_VALIDATE (3) reads as both.
u32 mmap_flags_to_wire(u64 flags);

// The figures of a memory descriptor in KiB: the whole address space, the
// resident pages (file-backed, anonymous and shared memory) and the swapped
// out ones. A null descriptor (a kernel thread) gives zeros.
struct mem_figures {
	u64 vm_size_kb;
	u64 vm_rss_kb;
	u64 vm_swap_kb;
};
mem_figures mem_figures_of(const mm_struct *mm);
