// Shared set-up of the recording-engine, probe and filler tests: a consumer
// built by the registry's own creation code, tables of test rows that stand
// in for the generated ones, and a reader of the records in a ring.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/kernel/cpumask.h"
#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_sched.h"
#include "driver/kernel/sim/sim_task.h"
#include "driver/schema/ppm_schema_tables.h"
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/main/ppm_params.h"
#include "driver/src/main/ppm_probes.h"
#include "driver/src/main/ppm_record.h"
#include "driver/src/ppm_events/ppm_events.h"
#include "driver/src/ppm_fillers/generic.h"
#include "driver/schema/ppm_fillers.h"

namespace engine_test {

constexpr u32 RING = 64 * 1024;
constexpr u32 ALL_SLOTS = (1u << TP_SLOT_COUNT) - 1;
constexpr u64 SEC = 1'000'000'000ULL;
constexpr u64 T0 = 1'700'000'000ULL * SEC;  // a whole second

// What a device open does to a consumer, without the device: find or
// create the consumer of `owner`, then open the ring of every online CPU
// (restoring the settings and resetting the ring each time). Null when the
// consumer cannot be created.
inline ppm_consumer_state *open_consumer(task_struct *owner)
{
	mutex_lock(&g_consumer_mutex);
	ppm_consumer_state *c = ppm_find_consumer(owner);
	if (!c && ppm_count_consumers() < max_consumers)
		c = ppm_create_consumer(owner);
	if (c) {
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			ppm_cpu_ring *ring = ppm_consumer_ring(c, cpu);
			if (!ring->allocated || ring->open)
				continue;
			ppm_reset_consumer_settings(c);
			reset_ring_buffer(ring);
			ring->open = true;
		}
	}
	mutex_unlock(&g_consumer_mutex);
	return c;
}

// What the release of every ring does.
inline void close_consumer(ppm_consumer_state *c)
{
	mutex_lock(&g_consumer_mutex);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		ppm_consumer_ring(c, cpu)->open = false;
	check_remove_consumer(c, true);
	mutex_unlock(&g_consumer_mutex);
}

// As the control commands set them: probes may be reading them already.
inline void want_everything(ppm_consumer_state *c)
{
	WRITE_ONCE(c->tp_set, ALL_SLOTS);
	for (auto &w : c->syscall_mask)
		WRITE_ONCE(w, ~0UL);
}

inline void set_dropping(ppm_consumer_state *c, u32 ratio)
{
	c->drop_mode = 1;
	c->sample_ratio = ratio;
	c->sample_interval_ns = static_cast<u32>(SEC / ratio);
}

// One decoded record.
struct record {
	ppm_event_header hdr;
	std::vector<std::vector<u8>> params;

	u64 u(size_t i) const
	{
		u64 v = 0;
		memcpy(&v, params.at(i).data(), std::min<size_t>(8, params.at(i).size()));
		return v;
	}
	s64 s(size_t i) const { return static_cast<s64>(u(i)); }
};

// The records between tail and head of CPU `cpu`'s ring, read as a
// consumer of the doubly mapped ring would (offsets modulo the ring size).
// With `consume`, tail moves to head.
inline std::vector<record> read_ring(ppm_consumer_state *c, unsigned int cpu = 0, bool consume = false)
{
	ppm_cpu_ring *ring = ppm_consumer_ring(c, cpu);
	const u32 R = static_cast<u32>(c->ring_bytes);
	auto at = [&](u32 off, void *dst, u32 n) {
		for (u32 i = 0; i < n; ++i)
			static_cast<u8 *>(dst)[i] = ring->data[(off + i) % R];
	};
	std::vector<record> out;
	u32 head = smp_load_acquire(&ring->status->head);
	u32 off = ring->status->tail;
	while (off != head) {
		record r;
		at(off, &r.hdr, sizeof r.hdr);
		EXPECT_GE(r.hdr.len, PPM_HEADER_LEN + 2 * r.hdr.nparams) << "record at " << off;
		std::vector<u16> lens(r.hdr.nparams);
		at(off + PPM_HEADER_LEN, lens.data(), 2 * r.hdr.nparams);
		u32 p = off + PPM_HEADER_LEN + 2 * r.hdr.nparams;
		u32 sum = 0;
		for (u16 l : lens) {
			std::vector<u8> v(l);
			at(p, v.data(), l);
			r.params.push_back(std::move(v));
			p += l;
			sum += l;
		}
		EXPECT_EQ(r.hdr.len, PPM_HEADER_LEN + 2 * r.hdr.nparams + sum);
		out.push_back(std::move(r));
		off = (off + out.back().hdr.len) % R;
	}
	if (consume)
		ring->status->tail = head;
	return out;
}

