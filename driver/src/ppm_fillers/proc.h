// Process creation, execution and exit: the snapshot procedures shared by
// f_proc_startupdate (system call exits) and the tracepoint fillers
// f_sched_prog_exec, f_sched_prog_fork and f_sys_procexit_e, and the file
// helpers they share with the path fillers.
#pragma once

#include "driver/kernel/types.h"
#include "driver/src/ppm_events/ppm_events.h"

struct file;
struct mm_struct;

// The event types these fillers write.
enum proc_event_type : u32 {
	PROC_EV_PROCEXIT_E = 186,
	PROC_EV_CLONE_X = 223,
	PROC_EV_FORK_X = 225,
	PROC_EV_VFORK_X = 227,
	PROC_EV_EXECVE_X = 293,
	PROC_EV_EXECVEAT_X = 331,
	PROC_EV_CLONE3_X = 335,
};

// Wire bits of the clone_flags table.
enum : u32 {
	PPM_CL_CLONE_FILES = 0x1,
	PPM_CL_CLONE_FS = 0x2,
	PPM_CL_CLONE_IO = 0x4,
	PPM_CL_CLONE_NEWIPC = 0x8,
	PPM_CL_CLONE_NEWNET = 0x10,
	PPM_CL_CLONE_NEWNS = 0x20,
	PPM_CL_CLONE_NEWPID = 0x40,
	PPM_CL_CLONE_NEWUTS = 0x80,
	PPM_CL_CLONE_PARENT = 0x100,
	PPM_CL_CLONE_PARENT_SETTID = 0x200,
	PPM_CL_CLONE_PTRACE = 0x400,
	PPM_CL_CLONE_SIGHAND = 0x800,
	PPM_CL_CLONE_SYSVSEM = 0x1000,
	PPM_CL_CLONE_THREAD = 0x2000,
	PPM_CL_CLONE_UNTRACED = 0x4000,
	PPM_CL_CLONE_VM = 0x8000,
	PPM_CL_CLONE_NEWUSER = 0x100000,
	PPM_CL_CLONE_CHILD_CLEARTID = 0x800000,
	PPM_CL_CLONE_CHILD_SETTID = 0x1000000,
	PPM_CL_CLONE_SETTLS = 0x2000000,
	PPM_CL_CLONE_VFORK = 0x8000000,
	PPM_CL_CLONE_NEWCGROUP = 0x10000000,
	PPM_CL_CHILD_IN_PIDNS = 0x20000000,
};

// Wire bits of the execve_flags table.
enum : u32 {
	PPM_EXE_WRITABLE = 0x1,
	PPM_EXE_UPPER_LAYER = 0x2,
	PPM_EXE_FROM_MEMFD = 0x4,
	PPM_EXE_LOWER_LAYER = 0x8,
};

// Overlay layers of ppm_get_overlay_layer.
enum ppm_overlay : int {
	PPM_NOT_OVERLAY_FS = 0,
	PPM_OVERLAY_UPPER = 1,
	PPM_OVERLAY_LOWER = 2,
};

// Kernel clone flags (low 32 bits) to clone_flags wire bits; unknown bits
// are dropped.
u32 clone_flags_to_wire(u64 flags);

// The kernel's device number (major << 20 | minor) in the user-space
// encoding (new_encode_dev).
u32 encode_dev_number(u32 dev);

// 0: the file is not on an overlay; 1: on its upper layer; 2: on a lower one.
int ppm_get_overlay_layer(struct file *file);

// Gathers the strings of the user pointer array `uptr` (argv or envp) into
// `dst` (STR_STORAGE_SIZE bytes) end to end with their NULs; the last byte
// of the result is always NUL. Returns its length, 0 to STR_STORAGE_SIZE.
u32 accumulate_argv_or_env(user_addr_t uptr, char *dst);
// Pointers of an argv or envp array the accumulation follows at most.
constexpr u32 ACCUMULATE_MAX_POINTERS = 2 * STR_STORAGE_SIZE;

// Appends "name=path" and a NUL at `dst` for subsystem `index` of the
// current task's control groups, lowering *available by what it added.
// Returns 0 when the entry was added, 1 when it was not (the list ends).
int append_cgroup(const char *name, int index, char *dst, u32 *available);

// The current task's controlling terminal in the user-space device
// encoding, 0 when there is none or it cannot be read.
u32 ppm_get_tty();

// The executable of `mm` with a reference taken (drop it with fput), or null.
struct file *ppm_get_mm_exe_file(const mm_struct *mm);

// ---- procedures shared by the process fillers ----

// Stops the filler at the first failing write.
#define PROC_TRY(expr)                      \
	do {                                \
		int proc_res_ = (expr);     \
		if (proc_res_ != PPM_OK)    \
			return proc_res_;   \
	} while (0)

// Copies the argument area of `mm` into the scratch page. Returns its
// length (0 when empty or unreadable), or one of the two drop reasons.
enum : int {
	PROC_ARGS_NO_MM = -1,
	PROC_ARGS_NO_ARG_END = -2,
};
int proc_args_from_mm(filler_args *args, const mm_struct *mm);

// Writes `exe` and `args` from the `len` bytes of string sequence at the
// start of the scratch page: the first string, then the rest.
[[nodiscard]] int proc_write_exe_and_args(filler_args *args, u32 len);

// Writes `tid` ... `comm` (parameters 4 to 14) for `task` with `mm`, and
// the soft RLIMIT_NOFILE of `limits_task` as `fdlimit`; then `cgroups`
// (parameter 15) of the current task.
[[nodiscard]] int proc_write_snapshot(filler_args *args, task_struct *task, const mm_struct *mm,
				      task_struct *limits_task);

// Writes `env` from the environment area of `mm`.
[[nodiscard]] int proc_write_env_from_mm(filler_args *args, const mm_struct *mm);

// Writes `tty` ... `gid` (parameters 17 to 30 of the exec events) for the
// current task: terminal, process groups, login id, the executable facts,
// capabilities and effective ids.
[[nodiscard]] int proc_write_exec_facts(filler_args *args);

// start_time of the child reaper of `ns`, 0 when either is missing.
struct pid_namespace;
u64 proc_pidns_init_start_ts(const struct pid_namespace *ns);

// The fillers of the exec and fork tracepoints, which the recording engine
// calls directly (their rows in the fillers table name f_proc_startupdate).
[[nodiscard]] int f_sched_prog_exec(filler_args *args);
[[nodiscard]] int f_sched_prog_fork(filler_args *args);
