// The kernel's tracepoints as the live backend has them: the seven the
// tracer can fire, each one slot of the tracer's hook table.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "driver/kernel/live/tracer.h"
#include "driver/kernel/tracepoint.h"

struct tracepoint {
	const char *name;
	live::tracepoint_hooks::slot live::tracepoint_hooks::*slot;
};

// Probe calls in flight: the tracer counts each call (see live::fire), so
// that a wait can tell when every call that began before it has ended.
struct srcu_struct {
	std::atomic<long> active{0};
	std::atomic<unsigned long> ended{0};
};

struct srcu_struct tracepoint_srcu;

namespace {

tracepoint g_tracepoints[] = {
	{"sys_enter", &live::tracepoint_hooks::sys_enter},
	{"sys_exit", &live::tracepoint_hooks::sys_exit},
	{"sched_process_exit", &live::tracepoint_hooks::sched_process_exit},
	// Never fires: a context switch of a traced task cannot be observed
	// from user space. Attaching it succeeds all the same.
	{"sched_switch", &live::tracepoint_hooks::sched_switch},
	{"signal_deliver", &live::tracepoint_hooks::signal_deliver},
	{"sched_process_fork", &live::tracepoint_hooks::sched_process_fork},
	{"sched_process_exec", &live::tracepoint_hooks::sched_process_exec},
};

}  // namespace

namespace live {

void probe_call_begin() noexcept { tracepoint_srcu.active.fetch_add(1, std::memory_order_seq_cst); }
void probe_call_end() noexcept
{
	tracepoint_srcu.ended.fetch_add(1, std::memory_order_relaxed);
	tracepoint_srcu.active.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace live

const char *tracepoint_name(const struct tracepoint *tp) { return tp->name; }

void for_each_kernel_tracepoint(void (*fct)(struct tracepoint *tp, void *priv), void *priv)
{
	for (tracepoint &tp : g_tracepoints)
		fct(&tp, priv);
}

// One probe per tracepoint: the driver attaches each of its probes once, and
// a second, different probe is refused with -EBUSY.
int tracepoint_probe_register(struct tracepoint *tp, void *probe, void *data)
{
	live::tracepoint_hooks::slot &s = live::hooks().*(tp->slot);
	void *cur = s.probe.load(std::memory_order_acquire);
	if (cur == probe && s.data.load() == data)
		return -EEXIST;
	if (cur)
		return -EBUSY;
	// The data first: a call that sees the probe sees its data.
	s.data.store(data, std::memory_order_release);
	s.probe.store(probe, std::memory_order_release);
	return 0;
}

int tracepoint_probe_unregister(struct tracepoint *tp, void *probe, void *data)
{
	live::tracepoint_hooks::slot &s = live::hooks().*(tp->slot);
	if (s.probe.load(std::memory_order_acquire) != probe || s.data.load() != data)
		return -ENOENT;
	s.probe.store(nullptr, std::memory_order_seq_cst);
	return 0;
}

void synchronize_srcu(struct srcu_struct *ssp)
{
	// A call that began before this wait has raised `active`; one that
	// begins after it finds the probe detached. Wait until the count of
	// calls in flight has been zero once.
	while (ssp->active.load(std::memory_order_seq_cst) != 0)
		std::this_thread::yield();
}
