// The simulated task. Only the sim backend sees this definition; the driver
// knows task_struct as an incomplete type.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <shared_mutex>

#include "driver/kernel/kernel.h"
#include "driver/kernel/mm.h"

// The memory descriptor's figures the driver reads. Counts are in pages;
// the page counters are signed, as the kernel's split counters can be.
struct mm_struct {
	unsigned long total_vm = 0;
	long rss_stat[NR_MM_COUNTERS] = {};
	// The program's argument and environment strings in user memory, and
	// its executable (holding a reference); see sim_proc.h.
	u64 arg_start = 0, arg_end = 0;
	u64 env_start = 0, env_end = 0;
	struct file *exe_file = nullptr;
};

namespace sim {

// A task's user address space: present pages only, and its descriptor.
struct address_space {
	mutable std::shared_mutex lock;
	std::map<u64, std::unique_ptr<std::array<u8, PAGE_SIZE>>> pages;
	mm_struct desc;

	const u8 *page(u64 page_addr) const;
	u8 *page(u64 page_addr);
};

}  // namespace sim

struct task_struct {
	s32 pid = 0;   // thread id
	s32 tgid = 0;  // process id
	std::shared_ptr<sim::address_space> mm = std::make_shared<sim::address_space>();
	// False for a kernel thread: task_mm() answers null although the
	// address space above exists (the copy routines need one).
	bool has_mm = true;
	u32 flags = 0;                  // PF_*
	unsigned long thread_flags = 0; // bit TIF_32BIT for a compat task
	task_struct *real_parent = nullptr;
	unsigned long maj_flt = 0;
	unsigned long min_flt = 0;
	pt_regs regs = {};  // saved at the last system call stop
	int exit_code = 0;
	// User memory is the host program's own (a consumer program calling
	// the driver), not the pages above.
	bool host_memory = false;
	// CPU time spent in user and in kernel mode, in nanoseconds.
	u64 utime_ns = 0;
	u64 stime_ns = 0;
};
