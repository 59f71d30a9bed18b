// f_proc_startupdate: the exit events of clone, fork, vfork, clone3, execve
// and execveat, written from the calling task at its system call exit.
#include "driver/kernel/cred.h"
#include "driver/kernel/kernel.h"
#include "driver/kernel/pid_namespace.h"
#include "driver/kernel/sched_signal.h"
#include "driver/schema/ppm_fillers.h"
#include "driver/src/ppm_fillers/proc.h"

namespace {

// clone3's argument record as far as the first 88 bytes of its 64-bit
// layout; only `flags` is read.
struct clone_args_v2 {
	u64 flags;
	u64 pidfd;
	u64 child_tid;
	u64 parent_tid;
	u64 exit_signal;
	u64 stack;
	u64 stack_size;
	u64 tls;
	u64 set_tid;
	u64 set_tid_size;
	u64 cgroup;
};
static_assert(sizeof(clone_args_v2) == 88);

bool is_exec_event(u32 type) { return type == PROC_EV_EXECVE_X || type == PROC_EV_EXECVEAT_X; }

// The caller's clone flags, as far as the event's call passes any.
u64 caller_clone_flags(const filler_args *args)
{
	switch (args->evt_type) {
	case PROC_EV_CLONE_X:
		return args->syscall_args[0];
	case PROC_EV_CLONE3_X: {
		clone_args_v2 cl;
		if (ppm_copy_from_user(&cl, args->syscall_args[0], sizeof cl) != 0)
			return 0;
		return cl.flags;
	}
	default:  // fork and vfork take no flags
		return 0;
	}
}

// The new task's pids come from another namespace than the caller's
// initial one: the caller lives in a child namespace, or has unshared one
// for its children.
bool child_in_pidns(task_struct *task)
{
	if (task_active_pid_ns(task) != &init_pid_ns)
		return true;
	struct pid_namespace *for_children = task_pid_ns_for_children(task);
	return for_children && for_children != &init_pid_ns;
}

int clone_tail(filler_args *args, task_struct *task, s64 retval)
{
	u32 flags = clone_flags_to_wire(caller_clone_flags(args));
	if (child_in_pidns(task))
		flags |= PPM_CL_CHILD_IN_PIDNS;
	PROC_TRY(val_to_ring(args, flags, 0, false, 0));

	const struct cred *cred = get_current_cred();
	u32 euid = from_kuid(&init_user_ns, cred_euid(cred));
	u32 egid = from_kgid(&init_user_ns, cred_egid(cred));
	put_cred(cred);
	PROC_TRY(val_to_ring(args, euid, 0, false, 0));
	PROC_TRY(val_to_ring(args, egid, 0, false, 0));
	PROC_TRY(val_to_ring(args, static_cast<s64>(__task_pid_nr_ns(task, PIDTYPE_PID, nullptr)), 0, false, 0));
	PROC_TRY(val_to_ring(args, static_cast<s64>(__task_pid_nr_ns(task, PIDTYPE_TGID, nullptr)), 0, false, 0));
	u64 start_ts = retval == 0 ? proc_pidns_init_start_ts(task_active_pid_ns(task)) : 0;
	return val_to_ring(args, start_ts, 0, false, 0);
}

int exec_tail(filler_args *args, s64 retval)
{
	const mm_struct *mm = task_mm(get_current());
	if (retval < 0) {
		user_addr_t envp = args->syscall_args[args->evt_type == PROC_EV_EXECVE_X ? 2 : 3];
		u32 len = accumulate_argv_or_env(envp, args->string_storage);
		PROC_TRY(val_to_ring(args, reinterpret_cast<u64>(args->string_storage), len, false, 0));
	} else {
		PROC_TRY(proc_write_env_from_mm(args, mm));
	}
	PROC_TRY(proc_write_exec_facts(args));
	if (args->evt_type == PROC_EV_EXECVE_X)
		return val_to_ring(args, args->syscall_args[0], 0, true, 0);
	return PPM_OK;
}

}  // namespace

int f_proc_startupdate(filler_args *args)
{
	task_struct *task = get_current();
	s64 retval = args->regs ? static_cast<s64>(args->regs->regs[0]) : 0;
	bool exec = is_exec_event(args->evt_type);

	// A successful exec is reported from the exec tracepoint instead.
	if (exec && retval == 0)
		return PPM_SKIP_RECORD;

	PROC_TRY(val_to_ring(args, static_cast<u64>(retval), 0, false, 0));

	const mm_struct *mm = task_mm(task);
	if (retval < 0 && !exec) {
		// No program to describe: an empty name and no arguments.
		args->string_storage[0] = '\0';
		PROC_TRY(proc_write_exe_and_args(args, 0));
	} else if (retval < 0) {
		user_addr_t argv = args->syscall_args[args->evt_type == PROC_EV_EXECVE_X ? 1 : 2];
		PROC_TRY(proc_write_exe_and_args(args, accumulate_argv_or_env(argv, args->string_storage)));
	} else {
		int len = proc_args_from_mm(args, mm);
		if (len == PROC_ARGS_NO_MM) {
			pr_info("f_proc_startupdate drop, mm=NULL");
			return PPM_ERR_SCHEMA;
		}
		if (len == PROC_ARGS_NO_ARG_END) {
			pr_info("f_proc_startupdate drop, mm->arg_end=NULL");
			return PPM_ERR_SCHEMA;
		}
		PROC_TRY(proc_write_exe_and_args(args, static_cast<u32>(len)));
	}

	PROC_TRY(proc_write_snapshot(args, task, mm, task));
	if (exec)
		return exec_tail(args, retval);
	return clone_tail(args, task, retval);
}
