// Consumers: creation with a ring per online CPU, the settings a ring open
// restores, ring reset, release of everything on every failure path, and
// removal while probes are running on other CPUs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/main/engine_test_support.h"

namespace engine_test {
namespace {

// Puts consumers through creation, settings reset, ring reset and removal in the simulated kernel,
// then compares their fields, the log and the count of live allocations with what is expected.
// Consumers made by create() are remembered in made_, and TearDown closes those still there before
// it checks for leaks and an empty consumer list. A test that calls open_consumer itself must add
// the result to made_ or close it. The ring size is a global the tests change, so it is saved and
// put back. Two tests use real threads, each taking the part of one simulated CPU.
class ConsumerRegistry : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::reset();
		saved_dim_ = g_buffer_bytes_dim;
		g_buffer_bytes_dim = RING;
		sim::set_realtime_ns(T0);
		// Taken after the reset, so the leak check in TearDown counts only what the test itself
		// leaves behind.
		baseline_ = sim::live_allocations();
	}
	void TearDown() override
	{
		// remove() takes the pointer out of made_, which is what makes this loop end.
		while (!made_.empty())
			remove(made_.back());
		g_buffer_bytes_dim = saved_dim_;
		clear_hits();
		EXPECT_EQ(sim::live_allocations(), baseline_) << "everything allocated is freed";
		EXPECT_TRUE(list_empty(&g_consumer_list));
	}

	// Creation runs with g_consumer_mutex held. A null result is not remembered, so a failed
	// creation leaves TearDown nothing to close.
	ppm_consumer_state *create(s32 tid)
	{
		mutex_lock(&g_consumer_mutex);
		ppm_consumer_state *c = ppm_create_consumer(sim::create_task(tid, tid));
		mutex_unlock(&g_consumer_mutex);
		if (c)
			made_.push_back(c);
		return c;
	}
	void remove(ppm_consumer_state *c)
	{
		// Forgotten before it is closed, so TearDown cannot close it a second time. The argument
		// is a copy of the pointer and survives the erase.
		std::erase(made_, c);
		close_consumer(c);
	}

	unsigned long saved_dim_ = 0;
	long baseline_ = 0;
	std::vector<ppm_consumer_state *> made_;
};

TEST_F(ConsumerRegistry, CreationGivesEveryOnlineCpuARing)
{
	// Taken offline before creation: CPU 2 still has a ring entry that can be looked up, but its
	// buffers stay null and allocated stays false.
	sim::set_cpu_online(2, false);
	ppm_consumer_state *c = create(900);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->reg_index, 0u);
	EXPECT_EQ(c->pending_hotplug_cpu, -1);
	EXPECT_EQ(c->tp_set, 0u);
	EXPECT_EQ(c->ring_bytes, RING);
	EXPECT_EQ(ppm_find_consumer(c->owner_task), c);
	for (unsigned int cpu = 0; cpu < 4; ++cpu) {
		SCOPED_TRACE(cpu);
		ppm_cpu_ring *ring = ppm_consumer_ring(c, cpu);
		bool online = cpu != 2;
		EXPECT_EQ(ring->allocated, online);
		EXPECT_EQ(ring->status != nullptr, online);
		EXPECT_EQ(ring->data != nullptr, online);
		EXPECT_EQ(ring->string_storage != nullptr, online);
		EXPECT_FALSE(ring->open);
		if (online) {
			EXPECT_EQ(ring->data[RING + RING_SLACK_BYTES - 1], 0) << "slack zero-filled too";
			EXPECT_EQ(ring->last_stats_ns, T0);
			EXPECT_TRUE(log_has("initializing ring buffer for CPU " + std::to_string(cpu)));
		}
	}
	// One line each for CPUs 0, 1 and 3.
	EXPECT_EQ(log_count("CPU buffer initialized, size=65536"), 3u);

	// The module parameter is copied: later changes concern later consumers.
	g_buffer_bytes_dim = 2 * RING;
	ppm_consumer_state *d = create(901);
	EXPECT_EQ(c->ring_bytes, RING);
	EXPECT_EQ(d->ring_bytes, 2 * RING);
	EXPECT_EQ(d->reg_index, 1u);
}

