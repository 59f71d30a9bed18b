// The recording engine: one event into the ring of the current CPU of one
// consumer. The probes call it once per registered consumer for every hit.
#pragma once

#include "driver/kernel/kernel.h"
#include "driver/kernel/signal.h"
#include "driver/src/main/ppm_consumer.h"

// What a probe describes of one hit; shared by the calls for all consumers.
enum probe_source : u32 {
	PROBE_SRC_INTERNAL = 0,  // drop markers, built by the engine itself
	PROBE_SRC_SYSCALL = 1,   // arg0: saved registers, arg1: native number
	PROBE_SRC_SCHED = 2,     // arg0/arg1: prev/next task, exiting task, or CPU/0
	PROBE_SRC_SIGNAL = 3,    // arg0: signal number, arg1: siginfo or null
	PROBE_SRC_EXEC = 5,      // arg0: the exec's linux_binprm
	PROBE_SRC_FORK = 6,      // arg0: the new child task
};

struct probe_event_data {
	u32 source;
	u64 arg0;
	u64 arg1;
	u64 msg_index;  // sendmmsg/recvmmsg exits: the message this event describes
	s64 msg_total;  // sendmmsg/recvmmsg exits: written back after each filler
};

// Tracepoint slots, numbered as kmod_prog_names lists them. A consumer's
// tp_set has bit n set for each slot n it wants.
enum tp_slot : u32 {
	TP_SLOT_SYS_ENTER = 0,
	TP_SLOT_SYS_EXIT = 1,
	TP_SLOT_SCHED_PROCESS_EXIT = 2,
	TP_SLOT_SCHED_SWITCH = 3,
	TP_SLOT_PAGE_FAULT_USER = 4,
	TP_SLOT_PAGE_FAULT_KERNEL = 5,
	TP_SLOT_SIGNAL_DELIVER = 6,
	TP_SLOT_SCHED_PROC_FORK = 7,
	TP_SLOT_SCHED_PROC_EXEC = 8,
	TP_SLOT_COUNT = 9,
	// Not a slot: the drop markers, which reach a consumer whatever it chose.
	TP_SLOT_ALWAYS = 9,
};

extern const char *const kmod_prog_names[TP_SLOT_COUNT];

// Event types the engine and the probes name.
enum ppm_engine_event : u32 {
	EV_GENERIC_X = 1,
	EV_CLOSE_X = 5,
	EV_BIND_X = 21,
	EV_SENDMMSG_X = 51,
	EV_RECVMMSG_X = 55,
	EV_DROP_E = 148,
	EV_DROP_X = 149,
	EV_FCNTL_X = 151,
	EV_SCHED_SWITCH_E = 152,
	EV_PROCEXIT_E = 186,
	EV_CLONE_X = 223,
	EV_FORK_X = 225,
	EV_VFORK_X = 227,
	EV_SIGNALDELIVER_E = 232,
	EV_CPU_HOTPLUG_E = 244,
	EV_EXECVE_X = 293,
	EV_EXECVEAT_X = 331,
	EV_CLONE3_X = 335,
};

// Records `event_type` for `consumer`: 1 when a record was committed, 0 when
// the event was filtered, dropped or could not be written (counted in the
// ring's status page where it reached the ring). Called with preemption
// disabled inside the probe's RCU read-side section; never sleeps, never
// allocates, takes no lock.
int record_event_consumer(ppm_consumer_state *consumer, u32 event_type, u32 drop_flags, u64 ts,
			  probe_event_data *probe_data, u32 tp_slot);

// The six system call arguments from the saved registers. At system call
// exit x0 already holds the result, so argument 0 comes from orig_x0.
inline void ppm_syscall_get_arguments(const task_struct *, const pt_regs *regs, u64 *args)
{
	args[0] = regs->orig_x0;
	for (int i = 1; i < 6; ++i)
		args[i] = regs->regs[i];
}

// The sender's process id a signal delivery records: the siginfo's si_pid
// for the signals whose sender is meaningful, else 0.
u32 ppm_signal_sender(int sig, const kernel_siginfo *info);
