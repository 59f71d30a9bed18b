// The parts of a task that process creation and exit reports read beyond
// sched.h: the thread group and the signal record it shares, children,
// resource limits, the command name and times.
#pragma once

#include <sched.h>
#include <sys/resource.h>

#include "driver/kernel/sched.h"
#include "driver/kernel/types.h"

// Clone flags (CLONE_VM, CLONE_THREAD, ...) are the user-space interface's,
// taken from the C library's <sched.h> as the socket ABI is (see net.h).
static_assert(CLONE_VM == 0x100 && CLONE_FS == 0x200 && CLONE_FILES == 0x400 && CLONE_SIGHAND == 0x800);
static_assert(CLONE_THREAD == 0x10000 && CLONE_NEWPID == 0x20000000 && CLONE_IO == 0x80000000u);

// The swapper, ancestor of every task: walks up real_parent end there.
extern task_struct init_task;

// tsk->flags: the task has begun to exit (set before its exit tracepoint).
constexpr u32 PF_EXITING = 0x00000004;

// tsk->exit_code: the wait status the task exits with (exit status << 8,
// or the signal number, 0x80 when a core was dumped).
int task_exit_code(const task_struct *tsk);

// The threads of the task's group (tsk->signal->thread_head) in list order:
// the first one, then each next one, null after the last.
task_struct *thread_group_first(const task_struct *tsk);
task_struct *thread_group_next(const task_struct *tsk, const task_struct *thread);

#define for_each_thread(p, t) for (t = thread_group_first(p); t; t = thread_group_next(p, t))

// !list_empty(&tsk->children).
bool task_has_children(const task_struct *tsk);

// tsk->signal->is_child_subreaper: the process adopts orphaned descendants
// (prctl PR_SET_CHILD_SUBREAPER). has_child_subreaper: some ancestor does.
bool signal_is_child_subreaper(const task_struct *tsk);
bool signal_has_child_subreaper(const task_struct *tsk);

// The soft limit of resource `limit` (RLIMIT_NOFILE, ...) of the task's
// signal record. Resource numbers are the user-space interface's, taken from
// the C library as the socket ABI is.
unsigned long task_rlimit(const task_struct *tsk, unsigned int limit);

// Length of tsk->comm with its NUL.
constexpr size_t TASK_COMM_LEN = 16;
// Copies the task's command name, NUL-terminated, into buf.
char *__get_task_comm(char *buf, size_t buf_size, const task_struct *tsk);
#define get_task_comm(buf, tsk) __get_task_comm(buf, sizeof(buf), tsk)

// tsk->start_time: monotonic nanoseconds at which the task was created.
u64 task_start_time(const task_struct *tsk);

// tsk->files: the descriptor table, shared by the threads of a process
// (and by tasks created with CLONE_FILES). Entered only under its lock
// (fdtable.h).
struct files_struct;
struct files_struct *task_files(const task_struct *tsk);

// The process list: every thread-group leader, after init_task, in creation
// order; next_task of the last one is &init_task again. Walk it inside
// rcu_read_lock().
task_struct *next_task(const task_struct *p);
#define for_each_process(p) for (p = &init_task; (p = next_task(p)) != &init_task;)

// The task's CPU time in user and in system mode, in nanoseconds, scaled
// the way /proc reports it.
void task_cputime_adjusted(task_struct *p, u64 *ut, u64 *st);

// Clock ticks of user-space interfaces (times(), /proc): 1/100 second.
constexpr u64 USER_HZ = 100;
inline u64 nsec_to_clock_t(u64 x) { return x / (1000000000ULL / USER_HZ); }
