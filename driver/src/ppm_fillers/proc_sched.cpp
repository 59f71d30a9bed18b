// The tracepoint process fillers: a successful exec (f_sched_prog_exec), the
// child's side of a new task (f_sched_prog_fork) and a task's exit
// (f_sys_procexit_e) with the thread that adopts its children.
#include "driver/kernel/binfmts.h"
#include "driver/kernel/cred.h"
#include "driver/kernel/kernel.h"
#include "driver/kernel/pid_namespace.h"
#include "driver/kernel/rcu.h"
#include "driver/kernel/sched_signal.h"
#include "driver/schema/ppm_fillers.h"
#include "driver/src/ppm_fillers/proc.h"

int f_sched_prog_exec(filler_args *args)
{
	task_struct *task = get_current();
	const mm_struct *mm = task_mm(task);

	PROC_TRY(val_to_ring(args, 0, 0, false, 0));
	int len = proc_args_from_mm(args, mm);
	if (len == PROC_ARGS_NO_MM) {
		pr_info("'f_sched_prog_exec' drop, mm=NULL");
		return PPM_ERR_SCHEMA;
	}
	if (len == PROC_ARGS_NO_ARG_END) {
		pr_info("'f_sched_prog_exec' drop, mm->arg_end=NULL");
		return PPM_ERR_SCHEMA;
	}
	PROC_TRY(proc_write_exe_and_args(args, static_cast<u32>(len)));
	PROC_TRY(proc_write_snapshot(args, task, mm, task));
	PROC_TRY(proc_write_env_from_mm(args, mm));
	PROC_TRY(proc_write_exec_facts(args));

	const auto *bprm = static_cast<const linux_binprm *>(args->exec_bprm);
	return val_to_ring(args, bprm ? reinterpret_cast<u64>(binprm_filename(bprm)) : 0, 0, false, 0);
}

namespace {

// What the fork tracepoint does not say, inferred from the child: a thread
// shares the memory and signal handlers of its group; a shared descriptor
// table means CLONE_FILES; a pid from a child namespace, a new namespace.
u32 inferred_clone_flags(task_struct *child, const struct pid_namespace *child_ns)
{
	u32 flags = 0;
	if (task_pid_nr(child) != task_tgid_nr(child))
		flags |= PPM_CL_CLONE_THREAD | PPM_CL_CLONE_VM | PPM_CL_CLONE_SIGHAND;
	struct files_struct *files = task_files(child);
	if (files && files == task_files(get_current()))
		flags |= PPM_CL_CLONE_FILES;
	if (child_ns != &init_pid_ns)
		flags |= PPM_CL_CHILD_IN_PIDNS;
	return flags;
}

}  // namespace

int f_sched_prog_fork(filler_args *args)
{
	task_struct *child = args->fork_child;
	if (!child)
		return PPM_ERR_NO_ROOM;
	task_struct *parent = get_current();
	const mm_struct *mm = task_mm(child);

	rcu_read_lock();
	u32 euid = from_kuid(&init_user_ns, cred_euid(task_real_cred_rcu(child)));
	u32 egid = from_kgid(&init_user_ns, cred_egid(task_cred_rcu(child)));
	rcu_read_unlock();
	struct pid_namespace *child_ns = task_active_pid_ns(child);

	PROC_TRY(val_to_ring(args, 0, 0, false, 0));
	// The child's memory is still the parent's (shared, or a copy made at
	// this very fork), so its areas are read through the parent.
	int len = proc_args_from_mm(args, mm);
	if (len == PROC_ARGS_NO_MM) {
		pr_info("'f_sched_prog_fork' drop, mm=NULL");
		return PPM_ERR_SCHEMA;
	}
	if (len == PROC_ARGS_NO_ARG_END) {
		pr_info("'f_sched_prog_fork' drop, mm->arg_end=NULL");
		return PPM_ERR_SCHEMA;
	}
	PROC_TRY(proc_write_exe_and_args(args, static_cast<u32>(len)));
	PROC_TRY(proc_write_snapshot(args, child, mm, parent));

	PROC_TRY(val_to_ring(args, inferred_clone_flags(child, child_ns), 0, false, 0));
	PROC_TRY(val_to_ring(args, euid, 0, false, 0));
	PROC_TRY(val_to_ring(args, egid, 0, false, 0));
	PROC_TRY(val_to_ring(args, static_cast<s64>(__task_pid_nr_ns(child, PIDTYPE_PID, child_ns)), 0, false, 0));
	PROC_TRY(val_to_ring(args, static_cast<s64>(__task_pid_nr_ns(child, PIDTYPE_TGID, child_ns)), 0, false, 0));
	return val_to_ring(args, proc_pidns_init_start_ts(child_ns), 0, false, 0);
}

namespace {

// The first thread of the task's group that is not exiting, or null.
task_struct *find_alive_thread(task_struct *task)
{
	task_struct *t;
	for_each_thread(task, t)
		if (!(task_flags(t) & PF_EXITING))
			return t;
	return nullptr;
}

// The thread that will adopt the children of the exiting `task`, as the
// kernel's exit path chooses it: a live thread of its own group; otherwise
// (unless the task is its namespace's reaper itself) the nearest ancestor
// marked as a child subreaper in the same namespace; otherwise the
// namespace's reaper. Thread ids are those of the initial namespace.
s64 find_reaper_tid(task_struct *task)
{
	if (!task_has_children(task))
		return 0;
	task_struct *alive = find_alive_thread(task);
	if (alive && task_pid_nr(alive) != 0)
		return task_pid_nr(alive);

	struct pid_namespace *ns = task_active_pid_ns(task);
	task_struct *ns_reaper = ns ? pid_ns_child_reaper(ns) : nullptr;
	if (ns_reaper == task)
		return 0;

	if (signal_has_child_subreaper(task)) {
		u32 level = task_pid_level(task);
		for (task_struct *a = task_real_parent(task); a && a != &init_task && task_pid_level(a) == level;
		     a = task_real_parent(a)) {
			if (!signal_is_child_subreaper(a))
				continue;
			task_struct *t = find_alive_thread(a);
			if (t && task_pid_nr(t) != 0)
				return task_pid_nr(t);
		}
	}
	return ns_reaper ? task_pid_nr(ns_reaper) : 0;
}

}  // namespace

int f_sys_procexit_e(filler_args *args)
{
	task_struct *task = reinterpret_cast<task_struct *>(args->sched_prev);
	if (!task)
		return PPM_ERR_NO_ROOM;

	s32 code = task_exit_code(task);
	u32 sig = static_cast<u32>(code) & 0x7F;
	// 0x7F in the low bits marks a stopped task, not a signal.
	if (sig == 0x7F)
		sig = 0;
	PROC_TRY(val_to_ring(args, static_cast<s64>(code), 0, false, 0));
	PROC_TRY(val_to_ring(args, (static_cast<u32>(code) >> 8) & 0xFF, 0, false, 0));
	PROC_TRY(val_to_ring(args, sig, 0, false, 0));
	PROC_TRY(val_to_ring(args, (static_cast<u32>(code) >> 7) & 1, 0, false, 0));
	return val_to_ring(args, find_reaper_tid(task), 0, false, 0);
}
