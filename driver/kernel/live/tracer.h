// The tracer: runs or attaches to real processes under ptrace and turns what
// they do into the kernel's seven tracepoints, called on the tracer's thread
// with get_current() answering for the task concerned.
//
//   sys_enter            at the system call's entry stop (or seccomp stop)
//   sys_exit             at its exit stop; a new child also returns from
//                        clone with 0, as it does in the kernel
//   sched_process_fork   when a traced task creates a task (process or
//                        thread), in the parent's context; the child is
//                        followed from then on and runs only after it
//   sched_process_exec   after a successful exec, before the call's exit
//   sched_process_exit   when a task exits, with its wait status
//   signal_deliver       when a signal is delivered to a task (not for a
//                        signal its process ignores, which the kernel would
//                        not have queued without a tracer)
//   sched_switch         cannot be observed from user space: attaching it
//                        succeeds and it never fires
//
// Registers are handed over in the AArch64 layout, with the call translated
// to its AArch64 counterpart (syscall_xlat.h). A signal that stops the
// program at delivery is passed on when it resumes, so the program behaves as
// it would without dravik.
#pragma once

#include <atomic>
#include <bitset>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/kernel/kernel.h"
#include "driver/kernel/live/live_task.h"
#include "driver/kernel/tracepoint.h"

namespace live {

// The attached probes, with the signatures of driver/kernel/tracepoint.h.
// Attaching and detaching may happen on any thread while the tracer runs; a
// null pointer is a detached tracepoint. One probe per tracepoint: the
// driver attaches each of its probes once.
struct tracepoint_hooks {
	struct slot {
		std::atomic<void *> probe{nullptr};
		std::atomic<void *> data{nullptr};
	};
	slot sys_enter, sys_exit, sched_process_exit, sched_switch, signal_deliver, sched_process_fork,
		sched_process_exec;
};

tracepoint_hooks &hooks() noexcept;

// Brackets every probe call, for synchronize_srcu(&tracepoint_srcu).
void probe_call_begin() noexcept;
void probe_call_end() noexcept;

struct tracer_options {
	// System calls (AArch64 numbers, stand-ins included) that must stop the
	// traced program. With `all_syscalls`, every call stops. A command the
	// tracer starts gets a seccomp filter so that other calls run without
	// stopping; an attached process stops at every call.
	bool all_syscalls = true;
	std::bitset<512> syscalls;
	// Start commands without the seccomp filter (every call stops).
	bool no_seccomp = false;
};

class tracer {
public:
	explicit tracer(tracer_options opts = {});
	~tracer();
	tracer(const tracer &) = delete;
	tracer &operator=(const tracer &) = delete;

	// Starts `argv` (argv[0] searched in PATH) under the tracer. The first
	// event is its exec. Returns its pid, or -errno.
	int spawn(const std::vector<std::string> &argv);

	// Attaches to every thread of process `pid`. Returns 0 or -errno.
	int attach(pid_t pid);

	// Follows the traced tasks until none is left, or until detach was
	// requested and every task has been let go. Returns the wait status of
	// the spawned command (0 when attached).
	int run();

	// Lets every traced task go at its next stop and makes run() return.
	// Async-signal-safe.
	void request_detach() noexcept;

	// A wall-clock time (the clock event timestamps come from) before which
	// every event the tracepoints recorded is complete: the tracer sets it
	// after each stop it has handled, and to the largest value when run()
	// returns. A consumer on another thread that has read this value and
	// then drained its rings has seen every event older than it.
	u64 quiescent_ns() const noexcept;

	// The host system calls the seccomp filter lets stop (for tests).
	std::vector<int> traced_host_syscalls() const;

private:
	struct impl;
	std::unique_ptr<impl> d_;
};

// The exit code a shell would report for a wait status: the code, or 128 +
// the signal.
int status_exit_code(int wait_status) noexcept;

}  // namespace live
