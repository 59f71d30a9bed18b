// Controls of the simulated scheduler: task attributes, the CPUs, the
// kernel's tracepoints and the events that fire them. Tests and the demo
// only; the driver sees none of this.
//
// The firing calls act as the kernel does at that point: they make the task
// concerned current on the calling host thread (the thread's CPU is the
// event's CPU), set up its saved registers, and call every probe attached to
// the tracepoint inside an RCU read-side section, as the tracepoint
// machinery does.
#pragma once

#include <array>

#include "driver/kernel/signal.h"
#include "driver/kernel/tracepoint.h"
#include "driver/kernel/types.h"

namespace sim {

// ---- tasks ----

// A kernel thread: PF_KTHREAD set and no memory descriptor.
task_struct *create_kernel_thread(s32 tid);
// Sets or clears TIF_32BIT.
void set_compat(task_struct *task, bool compat);
void set_page_faults(task_struct *task, unsigned long maj_flt, unsigned long min_flt);
// The memory descriptor's figures, in pages. Shared by the threads of a
// process, as the descriptor is.
struct mm_pages {
	unsigned long total_vm;
	long file;
	long anon;
	long shmem;
	long swap;
};
void set_mm_pages(task_struct *task, const mm_pages &pages);

// ---- CPUs ----

// CPUs 0 .. n-1 become possible and online (n at most NR_CPUS). The default
// after reset() is 4.
void set_possible_cpus(unsigned int n);
// Brings a possible CPU online or takes it offline.
void set_cpu_online(unsigned int cpu, bool online);

// ---- tracepoints ----

// The seven tracepoints the driver attaches to. The sim's kernel also has a
// few others, so that a search by name meets names it must pass over.
enum tracepoint_id : unsigned {
	TP_SYS_ENTER,
	TP_SYS_EXIT,
	TP_SCHED_PROCESS_EXIT,
	TP_SCHED_SWITCH,
	TP_SIGNAL_DELIVER,
	TP_SCHED_PROCESS_FORK,
	TP_SCHED_PROCESS_EXEC,
	TP_COUNT
};
struct tracepoint *kernel_tracepoint(tracepoint_id id);
// Every tracepoint of the sim's kernel, in a fixed order, for a walk.
unsigned int kernel_tracepoint_count();
struct tracepoint *kernel_tracepoint_at(unsigned int index);

// The attachment table under a registration call: 0; -EEXIST when this
// probe and data are attached already; -ENOMEM when the tracepoint has no
// free place. Detach: 0 or -ENOENT. A probe detached while it runs on
// another thread finishes normally; its entry is never reused before reset().
int attach_probe(struct tracepoint *tp, void *probe, void *data);
int detach_probe(struct tracepoint *tp, void *probe, void *data);
unsigned int attached_probes(const struct tracepoint *tp);

// ---- events ----

using syscall_args = std::array<u64, 6>;

// A system call of `task`: sys_enter with x0..x5 = args, orig_x0 = args[0]
// and syscallno = nr, then sys_exit with x0 = ret. Returns ret.
s64 syscall(task_struct *task, long nr, const syscall_args &args, s64 ret);
// The two halves, for a test that acts between them.
void syscall_enter(task_struct *task, long nr, const syscall_args &args);
void syscall_exit(task_struct *task, s64 ret);

// sched_switch from `prev` to `next`; `next` stays current afterwards.
void context_switch(task_struct *prev, task_struct *next, bool preempt = false);

// signal_deliver in the context of `task`. `info` may be SEND_SIG_NOINFO or
// SEND_SIG_PRIV.
void deliver_signal(task_struct *task, int sig, kernel_siginfo *info);

// A clone by `parent`: sys_enter of clone, sched_process_fork, the parent's
// sys_exit with the child's id, then the child's own return (sys_exit with
// 0). The child is a new process when child_tgid equals child_tid (with a
// copy of the parent's memory), else a thread sharing the parent's.
task_struct *fork(task_struct *parent, s32 child_tid, s32 child_tgid);

// A successful execve: sys_enter, sched_process_exec, sys_exit with 0.
void exec(task_struct *task, linux_binprm *bprm);

// exit_group(code): sys_enter (the call never returns), then
// sched_process_exit of the task.
void exit_task(task_struct *task, int code);

// AArch64 system call numbers the events above use.
constexpr long NR_CLONE = 220;
constexpr long NR_EXECVE = 221;
constexpr long NR_EXIT_GROUP = 94;

// ---- memory ----

// The nth allocation from now (1 = the next one) of the kernel layer's
// allocators fails; 0 cancels.
void fail_allocation(unsigned int nth);
// Allocations made through the kernel layer and not yet freed.
long live_allocations();

}  // namespace sim
