// The consumer library over the sim's devices: opening and mapping every
// online CPU, the typed control commands and their errors, events merged
// across CPUs, drop counters, and consumers of several threads.
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "driver/kernel/mutex.h"
#include "driver/src/main/ppm_params.h"
#include "tests/userspace/consumer_test_support.h"
#include "userspace/event_decoder.h"

namespace dravik::test {
namespace {

using ConsumerTest = LibraryTest;

// The driver's record of the consumer that `c` is.
ppm_consumer_state *driver_side(Consumer &c)
{
	// The match goes by thread id, because the driver files a consumer under the task that opened
	// it; no matching task gives null. The mutex covers only the lookup, so the pointer may be
	// used only while `c` stays open.
	const s64 tid = c.caller_tid();
	for (task_struct *t : sim::tasks()) {
		if (t->pid == tid) {
			mutex_lock(&g_consumer_mutex);
			ppm_consumer_state *s = ppm_find_consumer(t);
			mutex_unlock(&g_consumer_mutex);
			return s;
		}
	}
	return nullptr;
}

TEST_F(ConsumerTest, LoadsTheDriverAndMapsEveryOnlineCpu)
{
	// This must come before open(), which loads the driver and maps the rings. With CPU 2 offline
	// the consumer reports 0, 1 and 3, and three open ring files make the module's reference count
	// 3.
	sim::set_cpu_online(2, false);
	ASSERT_FALSE(user_module_loaded());
	Consumer &c = open();
	EXPECT_TRUE(user_module_loaded());
	EXPECT_EQ(c.cpus(), (std::vector<u32>{0, 1, 3}));
	EXPECT_EQ(c.ring_bytes(), SMALL_RING);
	EXPECT_EQ(c.driver_version(), "10.2.0+driver");
	EXPECT_EQ(c.api_version(), PPM_API_CURRENT_VERSION);
	EXPECT_EQ(c.schema_version(), PPM_SCHEMA_CURRENT_VERSION);
	ppm_consumer_state *s = driver_side(c);
	ASSERT_NE(s, nullptr);
	for (u32 cpu : {0u, 1u, 3u})
		EXPECT_TRUE(ppm_consumer_ring(s, cpu)->open) << cpu;
	EXPECT_EQ(sim::module_refcount(THIS_MODULE), 3) << "one open file per ring keeps the driver loaded";
}

TEST_F(ConsumerTest, UsesTheRunningDriverAsItIs)
{
	// The driver is already running with 32768 when open() passes 16384, so the consumer must
	// report the running size and not the one it asked for.
	ASSERT_EQ(user_module_load("g_buffer_bytes_dim=32768"), 0);
	Consumer &c = open("g_buffer_bytes_dim=16384");
	EXPECT_EQ(c.ring_bytes(), 32768u) << "the parameters only matter for a load";
}

TEST_F(ConsumerTest, CommandsReachTheDriverAndRefusalsSayWhy)
{
	Consumer &c = open();
	ppm_consumer_state *s = driver_side(c);
	ASSERT_NE(s, nullptr);
	c.set_snaplen(1000);
	// Ratio 4 becomes a sampling interval of a quarter of a second: 1,000,000,000 / 4 =
	// 250,000,000 ns, the value expected in sample_interval_ns below.
	c.enable_dropping(4);
	c.set_dynamic_snaplen(true);
	c.set_fullcapture_port_range(80, 443);
	c.set_statsd_port(9125);
	c.set_skip_failed(true);
	c.enable_tracepoint(TP_SLOT_SCHED_SWITCH);
	c.disable_syscall(GENERIC_NR);
	EXPECT_EQ(s->snaplen, 1000u);
	EXPECT_EQ(s->sample_interval_ns, 250'000'000u);
	EXPECT_TRUE(s->dyn_snaplen);
	EXPECT_EQ(s->fullcapture_port_range_start, 80u);
	EXPECT_EQ(s->fullcapture_port_range_end, 443u);
	EXPECT_EQ(s->statsd_port, 9125u);
	EXPECT_TRUE(s->drop_failed);
	// open() already enabled the sys_exit slot, so enabling sched_switch must add its bit and keep
	// the first one.
	EXPECT_EQ(s->tp_set, (1u << TP_SLOT_SYS_EXIT) | (1u << TP_SLOT_SCHED_SWITCH));
	// open() had set this bit, so finding it clear shows that disable_syscall reached the driver.
	EXPECT_FALSE(test_bit(GENERIC_NR, s->syscall_mask));

	// The lambdas capture nothing, which lets them convert to plain function pointers. The
	// messages repeat the refused argument, so each row ties the error text to its own call.
	const struct {
		void (*call)(Consumer &);
		int err;
		const char *message;
	} refused[] = {
		{[](Consumer &c) { c.set_snaplen(65001); }, EINVAL, "set snaplen 65001: Invalid argument (EINVAL)"},
		{[](Consumer &c) { c.enable_dropping(3); }, EINVAL,
		 "enable dropping mode with ratio 3: Invalid argument (EINVAL)"},
		{[](Consumer &c) { c.enable_tracepoint(9); }, EINVAL, "enable tracepoint 9: Invalid argument (EINVAL)"},
		{[](Consumer &c) { c.enable_syscall(512); }, EINVAL, "enable system call 512: Invalid argument (EINVAL)"},
		{[](Consumer &c) { c.ns_tid(99999); }, EINVAL,
		 "namespace thread id of 99999: Invalid argument (EINVAL)"},
	};
	for (const auto &r : refused) {
		try {
			r.call(c);
			// Reached only when the call returns without throwing. The failure is not fatal, so
			// the remaining rows still run.
			ADD_FAILURE() << r.message << " was accepted";
		} catch (const DeviceError &e) {
			EXPECT_EQ(e.error_number(), r.err);
			EXPECT_STREQ(e.what(), r.message);
		}
	}
	// The first row tried 65001; the 1000 set at the start must survive it.
	EXPECT_EQ(s->snaplen, 1000u) << "refused commands change nothing";
}

TEST_F(ConsumerTest, QuestionsAboutTheSystem)
{
	Consumer &c = open();
	EXPECT_EQ(c.ns_tid(777), 777);
	EXPECT_EQ(c.ns_pid(777), 777);
	EXPECT_GE(c.caller_tid(), 1);
	EXPECT_EQ(c.caller_pid(), c.caller_tid()) << "the test's main thread is its process";

	// More threads than the first guess of room: the list is asked for again.
	for (s32 i = 0; i < 300; ++i)
		sim::create_task(10000 + i, 10000 + i);
	// Times go in as nanoseconds and come back as ticks of 10 ms: 2,000,000,000 ns is 200 ticks
	// and 50,000,000 ns is 5.
	sim::set_cputime(traced_, 2'000'000'000, 50'000'000);
	const auto list = c.proclist();
	EXPECT_EQ(list.size(), sim::tasks().size());
	auto it = std::find_if(list.begin(), list.end(), [](const ppm_proc_times &p) { return p.tid == 777; });
	ASSERT_NE(it, list.end());
	EXPECT_EQ(it->utime_ticks, 200u);
	EXPECT_EQ(it->stime_ticks, 5u);

	call_on(1);
	call_on(1);
	call_on(3);
	const auto hits = c.tp_hit_counts();
	// One counter per CPU, indexed by CPU number. The fatal check guards the indexing below, where
	// two calls on CPU 1 and one on CPU 3 must show as 2 and 1.
	ASSERT_EQ(hits.size(), 4u);
	EXPECT_EQ(hits[1], 2u);
	EXPECT_EQ(hits[3], 1u);
}

TEST_F(ConsumerTest, EventsOfAllCpusComeInTimestampOrder)
{
	Consumer &c = open();
	// Neighbouring calls mostly land on different rings, and CPU 1 also gets two in a row.
	// call_on() moves the clock 1000 ns before each call, so timestamps are distinct and the
	// merged order must equal this list.
	const int cpus[] = {0, 1, 1, 3, 0, 2, 3, 1};
	for (int cpu : cpus)
		call_on(cpu);
	std::vector<u32> seen_cpus;
	u64 last_ts = 0;
	// next() gives an empty result once no ring has a record left, which ends the loop; the last
	// check of the test asks again and must still get nothing.
	while (auto ev = c.next()) {
		EXPECT_GT(ev->ts, last_ts);
		last_ts = ev->ts;
		seen_cpus.push_back(ev->cpu);
		auto d = decode_event(ev->bytes, ev->cpu);
		ASSERT_TRUE(d.ok()) << d.error();
		EXPECT_EQ(d->tid, 777);
		EXPECT_EQ(d->ts, ev->ts);
	}
	EXPECT_EQ(seen_cpus, (std::vector<u32>{0, 1, 1, 3, 0, 2, 3, 1}));
	for (const RingStats &s : c.stats())
		EXPECT_EQ(s.dropped(), 0u);
	EXPECT_FALSE(c.next());
}

TEST_F(ConsumerTest, AFullRingCountsWhatItDropsAndNothingIsLost)
{
	Consumer &c = open();
	// The calls alternate between CPUs 0 and 1, so each ring is offered 1000 records. At 26 header
	// bytes apiece that is already 26,000 bytes against 16,384.
	const int calls = 2000;  // far more than a 16 KiB ring holds
	for (int i = 0; i < calls; ++i)
		call_on(i % 2);
	const auto before = c.stats();
	const size_t read = drain().size();
	u64 evt = 0, dropped = 0;
	for (const RingStats &s : before) {
		evt += s.evt;
		dropped += s.dr_buf;
	}
	// evt counts the dropped events too, so summed over the rings it equals the number of calls,
	// however many records found room.
	EXPECT_EQ(evt, static_cast<u64>(calls));
	EXPECT_GT(dropped, 0u);
	EXPECT_EQ(read + dropped, evt) << "read + dropped = events";

	// Room again once read.
	call_on(0);
	EXPECT_EQ(drain().size(), 1u);
}

TEST_F(ConsumerTest, TheRingsGiveBackWhatWasReadAsTheConsumerGoes)
{
	Consumer &c = open();
	for (int i = 0; i < 3; ++i)
		call_on(0);
	// The driver's own view of the ring: its tail shows how much the library has given back.
	ppm_cpu_ring *ring = ppm_consumer_ring(driver_side(c), 0);
	ASSERT_TRUE(c.next());
	EXPECT_EQ(ring->status->tail, 0u) << "the record handed out is still in use";
	ASSERT_TRUE(c.next());
	// Asking for the second record releases the first, which is when the tail moves. Bytes from
	// next() are therefore valid only until the following call.
	EXPECT_GT(ring->status->tail, 0u);
	drain();
	// The last, empty-handed next() inside drain() releases the final record as well, so the tail
	// catches up with the head.
	EXPECT_EQ(ring->status->tail, ring->status->head);
}

TEST_F(ConsumerTest, DamagedBytesInARingAreReportedAndSkipped)
{
	Consumer &c = open();
	for (int i = 0; i < 3; ++i)
		call_on(0);
	ppm_cpu_ring *ring = ppm_consumer_ring(driver_side(c), 0);
	// Nothing has been read, so the first record starts at offset 0 and its length is the offset
	// of the second.
	const u32 len = reinterpret_cast<ppm_event_header *>(ring->data)->len;
	// The second record names an event type that does not exist.
	reinterpret_cast<ppm_event_header *>(ring->data + len)->type = 9999;
	// The first and third records still come out; only the damaged one is missing.
	EXPECT_EQ(drain().size(), 2u);
	ASSERT_EQ(c.framing_errors().size(), 1u);
	// rfind with position 0 can match only at the start, so this checks a prefix and leaves the
	// rest of the message open.
	EXPECT_EQ(c.framing_errors()[0].rfind("CPU 0: record at offset " + std::to_string(len), 0), 0u)
		<< c.framing_errors()[0];
}

TEST_F(ConsumerTest, WaitingForARecordThatArrivesLater)
{
	Consumer &c = open();
	// No call has been made yet, so the wait must run out and return nothing instead of blocking.
	EXPECT_FALSE(c.wait_next(std::chrono::milliseconds(5)));
	std::thread producer([this] {
		// The delay gives the main thread time to be waiting already when the record arrives.
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		sim::syscall(traced_, GENERIC_NR, {}, 0);
	});
	// Ten seconds is only an upper bound; the wait should end soon after the producer's call.
	auto ev = c.wait_next(std::chrono::seconds(10));
	// Join before the fatal check: a failed ASSERT returns from the test, and destroying a
	// joinable std::thread ends the whole process.
	producer.join();
	ASSERT_TRUE(ev);
	EXPECT_EQ(read_record_header(ev->bytes).tid, 777);
}

TEST_F(ConsumerTest, EachThreadIsAConsumer)
{
	Consumer &c = open();
	std::atomic<s64> other_tid{0};
	std::atomic<u32> registered{0};
	std::thread t([&] {
		// Built on the new thread, this consumer is registered under that thread's id. It is
		// destroyed as the lambda ends, so two consumers are counted inside and one after the
		// join.
		Consumer mine;
		other_tid = mine.caller_tid();
		registered = ppm_count_consumers();
	});
	t.join();
	EXPECT_NE(other_tid.load(), c.caller_tid());
	EXPECT_EQ(registered.load(), 2u);
	EXPECT_EQ(ppm_count_consumers(), 1u) << "the thread's consumer went with it";
}

TEST_F(ConsumerTest, ARefusedOpenSaysWhyAndLeavesNothingOpen)
{
	// max_consumers takes effect because this open() is the one that loads the driver.
	Consumer &c = open("g_buffer_bytes_dim=16384 max_consumers=1");
	(void)c;
	std::string error;
	int err = 0;
	// The second consumer needs a thread of its own, since consumers are told apart by thread. Its
	// exception has to be caught there, as one that leaves a std::thread function ends the
	// process; the join makes the plain variables readable afterwards.
	std::thread t([&] {
		try {
			Consumer second;
		} catch (const DeviceError &e) {
			error = e.what();
			err = e.error_number();
		}
	});
	t.join();
	EXPECT_EQ(err, EBUSY);
	EXPECT_EQ(error, "open dravik0: Device or resource busy (EBUSY)");
	EXPECT_EQ(ppm_count_consumers(), 1u);
	// One file for each of the four CPUs, all online in this test; a ring left open by the refused
	// consumer would raise the count.
	EXPECT_EQ(sim::module_refcount(THIS_MODULE), 4) << "only the first consumer's files are open";
}

TEST_F(ConsumerTest, ARingSizeChangedBeforeTheOpenIsCaught)
{
	ASSERT_EQ(user_module_load("g_buffer_bytes_dim=16384"), 0);
	// Another consumer has the old size; what a new one gets is read again.
	ASSERT_EQ(user_module_param_set("g_buffer_bytes_dim", "65536"), 0);
	// open() passes 16384 by default, but the driver is loaded already, so the size must come from
	// its changed parameter, 65536.
	Consumer &c = open();
	EXPECT_EQ(c.ring_bytes(), 65536u);
	// A record that makes the round trip shows that the mapping fits the new size, not just that
	// the number is reported.
	call_on(0);
	EXPECT_EQ(drain().size(), 1u);
}

TEST_F(ConsumerTest, ADriverThatCannotLoadIsReported)
{
	// Hidden before the first load, so the driver's own start-up fails and the Consumer
	// constructor has to report it.
	sim::hide_tracepoint(sim::TP_SCHED_SWITCH);
	try {
		Consumer c;
		ADD_FAILURE() << "the driver loaded without sched_switch";
	} catch (const DeviceError &e) {
		EXPECT_EQ(e.error_number(), ENOENT);
		EXPECT_STREQ(e.what(), "load the driver: No such file or directory (ENOENT)");
	}
	// A failed load must leave no module behind; TearDown then has nothing to unload.
	EXPECT_FALSE(user_module_loaded());
}

}  // namespace
}  // namespace dravik::test