TEST_F(ConsumerRegistry, RingOpenRestoresTheSettingsButKeepsTheSlots)
{
	ppm_consumer_state *c = create(900);
	// The values from here on differ from the defaults, so a field the reset forgets shows up
	// below.
	c->snaplen = 4000;
	c->sample_ratio = 16;
	c->dyn_snaplen = true;
	c->sample_interval_ns = 5;
	c->dropping_now = 1;
	c->drop_mode = 1;
	c->drop_failed = true;
	c->pending_drop_enter = 1;
	c->pending_drop_exit = 1;
	c->fullcapture_port_range_start = 10;
	c->fullcapture_port_range_end = 20;
	c->statsd_port = 1;
	c->syscall_mask[3] = 0xff;
	c->tp_set = 0x1ff;
	ppm_reset_consumer_settings(c);
	EXPECT_EQ(c->snaplen, 80u);
	EXPECT_EQ(c->sample_ratio, 1u);
	EXPECT_FALSE(c->dyn_snaplen);
	EXPECT_EQ(c->sample_interval_ns, 0u);
	EXPECT_EQ(c->dropping_now, 0u);
	EXPECT_EQ(c->drop_mode, 0u);
	EXPECT_FALSE(c->drop_failed);
	EXPECT_EQ(c->pending_drop_enter, 0u);
	EXPECT_EQ(c->pending_drop_exit, 0u);
	EXPECT_EQ(c->fullcapture_port_range_start, 0u);
	EXPECT_EQ(c->fullcapture_port_range_end, 0u);
	EXPECT_EQ(c->statsd_port, 8125u);
	for (auto w : c->syscall_mask)
		EXPECT_EQ(w, 0u);
	// The reset leaves tp_set alone: the nine bits set above are still there.
	EXPECT_EQ(c->tp_set, 0x1ffu);
	EXPECT_EQ(c->reg_index, 0u);
}

TEST_F(ConsumerRegistry, RingResetZeroesOffsetsAndCountersOnly)
{
	ppm_consumer_state *c = create(900);
	ppm_cpu_ring *ring = ppm_consumer_ring(c, 1);
	ring->open = true;
	ring->records_written = 9;
	ring->data[5] = 0xAB;
	ring->status->head = 100;
	ring->status->tail = 50;
	// Treats the fifteen u64 values from evt onwards as one array, so the test depends on them
	// lying side by side in the status page.
	u64 *counters = &ring->status->evt;
	for (int i = 0; i < 15; ++i)
		counters[i] = 100 + i;
	atomic_set(&ring->busy, 0);
	// Moves the clock by 77 ns so that the reset's timestamp can be told from the one taken at
	// creation.
	sim::set_realtime_ns(T0 + 77);
	reset_ring_buffer(ring);
	EXPECT_FALSE(ring->open);
	EXPECT_EQ(ring->status->head, 0u);
	EXPECT_EQ(ring->status->tail, 0u);
	for (int i = 0; i < 15; ++i)
		EXPECT_EQ(counters[i], 0u) << i;
	EXPECT_EQ(ring->records_written, 0u);
	EXPECT_EQ(ring->last_stats_ns, T0 + 77);
	EXPECT_EQ(ring->data[5], 0xAB) << "the data buffer keeps its bytes";
	EXPECT_TRUE(ring->allocated);
}

// A filler that holds its record open until the test lets it go.
std::atomic<int> g_writer_stage{0};  // 1: inside the filler, 2: may finish

// Announces that it is inside the filler, spins until the test sets stage 2, then hands over to
// f_sys_generic so that the record is completed normally.
int held_filler(filler_args *args)
{
	g_writer_stage = 1;
	while (g_writer_stage.load() != 2)
		std::this_thread::yield();
	return f_sys_generic(args);
}

