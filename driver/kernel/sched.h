// Tasks, CPUs and time.
#pragma once

#include "driver/kernel/types.h"

// A task as the kernel knows it. Each backend defines the structure; the
// driver only holds pointers and asks questions through these functions.
struct task_struct;

// Saved user registers at a system call stop, in the AArch64 layout.
struct pt_regs {
	u64 regs[31];
	u64 sp;
	u64 pc;
	u64 pstate;
	u64 orig_x0;
	s32 syscallno;
	u32 unused2;
	u64 orig_addr_limit;
	u64 pmr_save;
	u64 stackframe[2];
	u64 lockdep_hardirqs;
	u64 exit_rcu;
};

// The task running on this CPU (in the sim: on this host thread).
task_struct *get_current();

// Kernel pid (thread id) and thread-group id, in the initial namespace.
s32 task_pid_nr(const task_struct *task);
s32 task_tgid_nr(const task_struct *task);

// The CPU the caller runs on.
int smp_processor_id();

// Real-time offset selector for ktime_get_with_offset.
enum tk_offsets { TK_OFFS_REAL = 0, TK_OFFS_BOOT = 1, TK_OFFS_TAI = 2 };

// Monotonic clock plus the chosen offset, in nanoseconds; with TK_OFFS_REAL
// this is wall-clock time since the epoch.
u64 ktime_get_with_offset(enum tk_offsets offs);
