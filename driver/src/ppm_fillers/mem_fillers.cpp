// The memory-management calls: mappings, the program break, protection,
// locking and in-memory files.
#include "driver/kernel/mm.h"
#include "driver/kernel/sched.h"
#include "driver/kernel/uaccess.h"
#include "driver/schema/ppm_fillers.h"
#include "driver/src/ppm_events/ppm_events.h"
#include "driver/src/ppm_fillers/mem.h"

namespace {

struct flag_row {
	u64 kernel;
	u32 wire;
};

constexpr flag_row k_prot_flags[] = {
	{KERNEL_PROT_READ, PPM_PROT_READ},
	{KERNEL_PROT_WRITE, PPM_PROT_WRITE},
	{KERNEL_PROT_EXEC, PPM_PROT_EXEC},
	{KERNEL_PROT_SEM, PPM_PROT_SEM},
	{KERNEL_PROT_GROWSDOWN, PPM_PROT_GROWSDOWN},
	{KERNEL_PROT_GROWSUP, PPM_PROT_GROWSUP},
};

constexpr flag_row k_mmap_flags[] = {
	{KERNEL_MAP_SHARED, PPM_MAP_SHARED},
	{KERNEL_MAP_PRIVATE, PPM_MAP_PRIVATE},
	{KERNEL_MAP_FIXED, PPM_MAP_FIXED},
	{KERNEL_MAP_ANONYMOUS, PPM_MAP_ANONYMOUS},
	{KERNEL_MAP_NORESERVE, PPM_MAP_NORESERVE},
	{KERNEL_MAP_POPULATE, PPM_MAP_POPULATE},
	{KERNEL_MAP_NONBLOCK, PPM_MAP_NONBLOCK},
	{KERNEL_MAP_GROWSDOWN, PPM_MAP_GROWSDOWN},
	{KERNEL_MAP_DENYWRITE, PPM_MAP_DENYWRITE},
	{KERNEL_MAP_EXECUTABLE, PPM_MAP_EXECUTABLE},
	{KERNEL_MAP_LOCKED, PPM_MAP_LOCKED},
};

template <size_t N>
u32 convert(const flag_row (&rows)[N], u64 bits)
{
	u32 wire = 0;
	for (const auto &row : rows)
		if (bits & row.kernel)
			wire |= row.wire;
	return wire;
}

constexpr u64 KIB_PER_PAGE = PAGE_SIZE / 1024;

// Flags whose kernel and wire values coincide are masked, not converted:
// only the bits their tables name reach the wire.
constexpr u64 MLOCKALL_FLAGS_MASK = 0x7;      // MCL_CURRENT, MCL_FUTURE, MCL_ONFAULT
constexpr u64 MLOCK2_FLAGS_MASK = 0x1;        // MLOCK_ONFAULT
constexpr u64 MEMFD_CREATE_FLAGS_MASK = 0x7;  // MFD_CLOEXEC, MFD_ALLOW_SEALING, MFD_HUGETLB

// A page counter of the descriptor; the kernel's per-thread caching can
// leave one briefly negative, which means none.
u64 mm_pages(const mm_struct *mm, int member)
{
	long v = get_mm_counter(mm, member);
	return v < 0 ? 0 : static_cast<u64>(v);
}

s64 ret_of(const filler_args *args) { return args->regs ? static_cast<s64>(args->regs->regs[0]) : 0; }

int put(filler_args *args, u64 value) { return val_to_ring(args, value, 0, false, 0); }

// Stops the filler at the first failing write.
#define MEM_TRY(expr)                    \
	do {                             \
		int mem_res_ = (expr);   \
		if (mem_res_ != PPM_OK)  \
			return mem_res_; \
	} while (0)

// res, then the figures of the caller's map as the call left it: exit
// events are recorded once the call has returned.
int put_res_and_figures(filler_args *args)
{
	MEM_TRY(put(args, static_cast<u64>(ret_of(args))));
	const mem_figures f = mem_figures_of(task_mm(get_current()));
	MEM_TRY(put(args, f.vm_size_kb));
	MEM_TRY(put(args, f.vm_rss_kb));
	return put(args, f.vm_swap_kb);
}

// mmap and mmap2 differ only in what their last argument counts (bytes or
// pages), which is recorded as the program passed it.
int mmap_common(filler_args *args)
{
	MEM_TRY(put_res_and_figures(args));
	MEM_TRY(put(args, args->syscall_args[0]));
	MEM_TRY(put(args, args->syscall_args[1]));
	MEM_TRY(put(args, prot_flags_to_wire(args->syscall_args[2])));
	MEM_TRY(put(args, mmap_flags_to_wire(args->syscall_args[3])));
	// The descriptor is an int: -1 passed for an anonymous map arrives as
	// 0xFFFFFFFF in a 64-bit register.
	MEM_TRY(put(args, static_cast<u64>(static_cast<s64>(static_cast<s32>(args->syscall_args[4])))));
	return put(args, args->syscall_args[5]);
}

// mlock and munlock: res, addr, len.
int lock_range(filler_args *args)
{
	MEM_TRY(put(args, static_cast<u64>(ret_of(args))));
	MEM_TRY(put(args, args->syscall_args[0]));
	return put(args, args->syscall_args[1]);
}

}  // namespace

