// The recording engine's decisions: filters, failed calls, dropping mode and
// its markers, a full ring, the hotplug replacement, re-entry, the filler's
// result and parameter count, the per-type counters and the statistics line.
#include <gtest/gtest.h>

#include "tests/main/engine_test_support.h"

namespace engine_test {
namespace {

// Feeds single events to record_event_consumer and checks what the engine does with each: the
// return value, the records in the ring, the status counters, the log and the consumer's dropping
// state. Most tests go through the fixture's record_syscall and record_sched, which take the
// timestamp as an argument, so sampling and the statistics timer are tested without waiting. Rows
// with custom fillers are installed through test_tables for as long as that object lives. Cases in
// one loop share the consumer, so state left by one case has to be reset before the next. Two
// tests attach the real probes instead, to cover several consumers and nested events.
constexpr u64 MS = 1'000'000ULL;

using RecordEngine = engine_fixture;

// Each row changes one input of the filter. The slot is checked for every source except the
// markers' TP_SLOT_ALWAYS, while the system call mask is consulted only for PROBE_SRC_SYSCALL
// events.
TEST_F(RecordEngine, SlotAndSystemCallFilters)
{
	struct {
		const char *what;
		u32 tp_set;
		bool mask_bit;
		bool syscall_source;
		u32 slot;
		u32 type;
		bool recorded;
	} cases[] = {
		{"wanted slot and call", ALL_SLOTS, true, true, TP_SLOT_SYS_EXIT, EV_GENERIC_X, true},
		{"no slot at all", 0, true, true, TP_SLOT_SYS_EXIT, EV_GENERIC_X, false},
		{"another slot only", 1u << TP_SLOT_SCHED_SWITCH, true, true, TP_SLOT_SYS_EXIT, EV_GENERIC_X, false},
		{"call not in the mask", ALL_SLOTS, false, true, TP_SLOT_SYS_EXIT, EV_GENERIC_X, false},
		{"mask is for calls only", ALL_SLOTS, false, false, TP_SLOT_SCHED_SWITCH, EV_CPU_HOTPLUG_E, true},
		{"markers ignore the slots", 0, false, false, TP_SLOT_ALWAYS, EV_DROP_E, true},
		{"slot number out of range", ALL_SLOTS, true, false, 31, EV_CPU_HOTPLUG_E, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		reset_ring_buffer(ppm_consumer_ring(consumer, 0));
		ppm_consumer_ring(consumer, 0)->open = true;
		consumer->tp_set = c.tp_set;
		for (auto &w : consumer->syscall_mask)
			w = 0;
		// Bit 63 is the call number passed to record_syscall below; all other bits are clear, so
		// the row's mask_bit alone decides.
		if (c.mask_bit)
			set_bit(63, consumer->syscall_mask);
		int res;
		if (c.syscall_source) {
			res = record_syscall(c.type, 63, UF_USED, T0, c.slot);
		} else {
			probe_event_data d = {};
			d.source = c.type == EV_DROP_E ? PROBE_SRC_INTERNAL : PROBE_SRC_SCHED;
			res = record_event_consumer(consumer, c.type, UF_KEEP, T0, &d, c.slot);
		}
		EXPECT_EQ(res, c.recorded ? 1 : 0);
		// A filtered event costs no ring access: not even evt moves.
		EXPECT_EQ(status_of(consumer).evt, c.recorded ? 1u : 0u);
		EXPECT_EQ(read_ring(consumer).size(), c.recorded ? 1u : 0u);
	}
}

TEST_F(RecordEngine, DropFailedSkipsOnlyFailedExits)
{
	test_tables tables;
	tables.filler(306, fill_empty);
	tables.filler(307, fill_empty);
	struct {
		bool drop_failed;
		u32 type;
		u32 slot;
		s64 x0;
		bool recorded;
	} cases[] = {
		{true, 307, TP_SLOT_SYS_EXIT, -2, false},
		{true, 307, TP_SLOT_SYS_EXIT, 3, true},
		{true, 307, TP_SLOT_SYS_EXIT, 0, true},
		// At entry x0 is the first argument (here AT_FDCWD), not a result.
		{true, 306, TP_SLOT_SYS_ENTER, -100, true},
		{false, 307, TP_SLOT_SYS_EXIT, -2, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.type << " x0=" << c.x0 << " drop_failed=" << c.drop_failed);
		reset_ring_buffer(ppm_consumer_ring(consumer, 0));
		consumer->drop_failed = c.drop_failed;
		// The cast keeps the sign bits, so -2 reaches the engine as a negative 64-bit result just
		// as a failed call leaves it in x0.
		regs.regs[0] = static_cast<u64>(c.x0);
		EXPECT_EQ(record_syscall(c.type, 56, UF_USED | UF_KEEP, T0, c.slot), c.recorded ? 1 : 0);
		EXPECT_EQ(status_of(consumer).evt, c.recorded ? 1u : 0u);
	}
}

// On arm64 the result overwrites x0, so at exit the first argument survives only in orig_x0.
// Reading regs[0] would give -9 here instead of 11.
TEST_F(RecordEngine, SystemCallArgumentsComeFromOrigX0AndX1ToX5)
{
	u64 args[6];
	pt_regs r = {};
	r.orig_x0 = 11;
	r.regs[0] = static_cast<u64>(-9);  // the result, at exit
	for (int i = 1; i < 6; ++i)
		r.regs[i] = 20 + i;
	ppm_syscall_get_arguments(task, &r, args);
	EXPECT_EQ(args[0], 11u);
	for (int i = 1; i < 6; ++i)
		EXPECT_EQ(args[i], 20u + i);
}

// Dropping mode over a run of events: which records each one leaves.
TEST_F(RecordEngine, DroppingModeSamplesEachSecondAndMarksTheGaps)
{
	// The records expected from one event, oldest first. 148 is the drop-enter marker, 149 the
	// drop-exit marker and 1 the event itself.
	struct step {
		u64 at;  // ns after T0
		std::vector<u16> records;
	};
	// An event is kept while its offset within the second is below 10^9 / ratio ns. Ratio 4 keeps
	// the first 250 ms, so +249 ms is recorded and +250 ms starts dropping; ratio 128 keeps
	// 7812500 ns, so +7812499 is the last kept offset. Ratio 1 keeps the whole second and never
	// writes a marker.
	struct {
		u32 ratio;
		std::vector<step> steps;
	} cases[] = {
		{1, {{100 * MS, {1}}, {600 * MS, {1}}, {SEC + 999 * MS, {1}}}},
		{4,
		 {{100 * MS, {1}},
		  {600 * MS, {148}},
		  {700 * MS, {}},
		  {SEC + 100 * MS, {149, 1}},
		  {SEC + 249 * MS, {1}},
		  {SEC + 250 * MS, {148}},
		  {2 * SEC + 10 * MS, {149, 1}}}},
		{128,
		 {{1 * MS, {1}},
		  {7812499, {1}},
		  {7812500, {148}},
		  {500 * MS, {}},
		  {SEC, {149, 1}},
		  {SEC + 8 * MS, {148}}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "ratio " << c.ratio);
		reset_ring_buffer(ppm_consumer_ring(consumer, 0));
		// The dropping state belongs to the consumer and not to the ring, so it is cleared
		// separately. Left at 1 by the previous ratio, it would put a drop-exit marker before the
		// first event.
		consumer->dropping_now = 0;
		set_dropping(consumer, c.ratio);
		for (const auto &s : c.steps) {
			SCOPED_TRACE(testing::Message() << "at +" << s.at);
			record_syscall(EV_GENERIC_X, 63, UF_USED, T0 + s.at);
			// Consuming after each step leaves only this step's records for the comparison.
			auto recs = read_ring(consumer, 0, true);
			EXPECT_EQ(types_of(recs), s.records);
			for (const auto &r : recs) {
				// A marker carries the timestamp of the event that caused the transition, not the
				// exact edge of the window.
				EXPECT_EQ(r.hdr.ts, T0 + s.at);
				if (r.hdr.type == EV_DROP_E || r.hdr.type == EV_DROP_X) {
					EXPECT_EQ(r.u(0), c.ratio);
				}
			}
		}
		// Each marker found room when its transition happened, so none is owed at the end.
		EXPECT_EQ(consumer->pending_drop_enter, 0u);
		EXPECT_EQ(consumer->pending_drop_exit, 0u);
	}
}

// These rules come before the time window and are settled by type, result, fcntl command and
// flags. Failed close and bind calls and the F_GETFD and F_GETFL commands are discarded even with
// UF_KEEP; after that UF_KEEP wins over UF_SHED, and only what remains is sampled by time.
TEST_F(RecordEngine, DroppingModeRulesBeforeSampling)
{
	test_tables tables;
	for (u32 t : {EV_CLOSE_X, EV_BIND_X, EV_FCNTL_X})
		tables.filler(t, fill_empty);
	struct {
		const char *what;
		u32 type;
		s64 x0;
		u64 x1;
		u32 flags;
		u64 at;  // 100 ms: kept part at ratio 4; 600 ms: dropped part
		bool recorded;
	} cases[] = {
		{"failed close, even kept", EV_CLOSE_X, -9, 0, UF_USED | UF_KEEP, 100 * MS, false},
		{"close that worked", EV_CLOSE_X, 0, 0, UF_USED | UF_KEEP, 600 * MS, true},
		{"failed bind", EV_BIND_X, -98, 0, UF_USED | UF_KEEP, 100 * MS, false},
		{"fcntl F_GETFD", EV_FCNTL_X, 0, 1, UF_USED | UF_KEEP, 100 * MS, false},
		{"fcntl F_DUPFD", EV_FCNTL_X, 5, 0, UF_USED, 100 * MS, true},
		{"fcntl F_SETFD", EV_FCNTL_X, 0, 2, UF_USED, 100 * MS, true},
		{"fcntl F_GETFL", EV_FCNTL_X, 0, 3, UF_USED, 100 * MS, false},
		{"fcntl F_DUPFD_CLOEXEC goes on to sampling", EV_FCNTL_X, 5, 1030, UF_USED, 600 * MS, false},
		{"UF_KEEP in the dropped part", EV_GENERIC_X, 0, 0, UF_USED | UF_KEEP, 600 * MS, true},
		{"UF_SHED in the kept part", EV_GENERIC_X, 0, 0, UF_USED | UF_SHED, 100 * MS, false},
		{"UF_SHED and UF_KEEP", EV_GENERIC_X, 0, 0, UF_USED | UF_KEEP | UF_SHED, 600 * MS, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		reset_ring_buffer(ppm_consumer_ring(consumer, 0));
		set_dropping(consumer, 4);
		consumer->dropping_now = 0;
		regs.regs[0] = static_cast<u64>(c.x0);
		regs.regs[1] = c.x1;
		// The same call number serves all rows because the event type, not the number, selects the
		// rule. The number only has to pass the mask, which the fixture filled with ones.
		record_syscall(c.type, 25, c.flags, T0 + c.at);
		auto types = types_of(read_ring(consumer));
		// The only records are the event itself and, for the one case
		// that reaches sampling in the dropped part, the enter marker.
		bool has_event = std::find(types.begin(), types.end(), c.type) != types.end();
		EXPECT_EQ(has_event, c.recorded);
		// Leaves out the three fcntl rows that reach sampling. Of these, F_DUPFD_CLOEXEC at 600 ms
		// lies past the 250 ms window and does switch dropping_now on.
		if (c.flags & (UF_KEEP | UF_SHED) || c.x0 < 0 || c.x1 == 1 || c.x1 == 3) {
			EXPECT_EQ(consumer->dropping_now, 0u) << "kept and shed events change no state";
		}
	}
	// With dropping mode off, a failed close is an ordinary event.
	reset_ring_buffer(ppm_consumer_ring(consumer, 0));
	consumer->drop_mode = 0;
	regs.regs[0] = static_cast<u64>(-9);
	EXPECT_EQ(record_syscall(EV_CLOSE_X, 57, UF_USED | UF_KEEP, T0), 1);
}

TEST_F(RecordEngine, ContextSwitchesAreNeverRecordedWhileDroppingAndNeverLog)
{
	verbose = true;
	set_dropping(consumer, 2);
	task_struct *next = sim::create_task(101, 101);
	u64 last = ppm_consumer_ring(consumer, 0)->last_stats_ns;
	// With ratio 2 the window is 500 ms, so these times fall in the kept part, the dropped part
	// and the kept part of a later second. The last is also more than a second after the ring
	// reset, which shows that the statistics timer stays put too.
	for (u64 at : {10 * MS, 700 * MS, 3 * SEC})
		EXPECT_EQ(record_sched(EV_SCHED_SWITCH_E, reinterpret_cast<u64>(task), reinterpret_cast<u64>(next),
				       UF_SHED | UF_QUIET, T0 + at, TP_SLOT_SCHED_SWITCH),
			  0);
	EXPECT_TRUE(read_ring(consumer).empty());
	EXPECT_EQ(consumer->dropping_now, 0u);
	EXPECT_TRUE(sim::log_lines().empty());
	EXPECT_EQ(ppm_consumer_ring(consumer, 0)->last_stats_ns, last);
}

TEST_F(RecordEngine, FullRingLeavesTheMarkerPendingUntilTheNextEvent)
{
	verbose = true;
	set_dropping(consumer, 4);
	ppm_ring_status &st = status_of(consumer);
	// Free space is tail - head - 1, here 1 - 0 - 1 = 0. One byte always stays unused, so that
	// equal offsets can mean an empty ring.
	st.tail = 1;  // head 0, tail 1: not one byte free

	EXPECT_EQ(record_syscall(EV_GENERIC_X, 63, UF_USED, T0 + 600 * MS), 0);
	// The state changes even though its marker could not be written; the pending flag remembers
	// the debt. Without it a reader would see a gap with no start.
	EXPECT_EQ(consumer->dropping_now, 1u);
	EXPECT_EQ(consumer->pending_drop_enter, 1u);
	// The marker reached the ring and found no room; the event itself was
	// dropped by sampling and never reached it.
	EXPECT_EQ(st.evt, 1u);
	EXPECT_EQ(st.dr_buf, 1u);

	st.tail = 0;  // the consumer catches up
	// This event only triggers the retry. The owed marker is written first, then the event itself
	// is sampled out at 700 ms, hence the result 0 with one record in the ring.
	EXPECT_EQ(record_syscall(EV_GENERIC_X, 63, UF_USED, T0 + 700 * MS), 0);
	EXPECT_EQ(types_of(read_ring(consumer, 0, true)), (std::vector<u16>{148}));
	EXPECT_EQ(consumer->pending_drop_enter, 0u);
	EXPECT_EQ(log_count("drop enter event delayed insert"), 1u);

	// The transition back is on time: no delayed-insert line for it.
	EXPECT_EQ(record_syscall(EV_GENERIC_X, 63, UF_USED, T0 + SEC + 10 * MS), 1);
	EXPECT_EQ(types_of(read_ring(consumer, 0, true)), (std::vector<u16>{149, 1}));
	EXPECT_EQ(log_count("delayed insert"), 1u);
}

TEST_F(RecordEngine, PendingMarkersAreWrittenEnterFirstOnePerEvent)
{
	verbose = true;
	// Both flags are set by hand to fix the order. An event pays one debt, and the enter marker
	// goes first so that a reader never sees a gap end before it begins.
	consumer->pending_drop_enter = 1;
	consumer->pending_drop_exit = 1;
	// Dropping mode is off: the markers owed are written all the same.
	// (Half a second in, so that no statistics line is due.)
	record_syscall(EV_GENERIC_X, 63, UF_USED | UF_QUIET, T0 + SEC / 2);
	EXPECT_EQ(types_of(read_ring(consumer, 0, true)), (std::vector<u16>{148, 1}));
	EXPECT_TRUE(sim::log_lines().empty()) << "UF_QUIET events print no delayed-insert line";
	record_syscall(EV_GENERIC_X, 63, UF_USED, T0 + SEC / 2);
	EXPECT_EQ(types_of(read_ring(consumer, 0, true)), (std::vector<u16>{149, 1}));
	// Statistics lines contain "consumer:" as well, so a count of 1 proves that the delayed-insert
	// line is the only one printed.
	EXPECT_EQ(log_count("consumer:"), 1u);
	EXPECT_TRUE(log_has("drop exit event delayed insert"));
	EXPECT_EQ(consumer->pending_drop_exit, 0u);
}

TEST_F(RecordEngine, RecordPastTheRingEndIsPublishedWrapped)
{
	ppm_ring_status &st = status_of(consumer);
	// Equal offsets make the ring empty, so nearly all of it is free although only 10 bytes lie
	// before its end.
	st.head = st.tail = RING - 10;
	EXPECT_EQ(record_syscall(EV_GENERIC_X, 0, UF_USED, T0), 1);
	// 26 + 2 x 2 + 2 + 2 bytes: 24 of them beyond the end.
	EXPECT_EQ(st.head, 24u);
	auto recs = read_ring(consumer);
	ASSERT_EQ(recs.size(), 1u);
	// The record starts at RING - 10; after 26 header bytes and 4 length bytes this value lies at
	// offsets 20 and 21, past the wrap. Reading 159 back proves that the wrapped part was stored
	// correctly.
	EXPECT_EQ(recs[0].u(0), 159u);
}

TEST_F(RecordEngine, OffsetsOutsideTheRingAreTreatedAsNoRoom)
{
	ppm_ring_status &st = status_of(consumer);
	// With head 0 and tail RING + 100 a plain tail - head - 1 would give RING + 99 free bytes,
	// more than the ring holds. The range has to be checked before the offsets are used for space
	// or addresses.
	for (auto [head, tail] : {std::pair<u32, u32>{0, RING + 100}, {RING + RING_SLACK_BYTES, 0}, {~0u, 5}}) {
		st.head = head;
		st.tail = tail;
		// The ring is not reset between the pairs, so dr_buf keeps growing and each pass compares
		// with its own starting value.
		u64 dr = st.dr_buf;
		EXPECT_EQ(record_syscall(EV_GENERIC_X, 0, UF_USED, T0), 0);
		EXPECT_EQ(st.dr_buf, dr + 1);
		EXPECT_EQ(st.head, head);
	}
}

// Builds a consumer that has no ring on CPU 2. The order matters: open_consumer opens rings for
// online CPUs only, so CPU 2 is offline while late is created and comes back afterwards. The
// fixture's first consumer was opened earlier and does have a ring there.
class RecordEngineHotplug : public engine_fixture {
protected:
	void SetUp() override
	{
		engine_fixture::SetUp();
		sim::set_cpu_online(2, false);
		late = another_consumer(950);
		sim::set_cpu_online(2, true);
	}
	ppm_consumer_state *late = nullptr;
};

TEST_F(RecordEngineHotplug, EventOnACpuWithoutRingIsReportedOnCpu0)
{
	ASSERT_FALSE(ppm_consumer_ring(late, 2)->allocated);
	auto event = [&](unsigned int cpu) {
		sim::set_cpu(static_cast<int>(cpu));
		return record_sched(EV_CPU_HOTPLUG_E, 77, 0, UF_KEEP, T0, TP_SLOT_SCHED_SWITCH, late);
	};
	// Without a ring on this CPU the event is lost, and the consumer only remembers the CPU
	// number. The report is left to CPU 0, whose ring it does have.
	EXPECT_EQ(event(2), 0);
	EXPECT_EQ(late->pending_hotplug_cpu, 2);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		// The ring of CPU 2 was not allocated and may have no status area, so the pointer is
		// checked before status_of dereferences it.
		if (ppm_consumer_ring(late, cpu)->status) {
			EXPECT_EQ(status_of(late, cpu).evt, 0u) << "nothing counted";
		}
	}

	// Another CPU records normally and leaves the report for CPU 0.
	EXPECT_EQ(event(1), 1);
	EXPECT_EQ(late->pending_hotplug_cpu, 2);

	// CPU 0's ring is full: the replacement is not committed, stays owed.
	status_of(late, 0).tail = 1;
	EXPECT_EQ(event(0), 0);
	EXPECT_EQ(late->pending_hotplug_cpu, 2);
	EXPECT_EQ(status_of(late, 0).cs, 0u) << "the replacement is not counted as a scheduler event";
	status_of(late, 0).tail = 0;

	// The replacement takes the place of the event and is not added to it: this call's argument 77
	// is not recorded, and the record names CPU 2 instead. Only a committed replacement sets the
	// pending CPU back to -1.
	EXPECT_EQ(event(0), 1);
	EXPECT_EQ(late->pending_hotplug_cpu, -1);
	EXPECT_EQ(event(0), 1);
	auto recs = read_ring(late, 0);
	ASSERT_EQ(recs.size(), 2u);
	EXPECT_EQ(recs[0].hdr.type, EV_CPU_HOTPLUG_E);
	EXPECT_EQ(recs[0].u(0), 2u);  // cpu
	EXPECT_EQ(recs[0].u(1), 0u);  // action
	EXPECT_EQ(recs[1].u(0), 77u);  // the event as the probe built it
}

// One probe hit is offered to all consumers, newest first, so late is served before the older
// consumer. If the replacement changed the shared event data, the older one would record a hotplug
// event instead of its system call.
TEST_F(RecordEngineHotplug, ReplacementIsPrivateToTheConsumer)
{
	attached_probes probes;
	sim::set_cpu(2);
	sim::syscall(task, 0, {}, 0);
	sim::set_cpu(0);
	sim::syscall(task, 0, {}, 0);
	EXPECT_EQ(types_of(read_ring(late, 0)), (std::vector<u16>{EV_CPU_HOTPLUG_E}));
	EXPECT_EQ(types_of(read_ring(consumer, 0)), (std::vector<u16>{EV_GENERIC_X}));
	EXPECT_EQ(types_of(read_ring(consumer, 2)), (std::vector<u16>{EV_GENERIC_X}));
}

// A filler that is interrupted on its CPU by another event for the same
// consumer: the inner event is abandoned and counted, the outer one is
// recorded whole.
ppm_consumer_state *g_reentered = nullptr;

int reentering_filler(filler_args *args)
{
	probe_event_data d = {};
	d.source = PROBE_SRC_SCHED;
	// Runs while the outer record is still being filled and the ring is marked busy, so the nested
	// call must give up at the guard and return 0.
	EXPECT_EQ(record_event_consumer(g_reentered, EV_CPU_HOTPLUG_E, UF_KEEP, T0, &d, TP_SLOT_SCHED_SWITCH), 0);
	return f_sys_generic(args);
}

TEST_F(RecordEngine, ReentryOnTheSameRingIsCountedInPr)
{
	test_tables tables;
	tables.filler(EV_GENERIC_X, reentering_filler);
	g_reentered = consumer;
	EXPECT_EQ(record_syscall(EV_GENERIC_X, 0, UF_USED, T0), 1);
	ppm_ring_status &st = status_of(consumer);
	EXPECT_EQ(st.pr, 1u);
	EXPECT_EQ(st.cs, 1u) << "cs is counted before the guard";
	// evt is counted after the guard, so only the outer event moves it, whereas the scheduler
	// counter comes before the guard and includes the abandoned one.
	EXPECT_EQ(st.evt, 1u);
	EXPECT_EQ(types_of(read_ring(consumer)), (std::vector<u16>{EV_GENERIC_X}));
	// The guard must be released once the outer record is done; if it stayed set, later events on
	// this ring would all end up in pr.
	EXPECT_EQ(atomic_read(&ppm_consumer_ring(consumer, 0)->busy), 0);
}

TEST_F(RecordEngine, InterruptDuringAUserCopyReentersThroughTheProbes)
{
	attached_probes probes;
	test_tables tables;
	constexpr u32 TYPE = 100;  // a spare row
	tables.row(TYPE, {PTYPE_CHARBUF}, f_sys_single);
	// Makes call 63 produce the spare row at exit, where f_sys_single copies the string its first
	// argument points to. That copy from user memory is the moment at which the interrupt hook
	// runs.
	tables.route(63, UF_USED, TYPE - 1, TYPE);
	sim::map_user_bytes(task, 0x10000, "name", 5);
	task_struct *other = sim::create_task(101, 101);
	struct ctx {
		task_struct *prev, *next;
	} c{task, other};
	sim::set_interrupt(
		[](void *p) {
			auto *x = static_cast<ctx *>(p);
			sim::context_switch(x->prev, x->next);
			// The switch makes the other task current. Going back to the first one lets the
			// interrupted system call finish as the task that started it.
			sim::set_current(x->prev);
		},
		&c);
	sim::syscall(task, 63, {0x10000}, 5);
	auto recs = read_ring(consumer);
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(recs[0].params[0].data())), "name");
	EXPECT_EQ(status_of(consumer).pr, 1u);
	// One hit for the system call's exit and one for the switch. Hits are counted per probe run,
	// so the nested event counts although its record was abandoned.
	EXPECT_EQ(total_hits(), 2u);
}

// Returns success after a single value, so on a row with two parameters only the engine's own
// count of arguments can notice the shortfall.
int one_param_short(filler_args *args) { return val_to_ring(args, 1, 0, false, 0); }
int fails_with_no_room(filler_args *) { return PPM_ERR_NO_ROOM; }
int fails_with_user_memory(filler_args *) { return PPM_ERR_USER_MEMORY; }
int fails_with_schema(filler_args *) { return PPM_ERR_SCHEMA; }
int skips(filler_args *) { return PPM_SKIP_RECORD; }
int returns_7(filler_args *) { return 7; }
int fail_test_if_called(filler_args *)
{
	ADD_FAILURE() << "the filler ran";
	return PPM_OK;
}

TEST_F(RecordEngine, FillerResultDecidesTheCounters)
{
	test_tables tables;
	struct {
		const char *what;
		filler_callback filler;
		u32 nparams;
		// A pointer to member names the counter to expect, so one loop can check that it moved and
		// that the other one stayed at 0.
		u64 ppm_ring_status::*counter;  // besides evt; null: none
		const char *log;
	} cases[] = {
		{"one parameter short", one_param_short, 2, &ppm_ring_status::dr_buf,
		 "corrupted filler for event type 100 (added 1 args, should have added 2)"},
		{"no room", fails_with_no_room, 1, &ppm_ring_status::dr_buf, nullptr},
		{"unreadable user memory", fails_with_user_memory, 1, &ppm_ring_status::dr_pf, nullptr},
		{"schema fault", fails_with_schema, 1, &ppm_ring_status::dr_buf, nullptr},
		{"unknown code", returns_7, 1, &ppm_ring_status::dr_buf, nullptr},
		{"skip", skips, 1, nullptr, nullptr},
		{"null filler, parameters declared", nullptr, 2, &ppm_ring_status::dr_buf,
		 "corrupted filler for event type 100 (added 0 args, should have added 2)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		sim::clear_log();
		reset_ring_buffer(ppm_consumer_ring(consumer, 0));
		// A braced list cannot be an operand of the conditional operator, hence the two named
		// lists.
		std::initializer_list<u32> two = {PTYPE_UINT64, PTYPE_UINT64}, one = {PTYPE_UINT64};
		tables.row(100, c.nparams == 2 ? two : one, c.filler);
		EXPECT_EQ(record_sched(100, 0, 0, UF_KEEP, T0, TP_SLOT_SCHED_SWITCH), 0);
		ppm_ring_status &st = status_of(consumer);
		// Head is moved only by a commit. After any of these results it is still 0, so a reader
		// cannot see the partly written record.
		EXPECT_EQ(st.head, 0u);
		EXPECT_EQ(st.evt, 1u);
		EXPECT_EQ(ppm_consumer_ring(consumer, 0)->records_written, 0u);
		for (u64 ppm_ring_status::*f : {&ppm_ring_status::dr_buf, &ppm_ring_status::dr_pf})
			EXPECT_EQ(st.*f, f == c.counter ? 1u : 0u);
		if (c.log) {
			EXPECT_TRUE(log_has(c.log)) << c.log;
		}
		if (!c.filler) {
			EXPECT_TRUE(log_has("corrupted filler for event type 100: NULL callback"));
		}
	}
}

// A null callback is logged but not treated as a failure in itself; the argument count decides.
// Here 0 written equals 0 declared, so a record of just the header is committed, while the null
// row with two parameters in the test above is dropped.
TEST_F(RecordEngine, NullFillerOfARowWithoutParametersCommitsAnEmptyRecord)
{
	test_tables tables;
	tables.row(100, {}, nullptr);
	EXPECT_EQ(record_sched(100, 0, 0, UF_KEEP, T0, TP_SLOT_SCHED_SWITCH), 1);
	EXPECT_TRUE(log_has("corrupted filler for event type 100: NULL callback"));
	auto recs = read_ring(consumer);
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].hdr.len, PPM_HEADER_LEN);
}

TEST_F(RecordEngine, NoRoomIsAlsoCountedPerEventType)
{
	test_tables tables;
	using C = u64 ppm_ring_status::*;
	struct {
		C counter;
		std::vector<u32> types;
	} groups[] = {
		{&ppm_ring_status::dr_buf_clone_fork_x, {223, 225, 227, 335}},
		{&ppm_ring_status::dr_buf_execve_x, {293, 331}},
		{&ppm_ring_status::dr_buf_connect_e, {22}},
		{&ppm_ring_status::dr_buf_connect_x, {23}},
		{&ppm_ring_status::dr_buf_open_e, {2, 58, 306, 326}},
		{&ppm_ring_status::dr_buf_open_x, {3, 59, 307, 327, 337}},
		{&ppm_ring_status::dr_buf_dir_file_x, {125, 175, 177, 179, 181, 257, 277, 279, 301, 303, 305, 309,
						       311, 313, 315, 317, 319, 379, 381, 383, 385, 387, 391}},
		{&ppm_ring_status::dr_buf_other_x, {169, 193, 195, 241, 275, 285, 295, 299, 353, 369, 453}},
		{&ppm_ring_status::dr_buf_close_exit, {5}},
		{&ppm_ring_status::dr_buf_proc_exit, {186}},
		{nullptr, {1, 7, 22 + 2, 222, 292, 452}},
	};
	// All the per-type counters, so that each type is shown to raise its own and leave the others
	// alone. For the last group the expected pointer is null, which equals none of these, so all
	// must stay 0.
	const C all[] = {&ppm_ring_status::dr_buf_clone_fork_x, &ppm_ring_status::dr_buf_execve_x,
			 &ppm_ring_status::dr_buf_connect_e,    &ppm_ring_status::dr_buf_connect_x,
			 &ppm_ring_status::dr_buf_open_e,       &ppm_ring_status::dr_buf_open_x,
			 &ppm_ring_status::dr_buf_dir_file_x,   &ppm_ring_status::dr_buf_other_x,
			 &ppm_ring_status::dr_buf_close_exit,   &ppm_ring_status::dr_buf_proc_exit};
	for (const auto &g : groups) {
		for (u32 type : g.types) {
			SCOPED_TRACE(testing::Message() << "event type " << type);
			reset_ring_buffer(ppm_consumer_ring(consumer, 0));
			tables.row(type, {}, fails_with_no_room);
			// Every type is sent as a scheduler event through the same slot, which shows that the
			// counter is picked by event type alone and not by source.
			record_sched(type, 0, 0, UF_KEEP, T0, TP_SLOT_SCHED_SWITCH);
			ppm_ring_status &st = status_of(consumer);
			EXPECT_EQ(st.dr_buf, 1u);
			for (C c : all)
				EXPECT_EQ(st.*c, c == g.counter ? 1u : 0u);
		}
	}
}

// The space for the header and the length array is checked first, since the filler writes its
// values behind them. One byte too few must end the event before the filler runs.
TEST_F(RecordEngine, HeaderAndLengthsThatDoNotFitAreCountedBeforeTheFiller)
{
	test_tables tables;
	tables.row(100, {PTYPE_UINT64, PTYPE_UINT64, PTYPE_UINT64}, fail_test_if_called);
	ppm_ring_status &st = status_of(consumer);
	st.head = 0;
	st.tail = PPM_HEADER_LEN + 2 * 3;  // free = 31, one byte short of 32
	EXPECT_EQ(record_sched(100, 0, 0, UF_KEEP, T0, TP_SLOT_SCHED_SWITCH), 0);
	EXPECT_EQ(st.evt, 1u);
	EXPECT_EQ(st.dr_buf, 1u);
}

TEST_F(RecordEngine, StatisticsLineAtMostOncePerSecondWithTheCountersAfterTheEvent)
{
	verbose = true;
	ppm_cpu_ring *ring = ppm_consumer_ring(consumer, 0);
	ASSERT_EQ(ring->last_stats_ns, T0);  // set by the ring reset
	ppm_ring_status &st = status_of(consumer);
	// A line is due when ts - 1 - last is above 10^9. From last = 0, +SEC + 1 gives exactly 10^9
	// and stays silent, while +SEC + 2 prints and becomes the new last; from there +2 SEC + 4
	// gives 10^9 + 1 and prints again. For a clock that went back the unsigned difference wraps to
	// a huge value, so a line is due and the timer follows the clock.
	struct {
		u64 at;
		u32 flags;
		bool line;
	} steps[] = {
		{SEC / 2, UF_USED, false},
		{SEC + 1, UF_USED, false},   // ts - 1 - last = 10^9: not above
		{SEC + 2, UF_USED, true},
		{SEC + 500 * MS, UF_USED, false},
		{5 * SEC, UF_USED | UF_QUIET, false},  // quiet: neither printed nor advanced
		{2 * SEC + 4, UF_USED, true},
		{SEC, UF_USED, true},  // the clock went back
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(testing::Message() << "at +" << s.at);
		sim::clear_log();
		u64 before = ring->last_stats_ns;
		// Half the ring in use before this record.
		st.tail = 0;
		// Gives the fixed "use:50%" of the expected line; the few bytes of the new record are too
		// small to change the whole percentage.
		st.head = RING / 2;
		record_syscall(EV_GENERIC_X, 0, s.flags, T0 + s.at);
		EXPECT_EQ(log_count("use:"), s.line ? 1u : 0u);
		EXPECT_EQ(ring->last_stats_ns, s.line ? T0 + s.at : before);
	}
	// The last line: the fifteen counters after this event's increments.
	auto lines = sim::log_lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].level, LOGLEVEL_INFO);
	char owner_text[32];
	// Formatted by the kernel-side function because a C library may print %p differently, for
	// example with a leading 0x.
	ksnprintf(owner_text, sizeof owner_text, "%p", static_cast<void *>(owner));
	// ev is 7 because the ring is not reset between the seven steps, and the quiet one is counted
	// like the others.
	EXPECT_EQ(lines[0].text, std::string("dravik: consumer:") + owner_text +
					 " CPU:0, use:50%, ev:7, dr_buf:0, dr_buf_clone_fork_x:0, dr_buf_execve_x:0, "
					 "dr_buf_connect_e:0, dr_buf_connect_x:0, dr_buf_open_e:0, dr_buf_open_x:0, "
					 "dr_buf_dir_file_x:0, dr_buf_other_x:0, dr_buf_close_exit:0, dr_buf_proc_exit:0, "
					 "dr_pf:0, pr:0, cs:0");
}

// The timer moves even when nothing is printed, so switching verbose on later does not at once
// produce a line for the silent time before.
TEST_F(RecordEngine, StatisticsTimerAdvancesWithoutVerbose)
{
	record_syscall(EV_GENERIC_X, 0, UF_USED, T0 + 3 * SEC);
	EXPECT_TRUE(sim::log_lines().empty());
	EXPECT_EQ(ppm_consumer_ring(consumer, 0)->last_stats_ns, T0 + 3 * SEC);
}

}  // namespace
}  // namespace engine_test
