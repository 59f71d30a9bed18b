// Tracepoint attachment: probes registered once for all the consumers that
// want a slot, detached with the last of them, the hit counters reset when
// nothing is attached, and registration failures.
#include "tests/main/device_test_support.h"

namespace device_test {
namespace {

// Drives the enable and disable requests of two consumers and checks which probes end up
// registered. Two tasks open the same device node, which gives each its own consumer; the tests
// then send ioctls, or call the tracepoint functions directly with g_consumer_mutex held. The
// results are read from several views that must agree: a consumer's tp_set, the holder bits of a
// slot in g_tracepoints_refs, the slot bits in g_tracepoints_attached and the sim's own count of
// probes.
class TracepointTest : public DeviceTest {
protected:
	void SetUp() override
	{
		DeviceTest::SetUp();
		load();
		a_ = task(100);
		b_ = task(200);
		fa_ = open_as(a_, "dravik0");
		fb_ = open_as(b_, "dravik0");
		// A fatal failure in SetUp keeps the test body from running, so the tests use the files
		// and consumers without checking them.
		ASSERT_TRUE(fa_ && fb_);
		ca_ = consumer_of(a_);
		cb_ = consumer_of(b_);
	}
	static void set_hits(u64 v)
	{
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			per_cpu(g_n_tracepoint_hit, cpu) = v;
	}
	static u64 hits_sum()
	{
		u64 n = 0;
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			n += per_cpu(g_n_tracepoint_hit, cpu);
		return n;
	}