TEST_F(ConsumerRegistry, RingResetWaitsForTheRecordBeingWritten)
{
	test_tables tables;
	tables.filler(EV_GENERIC_X, held_filler);
	ppm_consumer_state *c = open_consumer(sim::create_task(900, 900));
	ASSERT_NE(c, nullptr);
	made_.push_back(c);
	want_everything(c);
	ppm_cpu_ring *ring = ppm_consumer_ring(c, 1);

	g_writer_stage = 0;
	std::thread writer([&] {
		sim::set_cpu(1);
		pt_regs regs = {};
		probe_event_data d = {};
		d.source = PROBE_SRC_SYSCALL;
		d.arg0 = reinterpret_cast<u64>(&regs);
		EXPECT_EQ(record_event_consumer(c, EV_GENERIC_X, UF_USED, T0, &d, TP_SLOT_SYS_EXIT), 1);
	});
	// The reset may start only once the writer is inside the filler; started earlier, it could
	// finish before there was a record to wait for.
	while (g_writer_stage.load() != 1)
		std::this_thread::yield();
	std::atomic<bool> reset_done{false};
	std::thread resetter([&] {
		reset_ring_buffer(ring);
		reset_done = true;
	});
	// Gives the resetter time to run. A thread that is scheduled late leaves the flag false as
	// well, so a slow machine cannot make the check fail.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(reset_done.load()) << "the reset waits while the record is being written";
	// Must come before the joins: the writer spins until stage 2 and the resetter waits for the
	// writer.
	g_writer_stage = 2;
	writer.join();
	resetter.join();
	// The record was published before the reset, not over it.
	EXPECT_EQ(ring->status->head, 0u);
	EXPECT_EQ(ring->status->evt, 0u);
	EXPECT_EQ(ring->records_written, 0u);
	EXPECT_EQ(atomic_read(&ring->busy), 0);
}

