// Opening and closing the per-CPU devices: which opens make a consumer,
// which ring opens restore the settings, the registry's limits, and the
// consumer's removal with its last ring.
#include "tests/main/device_test_support.h"

namespace device_test {
namespace {

// Starts with the module loaded and no consumer registered. Tests open devices as `a_` and further
// tasks, and compare allocations with `idle_` to see whether a consumer was freed completely.
class OpenTest : public DeviceTest {
protected:
	void SetUp() override
	{
		DeviceTest::SetUp();
		load();
		// Taken after the load, so it includes what the module itself holds and only a consumer's
		// memory shows up as a difference.
		idle_ = sim::live_allocations();
		a_ = task(100);
	}
	task_struct *a_ = nullptr;
	long idle_ = 0;  // allocations of the loaded module without consumers
};

TEST_F(OpenTest, OpeningTheSameCpuTwiceIsRefusedAndTheFirstStaysUsable)
{
	struct file *first = open_as(a_, "dravik0");
	ASSERT_NE(first, nullptr);
	// A value other than the restored 80, so that a restore by the refused open would be noticed
	// below.
	ASSERT_EQ(ioctl(first, PPM_IOCTL_SET_SNAPLEN, 300), 0);

	EXPECT_EQ(open_as(a_, "dravik0"), nullptr);
	EXPECT_EQ(last_err_, -EBUSY);
	EXPECT_TRUE(logged(LOGLEVEL_ERR, line("invalid operation: attempting to open device 0 multiple times for consumer " +
					      ptr_text(a_))));
	ppm_consumer_state *c = consumer_of(a_);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->snaplen, 300u) << "the refused open changes no setting";
	EXPECT_TRUE(ppm_consumer_ring(c, 0)->open);
	EXPECT_EQ(ioctl(first, PPM_IOCTL_SET_SNAPLEN, 400), 0);
	EXPECT_EQ(c->snaplen, 400u);
}

TEST_F(OpenTest, AFurtherRingOpenRestoresTheSettingsButKeepsTheTracepointSet)
{
	struct file *f0 = open_as(a_, "dravik0");
	ASSERT_NE(f0, nullptr);
	EXPECT_TRUE(logged(LOGLEVEL_INFO, line("adding new consumer " + ptr_text(a_))));
	// Every setting is moved away from its restored value first, so the checks below cannot pass
	// on a value that never changed. The port range packs two ports into one argument: 0x01BB is
	// 443 in the upper half and 0x0050 is 80 in the lower.
	const struct {
		unsigned int cmd;
		unsigned long arg;
	} configure[] = {
		{PPM_IOCTL_SET_SNAPLEN, 1000},
		{PPM_IOCTL_ENABLE_DROPPING_MODE, 4},
		{PPM_IOCTL_ENABLE_DYN_SNAPLEN, 0},
		{PPM_IOCTL_ENABLE_SKIP_FAILED, 0},
		{PPM_IOCTL_SET_FULLCAPTURE_PORT_RANGE, 0x01BB0050},
		{PPM_IOCTL_SET_STATSD_PORTNUM, 9000},
		{PPM_IOCTL_ENABLE_SYSCALL, 63},
		{PPM_IOCTL_ENABLE_TRACEPOINT, TP_SLOT_SCHED_SWITCH},
	};
	for (const auto &c : configure)
		ASSERT_EQ(ioctl(f0, c.cmd, c.arg), 0) << c.cmd;
	ppm_consumer_state *c = consumer_of(a_);
	ASSERT_NE(c, nullptr);
	// Set by hand to imitate a consumer in the middle of dropping, which the calls above do not
	// bring about.
	c->pending_drop_enter = 1;
	c->dropping_now = 1;
	const u32 reg_index = c->reg_index;

	// Opening a second ring finds the same consumer again and restores its settings, although ring
	// 0 stays open throughout.
	ASSERT_NE(open_as(a_, "dravik1"), nullptr);
	EXPECT_EQ(consumer_of(a_), c) << "one task, one consumer";
	EXPECT_EQ(c->snaplen, 80u);
	EXPECT_EQ(c->sample_ratio, 1u);
	EXPECT_EQ(c->sample_interval_ns, 0u);
	EXPECT_EQ(c->drop_mode, 0u);
	EXPECT_EQ(c->dropping_now, 0u);
	EXPECT_EQ(c->pending_drop_enter, 0u);
	EXPECT_FALSE(c->dyn_snaplen);
	EXPECT_FALSE(c->drop_failed);
	EXPECT_EQ(c->fullcapture_port_range_start, 0u);
	EXPECT_EQ(c->fullcapture_port_range_end, 0u);
	EXPECT_EQ(c->statsd_port, 8125u);
	// The mask must be empty in every word, which also removes system call 63 enabled above.
	for (unsigned long w : c->syscall_mask)
		EXPECT_EQ(w, 0ul);
	// The tracepoint set is the one choice made above that outlives the restore.
	EXPECT_EQ(c->tp_set, 1u << TP_SLOT_SCHED_SWITCH);
	EXPECT_EQ(c->reg_index, reg_index);
	EXPECT_EQ(count_lines(LOGLEVEL_INFO, line("adding new consumer " + ptr_text(a_))), 1);
}

TEST_F(OpenTest, EachThreadIsAConsumerOfItsOwn)
{
	// Two threads of process 200, with thread ids 201 and 202. Consumers are told apart by task
	// and not by process, so the same CPU can be opened once by each.
	task_struct *t1 = task(201, 200), *t2 = task(202, 200);
	ASSERT_NE(open_as(t1, "dravik0"), nullptr);
	ASSERT_NE(open_as(t2, "dravik0"), nullptr) << "the same CPU, another consumer";
	ppm_consumer_state *c1 = consumer_of(t1), *c2 = consumer_of(t2);
	ASSERT_TRUE(c1 && c2);
	EXPECT_NE(c1, c2);
	EXPECT_NE(c1->reg_index, c2->reg_index);
	EXPECT_EQ(ppm_count_consumers(), 2u);
}

TEST_F(OpenTest, AnInheritedFileActsForTheTaskThatOpenedIt)
{
	struct file *f = open_as(a_, "dravik0");
	ASSERT_NE(f, nullptr);
	task_struct *child = task(101);
	// The child is the current task during this call, but the driver finds the consumer through
	// the task stored in the file. The change therefore lands on the consumer of `a_`.
	EXPECT_EQ(ioctl_as(child, f, PPM_IOCTL_SET_SNAPLEN, 500), 0);
	EXPECT_EQ(consumer_of(a_)->snaplen, 500u);
	EXPECT_EQ(consumer_of(child), nullptr);
	EXPECT_EQ(sim::file_private(f), a_);
}

TEST_F(OpenTest, TheRegistryIsFullAtMaxConsumers)
{
	// The limit can be set only at load time, so the module loaded by SetUp has to go first.
	ASSERT_EQ(sim::unload_module(THIS_MODULE), 0);
	load(std::string(SMALL_RING) + " max_consumers=2");
	task_struct *b = task(300), *c = task(400);
	ASSERT_NE(open_as(a_, "dravik0"), nullptr);
	ASSERT_NE(open_as(b, "dravik0"), nullptr);
	EXPECT_EQ(open_as(c, "dravik0"), nullptr);
	// A full registry gives the same -EBUSY as opening a ring twice, so the log line is what tells
	// the two apart.
	EXPECT_EQ(last_err_, -EBUSY);
	EXPECT_TRUE(logged(LOGLEVEL_ERR, line("maximum number of consumers reached")));
	EXPECT_EQ(consumer_of(c), nullptr);
	EXPECT_NE(open_as(a_, "dravik1"), nullptr) << "a registered consumer still opens more rings";
}

TEST_F(OpenTest, NoMoreThan32ConsumersWhateverTheLimitSays)
{
	ASSERT_EQ(sim::unload_module(THIS_MODULE), 0);
	// A limit above 32 is accepted as a parameter, but a registry index must still fit a 32-bit
	// mask, so the 33rd consumer is refused.
	load(std::string(SMALL_RING) + " max_consumers=40");
	std::vector<ppm_consumer_state *> made;
	for (s32 i = 0; i < 32; ++i) {
		task_struct *t = task(1000 + i);
		ASSERT_NE(open_as(t, "dravik0"), nullptr) << i;
		made.push_back(consumer_of(t));
	}
	u32 seen = 0;
	for (ppm_consumer_state *c : made) {
		// Checked before the shift below, since shifting a 32-bit value by 32 or more is
		// undefined.
		ASSERT_LT(c->reg_index, 32u);
		seen |= 1u << c->reg_index;
	}
	// With 32 indexes below 32, all bits are set only if no two consumers share one.
	EXPECT_EQ(seen, 0xFFFFFFFFu) << "32 distinct indexes";
	EXPECT_EQ(open_as(task(2000), "dravik0"), nullptr);
	EXPECT_EQ(last_err_, -EBUSY);
	EXPECT_TRUE(logged(LOGLEVEL_ERR, line("maximum number of consumers reached")));
}

TEST_F(OpenTest, TheLastCloseFreesTheConsumerAndDetachesWhatNobodyElseWants)
{
	struct file *f0 = open_as(a_, "dravik0");
	struct file *f1 = open_as(a_, "dravik1");
	ASSERT_TRUE(f0 && f1);
	task_struct *b = task(300);
	struct file *fb = open_as(b, "dravik0");
	ASSERT_NE(fb, nullptr);
	// Task `a_` wants the switch and exit tracepoints and `b` only the exit, so the last close by
	// `a_` has to detach one and leave the other.
	ASSERT_EQ(ioctl(f0, PPM_IOCTL_ENABLE_TRACEPOINT, TP_SLOT_SCHED_SWITCH), 0);
	ASSERT_EQ(ioctl(f0, PPM_IOCTL_ENABLE_TRACEPOINT, TP_SLOT_SYS_EXIT), 0);
	ASSERT_EQ(ioctl(fb, PPM_IOCTL_ENABLE_TRACEPOINT, TP_SLOT_SYS_EXIT), 0);
	struct tracepoint *sw = sim::kernel_tracepoint(sim::TP_SCHED_SWITCH);
	struct tracepoint *sx = sim::kernel_tracepoint(sim::TP_SYS_EXIT);
	ASSERT_EQ(sim::attached_probes(sw), 1u);
	// Two consumers want this tracepoint, but the driver attaches a single probe and shares it.
	ASSERT_EQ(sim::attached_probes(sx), 1u);

	const std::string dealloc = line("deallocating consumer " + ptr_text(a_));
	// Ring 0 is still open, so closing ring 1 must neither free the consumer nor detach its
	// probes.
	EXPECT_EQ(close(f1), 0);
	EXPECT_FALSE(logged(LOGLEVEL_INFO, dealloc));
	EXPECT_NE(consumer_of(a_), nullptr);
	EXPECT_EQ(sim::attached_probes(sw), 1u);

	EXPECT_EQ(close(f0), 0);
	EXPECT_TRUE(logged(LOGLEVEL_INFO, dealloc));
	EXPECT_EQ(consumer_of(a_), nullptr);
	EXPECT_EQ(sim::attached_probes(sw), 0u) << "nobody else wanted the switch probe";
	EXPECT_EQ(sim::attached_probes(sx), 1u) << "the other consumer still holds sys_exit";
	EXPECT_EQ(g_tracepoints_attached, 1u << TP_SLOT_SYS_EXIT);

	EXPECT_EQ(close(fb), 0);
	EXPECT_EQ(sim::attached_probes(sx), 0u);
	EXPECT_EQ(sim::live_allocations(), idle_) << "every ring is freed";

	// A new open after that makes a new consumer with an empty set.
	ASSERT_NE(open_as(a_, "dravik0"), nullptr);
	// Unlike a further ring open, which keeps the set, a new consumer starts with no tracepoints.
	EXPECT_EQ(consumer_of(a_)->tp_set, 0u);
}

TEST_F(OpenTest, AnOfflineCpusDeviceCannotBeOpened)
{
	// Must happen before the first open, because the rings for all online CPUs are made together
	// with the consumer.
	sim::set_cpu_online(2, false);
	struct file *f0 = open_as(a_, "dravik0");
	ASSERT_NE(f0, nullptr);
	ASSERT_EQ(ioctl(f0, PPM_IOCTL_SET_SNAPLEN, 1234), 0);
	const long allocs = sim::live_allocations();

	EXPECT_EQ(open_as(a_, "dravik2"), nullptr);
	EXPECT_EQ(last_err_, -ENODEV);
	ppm_consumer_state *c = consumer_of(a_);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->snaplen, 1234u) << "settings untouched";
	EXPECT_TRUE(ppm_consumer_ring(c, 0)->open);
	// The ring's entry exists for an offline CPU too, but it has no memory, and the `allocated`
	// flag says so.
	EXPECT_FALSE(ppm_consumer_ring(c, 2)->allocated);
	EXPECT_EQ(sim::live_allocations(), allocs);

