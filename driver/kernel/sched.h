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

// Thread flags (task_thread_info(tsk)->flags). TIF_32BIT: the thread runs
// in 32-bit (compat) mode, where system call numbers mean something else.
constexpr int TIF_32BIT = 22;
bool test_tsk_thread_flag(const task_struct *tsk, int flag);
inline bool test_thread_flag(int flag) { return test_tsk_thread_flag(get_current(), flag); }

// Process flags (tsk->flags). PF_KTHREAD: a kernel thread, without user
// memory of its own.
constexpr u32 PF_KTHREAD = 0x00200000;
u32 task_flags(const task_struct *tsk);

// The user registers saved when the task entered the kernel.
pt_regs *task_pt_regs(task_struct *tsk);
inline pt_regs *current_pt_regs() { return task_pt_regs(get_current()); }

// tsk->real_parent: the task that created it, or the one that adopted it.
task_struct *task_real_parent(const task_struct *tsk);

// tsk->maj_flt, tsk->min_flt: page faults of the task that needed, and did
// not need, to read from storage.
unsigned long task_maj_flt(const task_struct *tsk);
unsigned long task_min_flt(const task_struct *tsk);

// tsk->mm: the task's memory descriptor, null for a kernel thread. Read
// without a reference: valid while the task cannot exit under the caller
// (the current task, or a task the scheduler is switching).
struct mm_struct;
mm_struct *task_mm(const task_struct *tsk);

// Real-time offset selector for ktime_get_with_offset.
enum tk_offsets { TK_OFFS_REAL = 0, TK_OFFS_BOOT = 1, TK_OFFS_TAI = 2 };

// Monotonic clock plus the chosen offset, in nanoseconds; with TK_OFFS_REAL
// this is wall-clock time since the epoch.
u64 ktime_get_with_offset(enum tk_offsets offs);
