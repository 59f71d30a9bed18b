// The live backend's task. Only the live backend sees this definition; the
// driver knows task_struct as an incomplete type and asks its questions
// through driver/kernel/.
//
// A task_struct stands for one thread of a real process: the tracer keeps
// one per traced thread id, and each thread of the dravik process itself has
// one (the consumer's side: control commands copy to and from its memory).
// What the kernel would read from its own structures is read from /proc and
// ptrace when a filler first asks during an event, and kept until the event
// ends (`event_cache`), so one event reads each source at most once.
#pragma once

#include <climits>
#include <sys/types.h>

#include "driver/kernel/kernel.h"
#include "driver/kernel/live/syscall_xlat.h"

namespace live {

// The number of the event the calling thread is dispatching; every
// per-event cache compares its stamp with it. 0 means "no event": nothing is
// cached outside events, nor on threads other than the tracer's.
u64 event_serial() noexcept;

// Drops what the event's fillers left of the files they looked at
// (live_fs.cpp); called at the end of every event.
void release_event_files() noexcept;

// A value computed at most once per event.
template <typename T>
struct event_cache {
	u64 stamp = 0;
	T value{};

	bool valid() const noexcept { return stamp != 0 && stamp == event_serial(); }
	void set(const T &v) noexcept
	{
		value = v;
		stamp = event_serial();
	}
};

// What /proc/TID/stat tells of a thread (the fields the kernel layer uses).
struct proc_stat {
	bool ok = false;
	char comm[16] = {};       // field 2, without its parentheses
	u32 flags = 0;            // field 9: the kernel's task flags
	unsigned long min_flt = 0;  // field 10
	unsigned long maj_flt = 0;  // field 12
	u64 start_ticks = 0;      // field 22: clock ticks after boot
	u32 tty_nr = 0;           // field 7: the controlling terminal, encoded
	u64 utime = 0, stime = 0; // fields 14, 15: clock ticks
	int processor = -1;       // field 39
	user_addr_t arg_start = 0, arg_end = 0, env_start = 0, env_end = 0;  // fields 48-51
};

// What /proc/TID/status tells of a thread.
struct proc_status {
	bool ok = false;
	s32 tgid = 0, ppid = 0;
	u32 uid[4] = {}, gid[4] = {};  // real, effective, saved, file system
	u64 cap_inh = 0, cap_prm = 0, cap_eff = 0;
	// Supplementary groups, the first `ngroups` of them.
	u32 groups[64] = {};
	u32 ngroups = 0;
	// The ids in each pid namespace that sees the thread, the initial one
	// first; `levels` of them.
	s32 ns_tgid[8] = {}, ns_pid[8] = {}, ns_pgid[8] = {};
	u32 levels = 0;
	unsigned long vm_size_kb = 0, rss_anon_kb = 0, rss_file_kb = 0, rss_shmem_kb = 0, vm_swap_kb = 0;
};

// With `stat_fd`, the file is opened there unless it is already, and kept.
bool read_proc_stat(s32 tid, proc_stat &out, int *stat_fd = nullptr) noexcept;
bool read_proc_status(s32 tid, proc_status &out) noexcept;

// A task's stat and status, read at most once per event (afresh outside
// events).
const proc_stat &stat_of(const task_struct *t) noexcept;
const proc_status &status_of(const task_struct *t) noexcept;

// Reads a whole small file into buf (NUL-terminated): its length or -1.
ssize_t read_file(const char *path, char *buf, size_t size) noexcept;

// The task record of any thread id: the traced one, or a record of a task
// the tracer does not follow (a parent, say), made on first use and kept.
task_struct *task_for_tid(s32 tid) noexcept;
// The tracer's records are found by task_for_tid while they are listed;
// unlisting also closes what a record keeps open.
void list_task(task_struct *task) noexcept;
void unlist_task(task_struct *task) noexcept;

}  // namespace live

// A process's memory descriptor: it stands for the process (its thread
// group) and answers from /proc/TGID/status and stat.
struct mm_struct {
	task_struct *owner = nullptr;
};

// The program record of an exec, as the exec tracepoint hands it over.
struct linux_binprm {
	// The path the program was run by, as the kernel forms it: the exec
	// call's path, or "/dev/fd/N[/path]" for execveat relative to a
	// descriptor. When the tracer did not see the call's entry (attached
	// during the call) it is the target of /proc/PID/exe.
	char filename[PATH_MAX] = {};
};

struct task_struct {
	s32 pid = 0;   // thread id
	s32 tgid = 0;  // thread-group id
	bool self = false;  // a thread of the dravik process, not a traced one
	bool traced = false;  // one of the tracer's records
	int stat_fd = -1;     // /proc/TID/stat, kept open while listed (traced records only)

	// Tracer state.
	bool announced = false;  // its creation was reported (or it was there at attach)
	bool held = false;       // stopped at its first stop, waiting for the fork report
	bool recording = false;  // events of this task reach the tracepoints
	bool exited = false;     // sched_process_exit has fired
	bool in_syscall = false; // between a system call's entry and its exit
	bool fork_return = false;  // owes the tracepoints the child's return from clone
	bool group_stopped = false;
	int exit_code = 0;       // wait status at exit (code << 8, or the signal)

	// The system call in progress, in the AArch64 view.
	bool compat = false;     // made in 32-bit mode
	live::a64_syscall call;
	pt_regs regs{};

	// Per-event answers.
	live::event_cache<int> cpu;
	live::event_cache<live::proc_stat> stat;
	live::event_cache<live::proc_status> status;
	live::event_cache<u64> pid_ns_ino, user_ns_ino;  // inodes of /proc/TID/ns/pid, user
	mm_struct mm{this};

	// Set at an exec call's entry, handed to the exec tracepoint.
	linux_binprm bprm;
	bool bprm_seen = false;
};