	// The CPU coming online later does not help a consumer made before.
	sim::set_cpu_online(2, true);
	// Opening a device does not build a ring that was left out when the consumer was made, so the
	// result is still -ENODEV.
	EXPECT_EQ(open_as(a_, "dravik2"), nullptr);
	EXPECT_EQ(last_err_, -ENODEV);
}

TEST_F(OpenTest, AConsumerWhoseFirstOpenFindsNoRingIsNotLeftRegistered)
{
	sim::set_cpu_online(3, false);
	EXPECT_EQ(open_as(a_, "dravik3"), nullptr);
	EXPECT_EQ(last_err_, -ENODEV);
	EXPECT_EQ(consumer_of(a_), nullptr);
	// The consumer is built before its ring is found to be absent. The failed open must therefore
	// take it down again, and this line shows that it did.
	EXPECT_TRUE(logged(LOGLEVEL_INFO, line("deallocating consumer " + ptr_text(a_))));
	EXPECT_EQ(sim::live_allocations(), idle_);
}

TEST_F(OpenTest, AReopenedRingIsEmptyButKeepsItsBytes)
{
	struct file *f0 = open_as(a_, "dravik0");
	ASSERT_NE(open_as(a_, "dravik1"), nullptr);
	ppm_consumer_state *c = consumer_of(a_);
	// Stays valid across the close below, because the open ring 1 keeps the consumer and all its
	// rings alive.
	ppm_cpu_ring *ring = ppm_consumer_ring(c, 0);
	ring->data[0] = 0xAB;
	ring->data[RING - 1] = 0xCD;
	ring->status->head = 100;
	ring->status->tail = 50;
	// Treats the fifteen counters from `evt` onwards as an array. This relies on their lying next
	// to each other in the status page.
	u64 *counters = &ring->status->evt;
	for (int i = 0; i < 15; ++i)
		counters[i] = 7 + i;
	ring->records_written = 3;

	ASSERT_EQ(close(f0), 0);
	// Moves the clock on by five seconds, so that the time stored by the reopen differs from the
	// one stored by the first open.
	sim::advance_time_ns(5'000'000'000);
	ASSERT_NE(open_as(a_, "dravik0"), nullptr);
	EXPECT_EQ(ring->status->head, 0u);
	EXPECT_EQ(ring->status->tail, 0u);
	for (int i = 0; i < 15; ++i)
		EXPECT_EQ(counters[i], 0u) << "counter " << i;
	EXPECT_EQ(ring->records_written, 0u);
	EXPECT_EQ(ring->last_stats_ns, ktime_get_with_offset(TK_OFFS_REAL));
	// A reopen resets positions and counters but does not clear the data, so the old first and
	// last bytes are still there.
	EXPECT_EQ(ring->data[0], 0xAB);
	EXPECT_EQ(ring->data[RING - 1], 0xCD);
}

TEST_F(OpenTest, AConsumerKeepsTheRingSizeItWasMadeWith)
{
	ASSERT_NE(open_as(a_, "dravik0"), nullptr);
	// The new size applies to consumers made from now on. The rings of `a_` already exist and keep
	// their 16384 bytes.
	ASSERT_EQ(sim::write_param(THIS_MODULE, "g_buffer_bytes_dim", "65536"), 0);
	task_struct *b = task(300);
	ASSERT_NE(open_as(b, "dravik0"), nullptr);
	EXPECT_EQ(consumer_of(a_)->ring_bytes, RING);
	EXPECT_EQ(consumer_of(b)->ring_bytes, 65536u);
}

TEST_F(OpenTest, ConsumersLeavingOutOfOrderKeepTheirIndexesDistinct)
{
	task_struct *b = task(300), *c = task(400), *d = task(500);
	struct file *fa = open_as(a_, "dravik0");
	struct file *fb = open_as(b, "dravik0");
	struct file *fc = open_as(c, "dravik0");
	ASSERT_TRUE(fa && fb && fc);
	EXPECT_EQ(consumer_of(a_)->reg_index, 0u);
	EXPECT_EQ(consumer_of(b)->reg_index, 1u);
	EXPECT_EQ(consumer_of(c)->reg_index, 2u);

	// The middle one leaves: the newcomer takes its free index, not the
	// count (2), which c still holds.
	ASSERT_EQ(close(fb), 0);
	struct file *fd = open_as(d, "dravik0");
	ASSERT_NE(fd, nullptr);
	// Using the count of remaining consumers would give `d` index 2 as well, and two consumers
	// would then share one bit in the reference masks.
	EXPECT_EQ(consumer_of(d)->reg_index, 1u);

	for (struct file *f : {fa, fc, fd})
		ASSERT_EQ(ioctl(f, PPM_IOCTL_ENABLE_TRACEPOINT, TP_SLOT_SCHED_SWITCH), 0);
	// Bit n stands for the consumer with index n: `a_` is bit 0, `d` bit 1 and `c` bit 2.
	EXPECT_EQ(g_tracepoints_refs[TP_SLOT_SCHED_SWITCH], 0b111u);
	struct tracepoint *sw = sim::kernel_tracepoint(sim::TP_SCHED_SWITCH);

	ASSERT_EQ(close(fc), 0);
	EXPECT_EQ(g_tracepoints_refs[TP_SLOT_SCHED_SWITCH], 0b011u) << "c's leaving touches nobody else's bit";
	ASSERT_EQ(close(fa), 0);
	// Bits 2 and 0 are gone and bit 1 is left. The probe stays attached until this mask becomes
	// empty.
	EXPECT_EQ(g_tracepoints_refs[TP_SLOT_SCHED_SWITCH], 0b010u);
	EXPECT_EQ(sim::attached_probes(sw), 1u) << "d still receives context switches";
	ASSERT_EQ(close(fd), 0);
	EXPECT_EQ(sim::attached_probes(sw), 0u);
}

TEST_F(OpenTest, ReleaseOfAnUnknownConsumerOrAClosedRingIsRefused)
{
	struct file *f0 = open_as(a_, "dravik0");
	struct file *f1 = open_as(a_, "dravik1");
	ASSERT_TRUE(f0 && f1);
	struct inode *inode0 = file_inode(f0);
	// A release the kernel would never send twice: the ring is closed
	// by the first one.
	EXPECT_EQ(ppm_release(inode0, f0), 0);
	// The direct call above closed the ring but left the sim's file open. This close sends the
	// second release, which finds the consumer alive through ring 1 but its ring 0 already closed.
	EXPECT_EQ(close(f0), -EBUSY);
	EXPECT_TRUE(logged(LOGLEVEL_ERR, line("attempting to close unopened device 0 for consumer " + ptr_text(a_))));

	EXPECT_EQ(ppm_release(file_inode(f1), f1), 0) << "the last open ring: the consumer goes";
	EXPECT_EQ(consumer_of(a_), nullptr);
	// Here the consumer itself is gone, so the refusal comes from the lookup and logs a different
	// line.
	EXPECT_EQ(close(f1), -EBUSY);
	EXPECT_TRUE(logged(LOGLEVEL_ERR, line("release: unknown consumer " + ptr_text(a_))));
}

TEST_F(OpenTest, VerboseLinesOfOpenAndClose)
{
	verbose = true;
	const std::string me = ptr_text(a_);
	struct file *f0 = open_as(a_, "dravik0");
	struct file *f1 = open_as(a_, "dravik1");
	ASSERT_TRUE(f0 && f1);
	EXPECT_TRUE(logged(LOGLEVEL_INFO, line("opening ring 0, consumer " + me)));
	EXPECT_TRUE(logged(LOGLEVEL_INFO, line("found already existent consumer " + me)));
	EXPECT_TRUE(logged(LOGLEVEL_INFO, line("opening ring 1, consumer " + me)));
	// Gives the counters the values 100 to 114 in memory order, so a counter printed under another
	// one's name would show in the closing line.
	u64 *counters = &ppm_consumer_ring(consumer_of(a_), 1)->status->evt;
	for (int i = 0; i < 15; ++i)
		counters[i] = 100 + i;
	// The counters are printed at the close, so they must be filled before it.
	ASSERT_EQ(close(f1), 0);
	EXPECT_TRUE(logged(LOGLEVEL_INFO,
			   line("closing ring 1, consumer:" + me +
				" evt:100, dr_buf:101, dr_buf_clone_fork_x:102, dr_buf_execve_x:103, dr_buf_connect_e:104, "
				"dr_buf_connect_x:105, dr_buf_open_e:106, dr_buf_open_x:107, dr_buf_dir_file_x:108, "
				"dr_buf_other_x:109, dr_buf_close_exit:110, dr_buf_proc_exit:111, dr_pf:112, pr:113, cs:114")));
}

TEST_F(OpenTest, AConsumerThatCannotBeBuiltLeavesNothingBehind)
{
	// `nth` counts allocations within one open. The first is the consumer, the second the ring
	// array, and then each CPU's ring takes three. Numbers 3 to 5 belong to CPU 0 and 6 starts CPU
	// 1, so 7 is that ring's data buffer.
	const struct {
		unsigned int nth;
		// A failure inside a ring logs two lines: the allocation that failed, and the CPU whose
		// ring could not be set up.
		std::vector<std::string> errors;
	} cases[] = {
		{1, {line("can't allocate consumer")}},
		{2, {line("can't allocate the ring buffer array")}},
		{3, {line("Error allocating the string storage"), line("can't initialize the ring buffer for CPU 0")}},
		// The data buffer of the second CPU: the first CPU's ring is freed too.
		{7, {line("Error allocating ring memory"), line("can't initialize the ring buffer for CPU 1")}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.nth);
		sim::clear_log();
		sim::fail_allocation(c.nth);
		EXPECT_EQ(open_as(a_, "dravik0"), nullptr);
		EXPECT_EQ(last_err_, -ENOMEM);
		for (const auto &e : c.errors)
			EXPECT_TRUE(logged(LOGLEVEL_ERR, e)) << e;
		EXPECT_EQ(consumer_of(a_), nullptr);
		// Compared in each round, so memory left by one failed open cannot be hidden by the next.
		EXPECT_EQ(sim::live_allocations(), idle_);
	}
}

}  // namespace
}  // namespace device_test