inline std::vector<u16> types_of(const std::vector<record> &recs)
{
	std::vector<u16> t;
	for (const auto &r : recs)
		t.push_back(r.hdr.type);
	return t;
}

inline ppm_ring_status &status_of(ppm_consumer_state *c, unsigned int cpu = 0)
{
	return *ppm_consumer_ring(c, cpu)->status;
}

inline bool log_has(const std::string &text)
{
	for (const auto &l : sim::log_lines())
		if (l.text.find(text) != std::string::npos)
			return true;
	return false;
}

inline size_t log_count(const std::string &text)
{
	size_t n = 0;
	for (const auto &l : sim::log_lines())
		n += l.text.find(text) != std::string::npos;
	return n;
}

// Copies of the generated event, fillers and routing tables, installed in
// place of them while the object lives, so that a test can give a row
// other parameters, another filler or another route.
class test_tables {
public:
	test_tables()
		: events_(g_event_info, g_event_info + PPM_EVENT_MAX),
		  fillers_(g_ppm_events, g_ppm_events + PPM_EVENT_MAX),
		  routes_(g_syscall_table, g_syscall_table + SYSCALL_TABLE_SIZE)
	{
		g_ppm_event_schema = events_.data();
		g_ppm_filler_table = fillers_.data();
		g_ppm_syscall_routes = routes_.data();
	}
	~test_tables()
	{
		g_ppm_event_schema = g_event_info;
		g_ppm_filler_table = g_ppm_events;
		g_ppm_syscall_routes = g_syscall_table;
	}
	test_tables(const test_tables &) = delete;
	test_tables &operator=(const test_tables &) = delete;

	// Row `type`: parameters of the given types (named p0, p1, ...).
	void row(u32 type, std::initializer_list<u32> param_types, filler_callback filler)
	{
		ppm_event_desc &d = events_[type];
		memset(&d, 0, sizeof d);
		snprintf(d.name, sizeof d.name, "test%u", type);
		d.nparams = static_cast<u32>(param_types.size());
		u32 i = 0;
		for (u32 t : param_types) {
			snprintf(d.params[i].name, sizeof d.params[i].name, "p%u", i);
			d.params[i].type = t;
			++i;
		}
		fillers_[type] = {};
		fillers_[type].filler = filler;
	}
	void filler(u32 type, filler_callback f) { fillers_[type].filler = f; }
	void route(u32 nr, u32 flags, u32 enter_type, u32 exit_type, u32 code = 0)
	{
		routes_[nr] = {flags, enter_type, exit_type, code};
	}

private:
	std::vector<ppm_event_desc> events_;
	std::vector<ppm_filler_entry> fillers_;
	std::vector<syscall_route> routes_;
};

// A filler that writes every parameter of its row as an empty one.
inline int fill_empty(filler_args *args)
{
	while (args->curarg < args->nargs) {
		int res = push_empty_param(args);
		if (res != PPM_OK)
			return res;
	}
	return PPM_OK;
}

// The seven probes, attached to the sim's tracepoints while it lives.
class attached_probes {
public:
	attached_probes()
	{
		for (const auto &p : probes_)
			EXPECT_EQ(sim::attach_probe(sim::kernel_tracepoint(p.id), p.fn, nullptr), 0);
	}
	~attached_probes()
	{
		for (const auto &p : probes_)
			sim::detach_probe(sim::kernel_tracepoint(p.id), p.fn, nullptr);
	}
	attached_probes(const attached_probes &) = delete;
	attached_probes &operator=(const attached_probes &) = delete;

private:
	struct entry {
		sim::tracepoint_id id;
		void *fn;
	};
	const entry probes_[7] = {
		{sim::TP_SYS_ENTER, reinterpret_cast<void *>(&syscall_enter_probe)},
		{sim::TP_SYS_EXIT, reinterpret_cast<void *>(&syscall_exit_probe)},
		{sim::TP_SCHED_PROCESS_EXIT, reinterpret_cast<void *>(&syscall_procexit_probe)},
		{sim::TP_SCHED_SWITCH, reinterpret_cast<void *>(&sched_switch_probe)},
		{sim::TP_SIGNAL_DELIVER, reinterpret_cast<void *>(&signal_deliver_probe)},
		{sim::TP_SCHED_PROCESS_FORK, reinterpret_cast<void *>(&sched_proc_fork_probe)},
		{sim::TP_SCHED_PROCESS_EXEC, reinterpret_cast<void *>(&sched_proc_exec_probe)},
	};
};

