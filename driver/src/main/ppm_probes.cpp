// The tracepoint probes and their dispatch to every consumer.
#include "driver/src/main/ppm_probes.h"

#include "driver/kernel/rcu.h"
#include "driver/schema/ppm_schema_tables.h"
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/main/ppm_record.h"

DEFINE_PER_CPU(u64, g_n_tracepoint_hit);

const syscall_route *g_ppm_syscall_routes = g_syscall_table;

// Probe signatures are fixed by the tracepoints; check them here, where a
// mismatch would otherwise only show as a failed registration.
static_assert(std::is_same_v<decltype(&syscall_enter_probe), sys_enter_probe_t>);
static_assert(std::is_same_v<decltype(&syscall_exit_probe), sys_exit_probe_t>);
static_assert(std::is_same_v<decltype(&syscall_procexit_probe), sched_process_exit_probe_t>);
static_assert(std::is_same_v<decltype(&sched_switch_probe), sched_switch_probe_t>);
static_assert(std::is_same_v<decltype(&signal_deliver_probe), signal_deliver_probe_t>);
static_assert(std::is_same_v<decltype(&sched_proc_fork_probe), sched_process_fork_probe_t>);
static_assert(std::is_same_v<decltype(&sched_proc_exec_probe), sched_process_exec_probe_t>);

namespace {

constexpr long NR_OPENAT = 56;
constexpr long NR_CONNECT = 203;
constexpr long NR_OPENAT2 = 437;

inline bool current_is_compat() { return test_thread_flag(TIF_32BIT); }
inline bool current_is_kthread() { return task_flags(get_current()) & PF_KTHREAD; }

// One event of one hit for every consumer, newest first. Consumers removed
// meanwhile stay valid until the read-side section ends.
void dispatch(u32 event_type, u32 drop_flags, u64 ts, probe_event_data *data, u32 slot)
{
	ppm_consumer_state *consumer;
	rcu_read_lock();
	list_for_each_entry_rcu(consumer, &g_consumer_list, link)
		record_event_consumer(consumer, event_type, drop_flags, ts, data, slot);
	rcu_read_unlock();
}

inline u64 now() { return ktime_get_with_offset(TK_OFFS_REAL); }

// A zero result of these calls is the new task's side of a fork, or an exec
// that succeeded: the fork and exec probes record those instead.
bool recorded_by_process_probes(u32 exit_type)
{
	switch (exit_type) {
	case EV_CLONE_X:
	case EV_FORK_X:
	case EV_VFORK_X:
	case EV_EXECVE_X:
	case EV_EXECVEAT_X:
	case EV_CLONE3_X:
		return true;
	default:
		return false;
	}
}

}  // namespace

void syscall_enter_probe(void *, pt_regs *regs, long id)
{
	probe_event_data data = {};
	if (id < 0)
		return;
	data.arg1 = static_cast<u64>(id);
	// Only these three are recorded at entry, so that a consumer sees their
	// arguments before the kernel acts on them. Tested before the compat
	// check: every other call costs one comparison (neither is counted).
	if (id != NR_OPENAT && id != NR_CONNECT && id != NR_OPENAT2)
		return;
	if (current_is_compat())
		return;
	this_cpu_inc(g_n_tracepoint_hit);
	data.source = PROBE_SRC_SYSCALL;
	data.arg0 = reinterpret_cast<u64>(regs);

	const syscall_route &r = g_ppm_syscall_routes[id];
	if (!(r.flags & UF_USED)) {
		pr_err("Event associated to syscall ID %ld doesn't have an UF_USED flag. This is a bug, as the "
		       "syscall_enter probe is meant only for calling fillers for system calls supporting TOCTOU "
		       "mitigation through enter event generation",
		       id);
		return;
	}
	dispatch(r.enter_type, r.flags, now(), &data, TP_SLOT_SYS_ENTER);
}