	task_struct *a_ = nullptr, *b_ = nullptr;
	struct file *fa_ = nullptr, *fb_ = nullptr;
	ppm_consumer_state *ca_ = nullptr, *cb_ = nullptr;
};

TEST_F(TracepointTest, ASlotIsAttachedOnceAndDetachedWithItsLastHolder)
{
	struct tracepoint *sw = sim::kernel_tracepoint(sim::TP_SCHED_SWITCH);
	ASSERT_EQ(ioctl(fa_, PPM_IOCTL_ENABLE_TRACEPOINT, TP_SLOT_SCHED_SWITCH), 0);
	ASSERT_EQ(ioctl(fb_, PPM_IOCTL_ENABLE_TRACEPOINT, TP_SLOT_SCHED_SWITCH), 0);
	EXPECT_EQ(sim::probe_registrations(), 1u);
	EXPECT_EQ(sim::attached_probes(sw), 1u);
	// A slot's reference word has one bit per consumer, at its reg_index, and not a count.
	// Enabling a slot twice from one consumer therefore cannot add a second reference.
	const u32 both = (1u << ca_->reg_index) | (1u << cb_->reg_index);
	EXPECT_EQ(g_tracepoints_refs[TP_SLOT_SCHED_SWITCH], both);
	EXPECT_EQ(g_tracepoints_attached, 1u << TP_SLOT_SCHED_SWITCH);

	set_hits(3);
	ASSERT_EQ(ioctl(fa_, PPM_IOCTL_DISABLE_TRACEPOINT, TP_SLOT_SCHED_SWITCH), 0);
	EXPECT_EQ(g_tracepoints_refs[TP_SLOT_SCHED_SWITCH], 1u << cb_->reg_index);
	EXPECT_EQ(sim::attached_probes(sw), 1u);
	// set_hits(3) wrote 3 on each possible CPU, so with the sim's four CPUs the untouched sum is 4
	// x 3 = 12.
	EXPECT_EQ(hits_sum(), 12u) << "counters stay while something is attached";
	EXPECT_EQ(ca_->tp_set, 0u);

	// Sampled just before the last holder leaves, so that the rise checked below belongs to this
	// detach and not to earlier work.
	const unsigned long syncs = sim::tracepoint_srcu_syncs();
	ASSERT_EQ(ioctl(fb_, PPM_IOCTL_DISABLE_TRACEPOINT, TP_SLOT_SCHED_SWITCH), 0);
	EXPECT_EQ(sim::attached_probes(sw), 0u);
	EXPECT_EQ(g_tracepoints_attached, 0u);
	EXPECT_EQ(g_tracepoints_refs[TP_SLOT_SCHED_SWITCH], 0u);
	EXPECT_EQ(hits_sum(), 0u) << "nothing attached: counters reset";
	EXPECT_GT(sim::tracepoint_srcu_syncs(), syncs) << "after waiting for running probe calls";
}

TEST_F(TracepointTest, EverySlotAttachesItsOwnProbe)
{
	const struct {
		u32 slot;
		int tp;  // -1: the slot has no tracepoint
	} slots[] = {
		{TP_SLOT_SYS_ENTER, sim::TP_SYS_ENTER},
		{TP_SLOT_SYS_EXIT, sim::TP_SYS_EXIT},
		{TP_SLOT_SCHED_PROCESS_EXIT, sim::TP_SCHED_PROCESS_EXIT},
		{TP_SLOT_SCHED_SWITCH, sim::TP_SCHED_SWITCH},
		{TP_SLOT_PAGE_FAULT_USER, -1},
		{TP_SLOT_PAGE_FAULT_KERNEL, -1},
		{TP_SLOT_SIGNAL_DELIVER, sim::TP_SIGNAL_DELIVER},
		{TP_SLOT_SCHED_PROC_FORK, sim::TP_SCHED_PROCESS_FORK},
		{TP_SLOT_SCHED_PROC_EXEC, sim::TP_SCHED_PROCESS_EXEC},
	};
	for (const auto &s : slots) {
		SCOPED_TRACE(s.slot);
		// Registrations add up over the loop because no slot is released between rows; only the
		// difference from this value tells what the current row did.
		const unsigned long before = sim::probe_registrations();
		ASSERT_EQ(ioctl(fa_, PPM_IOCTL_ENABLE_TRACEPOINT, s.slot), 0);
		EXPECT_TRUE(g_tracepoints_attached & (1u << s.slot));
		if (s.tp < 0) {
			EXPECT_EQ(sim::probe_registrations(), before) << "nothing to register, marked all the same";
		} else {
			EXPECT_EQ(sim::probe_registrations(), before + 1);
			EXPECT_EQ(sim::attached_probes(sim::kernel_tracepoint(static_cast<sim::tracepoint_id>(s.tp))), 1u);
		}
	}
	// Nine slots are held, bits 0 to 8, which gives 0x1FF. The two page fault slots count although
	// no probe stands behind them.
	EXPECT_EQ(ca_->tp_set, 0x1FFu);
	// Closing the consumer's only ring gives every slot up at once.
	ASSERT_EQ(close(fa_), 0);
	EXPECT_EQ(g_tracepoints_attached, 0u);
	for (unsigned int i = 0; i < sim::TP_COUNT; ++i)
		EXPECT_EQ(sim::attached_probes(sim::kernel_tracepoint(static_cast<sim::tracepoint_id>(i))), 0u);
}

TEST_F(TracepointTest, AttachedProbesDeliverEventsOnlyToTheConsumersThatAsked)
{
	ASSERT_EQ(ioctl(fa_, PPM_IOCTL_ENABLE_TRACEPOINT, TP_SLOT_SCHED_SWITCH), 0);
	ASSERT_EQ(ioctl(fb_, PPM_IOCTL_ENABLE_TRACEPOINT, TP_SLOT_SYS_EXIT), 0);
	task_struct *x = task(300), *y = task(301);
	sim::context_switch(x, y);
	EXPECT_EQ(ppm_consumer_ring(ca_, 0)->status->evt, 1u);
	EXPECT_EQ(ppm_consumer_ring(cb_, 0)->status->evt, 0u) << "b did not ask for context switches";
	// One switch runs one probe and counts one hit, however many consumers exist. The sys_exit
	// probe that b holds is not touched by it.
	EXPECT_EQ(hits_sum(), 1u);
}

TEST_F(TracepointTest, TheSameSetAgainChangesNothingButStillLogsAndResets)
{
	verbose = true;
	set_hits(5);
	mutex_lock(&g_consumer_mutex);
	// The consumer holds no slot yet, so asking for 0 is a request without any difference to
	// apply. Called directly, the function needs the mutex taken by the caller.
	set_consumer_tracepoints(ca_, 0);
	mutex_unlock(&g_consumer_mutex);
	const std::string me = ptr_text(a_);
	EXPECT_TRUE(logged(LOGLEVEL_INFO, line("consumer " + me + " | requested tp set: 0")));
	EXPECT_TRUE(logged(LOGLEVEL_INFO, line("consumer " + me + " | set tp set: 0")));
	EXPECT_EQ(hits_sum(), 0u) << "nothing attached: reset even though nothing changed";
}

TEST_F(TracepointTest, ARegistrationFailureStopsTheWalkAtItsSlot)
{
	sim::fail_probe_register(sim::TP_SYS_EXIT, -ENOMEM);
	mutex_lock(&g_consumer_mutex);
	// Slots are taken in ascending order: 0b1111 asks for 0 to 3, slot 0 succeeds, and the error
	// from slot 1 is returned without undoing slot 0.
	int err = ppm_apply_consumer_tracepoints(ca_, 0b1111);
	mutex_unlock(&g_consumer_mutex);
	EXPECT_EQ(err, -ENOMEM);
	EXPECT_TRUE(logged(LOGLEVEL_ERR, line("can't attach the sys_exit tracepoint")));
	EXPECT_EQ(g_tracepoints_attached, 0b0001u) << "slot 0 handled, 1 failed, 2 and 3 not looked at";
	EXPECT_EQ(g_tracepoints_refs[0], 1u << ca_->reg_index);
	for (int slot = 1; slot <= 3; ++slot)
		EXPECT_EQ(g_tracepoints_refs[slot], 0u) << slot;
	// The failed slot is not recorded as held: the consumer's set matches
	// the masks.
	EXPECT_EQ(ca_->tp_set, 0b0001u);
	EXPECT_EQ(sim::attached_probes(sim::kernel_tracepoint(sim::TP_SCHED_SWITCH)), 0u);
}

TEST_F(TracepointTest, EnablingASlotWhoseProbeCannotAttachReportsTheError)
{
	// The injected error is used up by one registration, which is why b can attach the same
	// tracepoint below without clearing it.
	sim::fail_probe_register(sim::TP_SCHED_SWITCH, -EEXIST);
	EXPECT_EQ(ioctl(fa_, PPM_IOCTL_ENABLE_TRACEPOINT, TP_SLOT_SCHED_SWITCH), -EEXIST);
	EXPECT_EQ(ca_->tp_set, 0u);
	EXPECT_EQ(g_tracepoints_attached, 0u);
	// Another consumer attaching it later does not give a its events.
	ASSERT_EQ(ioctl(fb_, PPM_IOCTL_ENABLE_TRACEPOINT, TP_SLOT_SCHED_SWITCH), 0);
	sim::context_switch(task(300), task(301));
	EXPECT_EQ(ppm_consumer_ring(ca_, 0)->status->evt, 0u);
	EXPECT_EQ(ppm_consumer_ring(cb_, 0)->status->evt, 1u);
	// Asked again, it works.
	EXPECT_EQ(ioctl(fa_, PPM_IOCTL_ENABLE_TRACEPOINT, TP_SLOT_SCHED_SWITCH), 0);
	EXPECT_EQ(ca_->tp_set, 1u << TP_SLOT_SCHED_SWITCH);
}

TEST_F(TracepointTest, BitsBeyondTheSlotsAreIgnoredAndKept)
{
	mutex_lock(&g_consumer_mutex);
	// Bit 20 is planted as already held and bit 12 is requested; neither is a slot. The update
	// touches slot bits only, so bit 20 survives and bit 12 is not taken over.
	ca_->tp_set = 1u << 20;
	set_consumer_tracepoints(ca_, (1u << 12) | (1u << TP_SLOT_SIGNAL_DELIVER));
	mutex_unlock(&g_consumer_mutex);
	EXPECT_EQ(ca_->tp_set, (1u << 20) | (1u << TP_SLOT_SIGNAL_DELIVER));
	EXPECT_EQ(g_tracepoints_attached, 1u << TP_SLOT_SIGNAL_DELIVER);
}

}  // namespace
}  // namespace device_test