inline void clear_hits()
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; ++cpu)
		per_cpu(g_n_tracepoint_hit, cpu) = 0;
}

inline u64 total_hits()
{
	u64 n = 0;
	for (unsigned int cpu = 0; cpu < NR_CPUS; ++cpu)
		n += per_cpu(g_n_tracepoint_hit, cpu);
	return n;
}

// A fresh sim with one consumer that wants everything.
class engine_fixture : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::reset();
		saved_dim_ = g_buffer_bytes_dim;
		g_buffer_bytes_dim = RING;
		verbose = false;
		clear_hits();
		sim::set_realtime_ns(T0);
		owner = sim::create_task(900, 900);
		task = sim::create_task(100, 100);
		sim::set_current(task);
		consumer = open_consumer(owner);
		ASSERT_NE(consumer, nullptr);
		want_everything(consumer);
		sim::clear_log();
	}
	void TearDown() override
	{
		sim::set_cpu(0);
		for (ppm_consumer_state *c : extra_)
			close_consumer(c);
		if (consumer)
			close_consumer(consumer);
		g_buffer_bytes_dim = saved_dim_;
		verbose = false;
		clear_hits();
	}

	// A second consumer, closed at tear-down.
	ppm_consumer_state *another_consumer(s32 tid)
	{
		ppm_consumer_state *c = open_consumer(sim::create_task(tid, tid));
		EXPECT_NE(c, nullptr);
		if (c) {
			want_everything(c);
			extra_.push_back(c);
		}
		return c;
	}

	// An event of the system-call source for native number `nr` with the
	// task's registers as they are (set x0 and x1 first).
	int record_syscall(u32 type, long nr, u32 flags, u64 ts, u32 slot = TP_SLOT_SYS_EXIT)
	{
		regs.syscallno = static_cast<s32>(nr);
		probe_event_data d = {};
		d.source = PROBE_SRC_SYSCALL;
		d.arg0 = reinterpret_cast<u64>(&regs);
		d.arg1 = static_cast<u64>(nr);
		return record_event_consumer(consumer, type, flags, ts, &d, slot);
	}

	int record_sched(u32 type, u64 a0, u64 a1, u32 flags, u64 ts, u32 slot, ppm_consumer_state *c = nullptr)
	{
		probe_event_data d = {};
		d.source = PROBE_SRC_SCHED;
		d.arg0 = a0;
		d.arg1 = a1;
		return record_event_consumer(c ? c : consumer, type, flags, ts, &d, slot);
	}

	unsigned long saved_dim_ = 0;
	std::vector<ppm_consumer_state *> extra_;
	task_struct *owner = nullptr;
	task_struct *task = nullptr;
	ppm_consumer_state *consumer = nullptr;
	pt_regs regs = {};
};

// A parameter of a record by its row's name, as bytes.
inline std::string param(const record &r, const char *name)
{
	const ppm_event_desc &row = g_event_info[r.hdr.type];
	for (u32 i = 0; i < row.nparams; ++i)
		if (strcmp(row.params[i].name, name) == 0) {
			const auto &v = r.params.at(i);
			return std::string(v.begin(), v.end());
		}
	ADD_FAILURE() << "no parameter " << name;
	return {};
}

// The same parameter read as an unsigned number of its width.
inline u64 num(const record &r, const char *name)
{
	std::string v = param(r, name);
	u64 x = 0;
	memcpy(&x, v.data(), std::min<size_t>(8, v.size()));
	return x;
}

}  // namespace engine_test
