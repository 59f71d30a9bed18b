// Tracepoint attachment: finding the kernel's tracepoints by name, and
// merging the consumers' tracepoint sets into one attachment state with a
// reference mask per slot.
#include "driver/src/main/ppm_tracepoint.h"

#include <cerrno>
#include <cstring>

#include "driver/kernel/cpumask.h"
#include "driver/kernel/percpu.h"
#include "driver/kernel/rcu.h"
#include "driver/src/main/ppm_params.h"
#include "driver/src/main/ppm_probes.h"

struct tracepoint *tp_sys_enter;
struct tracepoint *tp_sys_exit;
struct tracepoint *tp_sched_process_exit;
struct tracepoint *tp_sched_switch;
struct tracepoint *tp_signal_deliver;
struct tracepoint *tp_sched_proc_fork;
struct tracepoint *tp_sched_proc_exec;

u32 g_tracepoints_attached;
u32 g_tracepoints_refs[TP_SLOT_COUNT];

namespace {

// What attaching a slot means: its tracepoint handle and its probe. Slots
// without a handle have nothing to register.
struct tp_slot_desc {
	struct tracepoint **handle;
	void *probe;
};

const tp_slot_desc g_tp_slots[TP_SLOT_COUNT] = {
	{&tp_sys_enter, reinterpret_cast<void *>(&syscall_enter_probe)},
	{&tp_sys_exit, reinterpret_cast<void *>(&syscall_exit_probe)},
	{&tp_sched_process_exit, reinterpret_cast<void *>(&syscall_procexit_probe)},
	{&tp_sched_switch, reinterpret_cast<void *>(&sched_switch_probe)},
	{nullptr, nullptr},  // page_fault_user
	{nullptr, nullptr},  // page_fault_kernel
	{&tp_signal_deliver, reinterpret_cast<void *>(&signal_deliver_probe)},
	{&tp_sched_proc_fork, reinterpret_cast<void *>(&sched_proc_fork_probe)},
	{&tp_sched_proc_exec, reinterpret_cast<void *>(&sched_proc_exec_probe)},
};

// The slots whose names the walk looks for, in the order it compares them.
const u32 g_searched_slots[] = {
	TP_SLOT_SYS_ENTER, TP_SLOT_SYS_EXIT,       TP_SLOT_SCHED_PROCESS_EXIT, TP_SLOT_SCHED_SWITCH,
	TP_SLOT_SIGNAL_DELIVER, TP_SLOT_SCHED_PROC_EXEC, TP_SLOT_SCHED_PROC_FORK,
};

int attach_slot(u32 slot)
{
	const tp_slot_desc &d = g_tp_slots[slot];
	if (!d.handle)
		return 0;
	// Only before a successful start can a handle be missing.
	if (!*d.handle)
		return -ENOENT;
	return tracepoint_probe_register(*d.handle, d.probe, nullptr);
}

void detach_slot(u32 slot)
{
	const tp_slot_desc &d = g_tp_slots[slot];
	if (!d.handle || !*d.handle)
		return;
	// Nothing to do about a failure: the probe is not attached either way.
	(void)tracepoint_probe_unregister(*d.handle, d.probe, nullptr);
}

}  // namespace

void visit_tracepoint(struct tracepoint *tp, void *)
{
	const char *name = tracepoint_name(tp);
	for (u32 slot : g_searched_slots) {
		if (strcmp(name, kmod_prog_names[slot]) == 0) {
			*g_tp_slots[slot].handle = tp;
			return;
		}
	}
}

void ppm_clear_tracepoint_handles()
{
	for (const tp_slot_desc &d : g_tp_slots)
		if (d.handle)
			*d.handle = nullptr;
}

void ppm_reset_tracepoint_state()
{
	g_tracepoints_attached = 0;
	for (u32 &mask : g_tracepoints_refs)
		mask = 0;
}

int ppm_apply_consumer_tracepoints(ppm_consumer_state *consumer, u32 tp_set)
{
	if (verbose)
		pr_info("consumer %p | requested tp set: %d", static_cast<void *>(consumer->owner_task), tp_set);

	// reg_index is below 32 and distinct among registered consumers, so M
	// names this consumer alone in every mask.
	const u32 own_bit = 1u << consumer->reg_index;
	int err = 0;
	u32 slot;
	for (slot = 0; slot < TP_SLOT_COUNT; ++slot) {
		const u32 slot_bit = 1u << slot;
		const bool wanted = tp_set & slot_bit;
		const bool attached = g_tracepoints_attached & slot_bit;
		u32 &mask = g_tracepoints_refs[slot];
		if (wanted && attached) {
			mask |= own_bit;
		} else if (!wanted && !attached) {
			mask &= ~own_bit;
		} else if (wanted) {
			if (mask != 0) {
				mask |= own_bit;
				continue;
			}
			// Registered before it counts as attached: a probe call may
			// start as soon as the registration returns.
			err = attach_slot(slot);
			if (err != 0) {
				pr_err("can't %s the %s tracepoint", "attach", kmod_prog_names[slot]);
				break;
			}
			g_tracepoints_attached |= slot_bit;
			mask |= own_bit;
		} else if (mask == own_bit) {
			detach_slot(slot);
			g_tracepoints_attached &= ~slot_bit;
			mask = 0;
		} else {
			mask &= ~own_bit;
		}
	}

	if (g_tracepoints_attached == 0) {
		// Once no probe call can still be running, nothing increments the
		// hit counters concurrently with their reset.
		synchronize_srcu(&tracepoint_srcu);
		synchronize_rcu();
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			WRITE_ONCE(per_cpu(g_n_tracepoint_hit, cpu), 0);
	}

	// The slots handled take the requested bits. A slot whose probe could
	// not be attached keeps its previous bit: recording it as held would
	// leave the consumer in a set no mask accounts for, receiving the
	// slot's events only while someone else happens to hold it.
	const u32 handled = (1u << slot) - 1;
	WRITE_ONCE(consumer->tp_set, (consumer->tp_set & ~handled) | (tp_set & handled));

	if (verbose)
		pr_info("consumer %p | set tp set: %d", static_cast<void *>(consumer->owner_task), consumer->tp_set);
	return err;
}

void set_consumer_tracepoints(ppm_consumer_state *consumer, u32 tp_set)
{
	// The one caller without a use for the outcome gives every slot up,
	// which cannot fail.
	(void)ppm_apply_consumer_tracepoints(consumer, tp_set);
}
