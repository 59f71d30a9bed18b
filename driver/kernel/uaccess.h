// User memory of the current task.
#pragma once

#include "driver/kernel/types.h"

// Highest user address plus one (48-bit user space, as on AArch64 with 4 KiB pages).
constexpr u64 TASK_SIZE = 1ULL << 48;
constexpr u64 PAGE_SIZE = 4096;

// True when [addr, addr + size) lies inside user space (no overflow).
inline bool access_ok(user_addr_t addr, u64 size)
{
	return size <= TASK_SIZE && addr <= TASK_SIZE - size;
}

// Page faults stay disabled between these calls: a copy then stops at the
// first page that is not present instead of sleeping to bring it in.
void pagefault_disable();
void pagefault_enable();

// Copies n bytes of the current task's memory at `from` into `to`, in order,
// stopping at the first byte that cannot be read. Returns the number of bytes
// not copied; the uncopied rest of `to` is left as it was.
u64 raw_copy_from_user(void *to, user_addr_t from, u64 n);

// Copies n bytes into the current task's memory; returns the bytes not copied.
u64 copy_to_user(user_addr_t to, const void *from, u64 n);

// Copies n bytes of the current task's memory at `from` for the control
// path (it may sleep to bring pages in; never on the event path). Returns
// the number of bytes not copied.
inline u64 copy_from_user(void *to, user_addr_t from, u64 n)
{
	if (!access_ok(from, n))
		return n;
	return raw_copy_from_user(to, from, n);
}
