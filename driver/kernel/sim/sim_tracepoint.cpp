// The sim's tracepoint registry as the kernel layer answers it: the walk
// over the kernel's tracepoints, probe registration on the sim's attachment
// table (sim_sched), and the waits for probe calls still running. Tests can
// leave tracepoints out of the kernel and make registrations fail.
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "driver/kernel/rcu.h"
#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_device.h"
#include "driver/kernel/sim/sim_sched.h"
#include "driver/kernel/tracepoint.h"

// Probe calls in the sim run inside RCU read-side sections (sim_sched's
// fire), so a grace period waits for them; the structure only counts waits.
struct srcu_struct {
	std::atomic<unsigned long> syncs{0};
};

struct srcu_struct tracepoint_srcu;

namespace sim {
namespace {

struct register_failure {
	unsigned int countdown = 0;
	int err = 0;
};

struct tracepoint_state {
	std::mutex lock;
	std::array<bool, TP_COUNT> hidden{};
	std::array<register_failure, TP_COUNT> failures{};
	unsigned long registrations = 0;
};

tracepoint_state &state()
{
	static tracepoint_state s;
	return s;
}

// The id of one of the seven, or TP_COUNT for the others.
tracepoint_id id_of(const struct tracepoint *tp)
{
	for (unsigned int i = 0; i < TP_COUNT; ++i)
		if (kernel_tracepoint(static_cast<tracepoint_id>(i)) == tp)
			return static_cast<tracepoint_id>(i);
	return TP_COUNT;
}

void reset_tracepoints()
{
	tracepoint_state &s = state();
	std::lock_guard g(s.lock);
	s.hidden = {};
	s.failures = {};
	s.registrations = 0;
	tracepoint_srcu.syncs = 0;
}

[[maybe_unused]] const bool g_registered = (on_reset(&reset_tracepoints), true);

}  // namespace

void hide_tracepoint(tracepoint_id id, bool hidden)
{
	tracepoint_state &s = state();
	std::lock_guard g(s.lock);
	if (id < TP_COUNT)
		s.hidden[id] = hidden;
}

void fail_probe_register(tracepoint_id id, int err, unsigned int nth)
{
	tracepoint_state &s = state();
	std::lock_guard g(s.lock);
	if (id < TP_COUNT)
		s.failures[id] = {nth, err};
}

unsigned long probe_registrations()
{
	tracepoint_state &s = state();
	std::lock_guard g(s.lock);
	return s.registrations;
}

unsigned long tracepoint_srcu_syncs() { return tracepoint_srcu.syncs.load(); }

}  // namespace sim

// ---- the kernel layer, as the sim answers it ----

void for_each_kernel_tracepoint(void (*fct)(struct tracepoint *tp, void *priv), void *priv)
{
	for (unsigned int i = 0; i < sim::kernel_tracepoint_count(); ++i) {
		struct tracepoint *tp = sim::kernel_tracepoint_at(i);
		const sim::tracepoint_id id = sim::id_of(tp);
		bool hidden;
		{
			sim::tracepoint_state &s = sim::state();
			std::lock_guard g(s.lock);
			hidden = id < sim::TP_COUNT && s.hidden[id];
		}
		if (!hidden)
			fct(tp, priv);
	}
}

int tracepoint_probe_register(struct tracepoint *tp, void *probe, void *data)
{
	const sim::tracepoint_id id = sim::id_of(tp);
	{
		sim::tracepoint_state &s = sim::state();
		std::lock_guard g(s.lock);
		if (id < sim::TP_COUNT) {
			sim::register_failure &f = s.failures[id];
			if (f.countdown != 0 && --f.countdown == 0)
				return f.err;
		}
	}
	int err = sim::attach_probe(tp, probe, data);
	if (err == 0) {
		sim::tracepoint_state &s = sim::state();
		std::lock_guard g(s.lock);
		++s.registrations;
	}
	return err;
}

int tracepoint_probe_unregister(struct tracepoint *tp, void *probe, void *data)
{
	return sim::detach_probe(tp, probe, data);
}

void synchronize_srcu(struct srcu_struct *ssp)
{
	++ssp->syncs;
	synchronize_rcu();
}
