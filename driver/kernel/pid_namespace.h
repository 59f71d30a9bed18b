// Pid namespaces: the numbers a task has in the namespaces that can see it,
// and each namespace's child reaper.
//
// A task's pid is allocated at one level (its active namespace) and has a
// number there and in every ancestor up to the initial namespace (level 0).
#pragma once

#include "driver/kernel/types.h"

struct task_struct;

// A pid namespace. Each backend defines it.
struct pid_namespace;
extern struct pid_namespace init_pid_ns;

enum pid_type { PIDTYPE_PID, PIDTYPE_TGID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };

// The namespace the task's pid was allocated in; null once the task has
// released its pid (late in exit).
struct pid_namespace *task_active_pid_ns(const task_struct *tsk);

// The number of the task's pid (PIDTYPE_PID), thread-group leader's pid
// (PIDTYPE_TGID) or process-group leader's pid (PIDTYPE_PGID) as seen from
// `ns`; with a null `ns`, from the task's active namespace. 0 when `ns`
// cannot see it.
s32 __task_pid_nr_ns(const task_struct *tsk, enum pid_type type, struct pid_namespace *ns);

// task_pid(tsk)->level: the level of the task's active namespace.
u32 task_pid_level(const task_struct *tsk);

// ns->child_reaper: the task that adopts the namespace's orphans (its
// init), null when there is none yet.
task_struct *pid_ns_child_reaper(const struct pid_namespace *ns);

// tsk->nsproxy->pid_ns_for_children: where the task's next children get
// their pids (differs from the active namespace after unshare(CLONE_NEWPID)).
// Null when the task has no namespace proxy (it is exiting).
struct pid_namespace *task_pid_ns_for_children(const task_struct *tsk);

// A pid: the numbers one task has in the namespaces that see it. Lookups
// run inside rcu_read_lock(); the result is valid until the section ends.
struct pid;
// The pid whose number in `ns` is `nr`, or null.
struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
// The task that uses `pid` as `type` (PIDTYPE_PID: the thread), or null.
task_struct *pid_task(struct pid *pid, enum pid_type type);
// ns_of_pid(pid): the namespace the pid was allocated in, the deepest one
// that gives it a number.
struct pid_namespace *ns_of_pid(struct pid *pid);