void syscall_exit_probe(void *, pt_regs *regs, long ret)
{
	probe_event_data data = {};
	s32 nr = regs->syscallno;
	data.arg1 = static_cast<u64>(static_cast<s64>(nr));
	if (nr < 0)
		return;
	data.source = PROBE_SRC_SYSCALL;
	data.arg0 = reinterpret_cast<u64>(regs);
	if (current_is_compat())
		return;
	this_cpu_inc(g_n_tracepoint_hit);
	if (nr >= static_cast<s32>(SYSCALL_TABLE_SIZE))
		return;

	const syscall_route &r = g_ppm_syscall_routes[nr];
	u32 type = r.exit_type;
	if (recorded_by_process_probes(type) && ret == 0)
		return;

	if (type == EV_SENDMMSG_X || type == EV_RECVMMSG_X) {
		// One event per message: each filler reports the call's message
		// count in msg_total, so the loop ends after the last message, or
		// after one pass when the call failed or moved none. The fixed
		// bound keeps a filler that reports nonsense from holding the CPU.
		data.msg_total = PPM_MMSG_LOOP_MAX;
		for (s64 i = 0; i < data.msg_total && i < PPM_MMSG_LOOP_MAX; ++i) {
			data.msg_index = static_cast<u64>(i);
			dispatch(type, r.flags, now(), &data, TP_SLOT_SYS_EXIT);
		}
		return;
	}

	if (r.flags & UF_USED)
		dispatch(type, r.flags, now(), &data, TP_SLOT_SYS_EXIT);
	else
		dispatch(EV_GENERIC_X, UF_SHED, now(), &data, TP_SLOT_SYS_EXIT);
}

void syscall_procexit_probe(void *, task_struct *p)
{
	this_cpu_inc(g_n_tracepoint_hit);
	if (current_is_kthread())
		return;
	probe_event_data data = {};
	data.source = PROBE_SRC_SCHED;
	data.arg0 = reinterpret_cast<u64>(p);
	data.arg1 = reinterpret_cast<u64>(p);
	dispatch(EV_PROCEXIT_E, UF_KEEP, now(), &data, TP_SLOT_SCHED_PROCESS_EXIT);
}

void sched_switch_probe(void *, bool, task_struct *prev, task_struct *next)
{
	this_cpu_inc(g_n_tracepoint_hit);
	probe_event_data data = {};
	data.source = PROBE_SRC_SCHED;
	data.arg0 = reinterpret_cast<u64>(prev);
	data.arg1 = reinterpret_cast<u64>(next);
	// Inside the scheduler: UF_QUIET keeps every log line off this path.
	dispatch(EV_SCHED_SWITCH_E, UF_SHED | UF_QUIET, now(), &data, TP_SLOT_SCHED_SWITCH);
}

void signal_deliver_probe(void *, int sig, kernel_siginfo *info, k_sigaction *)
{
	this_cpu_inc(g_n_tracepoint_hit);
	probe_event_data data = {};
	data.source = PROBE_SRC_SIGNAL;
	data.arg0 = static_cast<u64>(static_cast<s64>(sig));
	// The kernel passes 0 or 1 in place of a siginfo for signals without one.
	uintptr_t raw = reinterpret_cast<uintptr_t>(info);
	data.arg1 = raw > 1 ? static_cast<u64>(raw) : 0;
	dispatch(EV_SIGNALDELIVER_E, UF_USED | UF_SHED, now(), &data, TP_SLOT_SIGNAL_DELIVER);
}

void sched_proc_fork_probe(void *, task_struct *, task_struct *child)
{
	this_cpu_inc(g_n_tracepoint_hit);
	if (current_is_kthread())
		return;
	probe_event_data data = {};
	data.source = PROBE_SRC_FORK;
	data.arg0 = reinterpret_cast<u64>(child);
	dispatch(EV_CLONE_X, UF_KEEP, now(), &data, TP_SLOT_SCHED_PROC_FORK);
}

void sched_proc_exec_probe(void *, task_struct *, s32, linux_binprm *bprm)
{
	this_cpu_inc(g_n_tracepoint_hit);
	if (current_is_kthread())
		return;
	probe_event_data data = {};
	data.source = PROBE_SRC_EXEC;
	data.arg0 = reinterpret_cast<u64>(bprm);
	dispatch(EV_EXECVE_X, UF_KEEP, now(), &data, TP_SLOT_SCHED_PROC_EXEC);
}