TEST_F(ConsumerRegistry, EveryFailedAllocationReleasesWhatWasAllocated)
{
	// Allocations in order: record, ring array, then per online CPU the
	// scratch page, the data buffer and the status page.
	struct {
		// Position of the allocation that fails. With four CPUs there are 2 + 3 * 4 = 14, so 6 is
		// the scratch page of CPU 1 and 14 the status page of CPU 3.
		unsigned int nth;
		std::vector<const char *> lines;
	} cases[] = {
		{1, {"dravik: can't allocate consumer"}},
		{2, {"dravik: can't allocate the ring buffer array"}},
		{3,
		 {"dravik: Error allocating the string storage", "dravik: can't initialize the ring buffer for CPU 0",
		  "dravik: deallocating consumer"}},
		{4, {"dravik: Error allocating ring memory", "dravik: can't initialize the ring buffer for CPU 0"}},
		{5, {"dravik: Error allocating ring memory", "dravik: can't initialize the ring buffer for CPU 0"}},
		{6, {"dravik: Error allocating the string storage", "dravik: can't initialize the ring buffer for CPU 1"}},
		{14, {"dravik: Error allocating ring memory", "dravik: can't initialize the ring buffer for CPU 3"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.nth);
		sim::clear_log();
		sim::fail_allocation(c.nth);
		EXPECT_EQ(create(900), nullptr);
		EXPECT_EQ(sim::live_allocations(), baseline_);
		EXPECT_TRUE(list_empty(&g_consumer_list));
		for (const char *l : c.lines)
			EXPECT_TRUE(log_has(l)) << l;
	}
	sim::fail_allocation(15);  // one past the last: creation succeeds
	EXPECT_NE(create(900), nullptr);
	// Creation stops at 14 allocations, so the failure set for the 15th is still pending and is
	// switched off here.
	sim::fail_allocation(0);
}

TEST_F(ConsumerRegistry, RegistrationIndexesStayDistinctWhenAnOlderConsumerLeaves)
{
	ppm_consumer_state *a = create(1), *b = create(2), *c = create(3);
	EXPECT_EQ(a->reg_index, 0u);
	EXPECT_EQ(b->reg_index, 1u);
	EXPECT_EQ(c->reg_index, 2u);
	remove(a);
	// Two consumers remain; the count, 2, is c's index.
	ppm_consumer_state *d = create(4);
	// b holds 1 and c holds 2, so the new consumer gets the free index 0.
	EXPECT_EQ(d->reg_index, 0u);
	remove(c);
	// Now 0 and 1 are taken and 2 is free again. Three consumers remain: b, d and this one.
	EXPECT_EQ(create(5)->reg_index, 2u);
	EXPECT_EQ(ppm_count_consumers(), 3u);
}

TEST_F(ConsumerRegistry, FreeingARingTwiceIsSafe)
{
	ppm_consumer_state *c = create(900);
	ppm_cpu_ring *ring = ppm_consumer_ring(c, 0);
	// TearDown later closes the consumer with this ring already released, and the allocation count
	// must still match.
	free_ring_buffer(ring);
	free_ring_buffer(ring);
	EXPECT_EQ(ring->status, nullptr);
	EXPECT_EQ(ring->data, nullptr);
	EXPECT_EQ(ring->string_storage, nullptr);
}

TEST_F(ConsumerRegistry, RemovalWaitsForOpenRings)
{
	ppm_consumer_state *c = open_consumer(sim::create_task(900, 900));
	ASSERT_NE(c, nullptr);
	made_.push_back(c);
	// Closing one ring is not enough for removal; the consumer must stay findable while others are
	// open.
	ppm_consumer_ring(c, 0)->open = false;
	mutex_lock(&g_consumer_mutex);
	check_remove_consumer(c, true);  // rings 1 to 3 are still open
	mutex_unlock(&g_consumer_mutex);
	EXPECT_EQ(ppm_find_consumer(c->owner_task), c);
	EXPECT_FALSE(log_has("deallocating consumer"));
}

// Probes on three CPUs while consumers come and go on a fourth: nothing a
// probe may still hold is freed under it, and on the consumer that stays,
// every event that reached a ring is either written or counted as dropped.
TEST_F(ConsumerRegistry, ConsumersComeAndGoWhileProbesRun)
{
	attached_probes probes;
	ppm_consumer_state *stays = open_consumer(sim::create_task(800, 800));
	ASSERT_NE(stays, nullptr);
	made_.push_back(stays);
	want_everything(stays);

	std::atomic<bool> stop{false};
	std::vector<std::thread> cpus;
	for (int cpu = 1; cpu <= 3; ++cpu) {
		task_struct *t = sim::create_task(100 + cpu, 100 + cpu);
		cpus.emplace_back([&stop, t, cpu] {
			// One thread per CPU number, so the threads write to different rings of the same
			// consumer.
			sim::set_cpu(cpu);
			while (!stop.load(std::memory_order_relaxed)) {
				sim::syscall(t, 0, {}, 0);
				sim::context_switch(t, t);
			}
		});
	}
	for (int round = 0; round < 100; ++round) {
		ppm_consumer_state *c = open_consumer(sim::create_task(2000 + round, 2000 + round));
		ASSERT_NE(c, nullptr);
		want_everything(c);
		std::this_thread::yield();
		// Closed here while the probes still run, and therefore never added to made_.
		close_consumer(c);
	}
	// The threads are joined before the counters are read, so the sums below are taken from rings
	// at rest.
	stop = true;
	for (auto &t : cpus)
		t.join();

	for (int cpu = 1; cpu <= 3; ++cpu) {
		SCOPED_TRACE(cpu);
		ppm_cpu_ring *ring = ppm_consumer_ring(stays, cpu);
		const ppm_ring_status &st = *ring->status;
		EXPECT_GT(st.evt, 0u);
		EXPECT_EQ(st.evt, ring->records_written + st.dr_buf + st.dr_pf);
		EXPECT_EQ(st.pr, 0u);
		// The test reads these rings only now, so the records found must equal the number written.
		EXPECT_EQ(read_ring(stays, cpu).size(), ring->records_written);
	}
}

}  // namespace
}  // namespace engine_test