u32 prot_flags_to_wire(u64 prot) { return convert(k_prot_flags, prot); }

u32 mmap_flags_to_wire(u64 flags) { return convert(k_mmap_flags, flags); }

mem_figures mem_figures_of(const mm_struct *mm)
{
	if (!mm)
		return {0, 0, 0};
	const u64 rss = mm_pages(mm, MM_FILEPAGES) + mm_pages(mm, MM_ANONPAGES) + mm_pages(mm, MM_SHMEMPAGES);
	return {static_cast<u64>(mm_total_vm(mm)) * KIB_PER_PAGE, rss * KIB_PER_PAGE,
		mm_pages(mm, MM_SWAPENTS) * KIB_PER_PAGE};
}

int f_sys_mmap_x(filler_args *args) { return mmap_common(args); }

int f_sys_mmap2_x(filler_args *args) { return mmap_common(args); }

int f_sys_munmap_x(filler_args *args)
{
	MEM_TRY(put_res_and_figures(args));
	MEM_TRY(put(args, args->syscall_args[0]));
	return put(args, args->syscall_args[1]);
}

// The result is the new program break (an address, not an error number).
int f_sys_brk_x(filler_args *args)
{
	MEM_TRY(put_res_and_figures(args));
	return put(args, args->syscall_args[0]);
}

int f_sys_mprotect_x(filler_args *args)
{
	MEM_TRY(put(args, static_cast<u64>(ret_of(args))));
	MEM_TRY(put(args, args->syscall_args[0]));
	MEM_TRY(put(args, args->syscall_args[1]));
	return put(args, prot_flags_to_wire(args->syscall_args[2]));
}

int f_sys_mlock_x(filler_args *args) { return lock_range(args); }

int f_sys_munlock_x(filler_args *args) { return lock_range(args); }

int f_sys_mlock2_x(filler_args *args)
{
	MEM_TRY(lock_range(args));
	return put(args, args->syscall_args[2] & MLOCK2_FLAGS_MASK);
}

int f_sys_mlockall_x(filler_args *args)
{
	MEM_TRY(put(args, static_cast<u64>(ret_of(args))));
	return put(args, args->syscall_args[0] & MLOCKALL_FLAGS_MASK);
}

int f_sys_munlockall_x(filler_args *args) { return put(args, static_cast<u64>(ret_of(args))); }

// An unreadable name is written empty by the serializer, and the flags
// still follow it.
int f_sys_memfd_create_x(filler_args *args)
{
	MEM_TRY(put(args, static_cast<u64>(ret_of(args))));
	MEM_TRY(val_to_ring(args, args->syscall_args[0], 0, true, 0));
	return put(args, args->syscall_args[1] & MEMFD_CREATE_FLAGS_MASK);
}
