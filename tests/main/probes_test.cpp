// The probes: which hits they count, which events they dispatch to which
// consumers, the process-probe rule for zero results, and the message loop.
#include <gtest/gtest.h>

#include <optional>

#include "driver/kernel/sim/sim_proc.h"
#include "tests/main/engine_test_support.h"

namespace engine_test {
namespace {

constexpr long NR_OPENAT = 56;
constexpr long NR_READ = 63;
constexpr long NR_SENDMMSG = 269;

class Probes : public engine_fixture {
protected:
	// After the sim's reset, which detaches everything.
	void SetUp() override
	{
		engine_fixture::SetUp();
		probes.emplace();
	}
	void TearDown() override
	{
		probes.reset();
		engine_fixture::TearDown();
	}
	std::optional<attached_probes> probes;
	test_tables tables;
};

TEST_F(Probes, OpenatIsRecordedAtEntryAndExitReadOnlyAtExit)
{
	for (u32 t : {306u, 307u, 7u})
		tables.filler(t, fill_empty);
	sim::syscall(task, NR_OPENAT, {static_cast<u64>(-100), 0x1000, 0}, 3);
	sim::syscall(task, NR_READ, {3, 0x2000, 42}, 42);
	auto recs = read_ring(consumer);
	EXPECT_EQ(types_of(recs), (std::vector<u16>{306, 307, 7}));
	for (const auto &r : recs)
		EXPECT_EQ(r.hdr.tid, 100);
	EXPECT_EQ(total_hits(), 3u);
}

TEST_F(Probes, CompatTaskProducesNothingAndIsNotCounted)
{
	for (u32 t : {306u, 307u, 7u})
		tables.filler(t, fill_empty);
	sim::set_compat(task, true);
	sim::syscall(task, NR_OPENAT, {}, 3);
	sim::syscall(task, NR_READ, {}, 1);
	sim::syscall(task, 0, {}, 0);
	EXPECT_TRUE(read_ring(consumer).empty());
	EXPECT_EQ(status_of(consumer).evt, 0u);
	EXPECT_EQ(total_hits(), 0u);
}

TEST_F(Probes, HitsThatAreCountedButRecordNothing)
{
	struct {
		const char *what;
		void (*act)(task_struct *t);
		u64 hits;
		const char *log;
	} cases[] = {
		{"exit with a negative number", [](task_struct *t) {
			 t->regs.syscallno = -1;
			 syscall_exit_probe(nullptr, &t->regs, 0);
		 },
		 0, nullptr},
		{"enter of a call not recorded at entry", [](task_struct *t) { sim::syscall_enter(t, NR_READ, {}); }, 0,
		 nullptr},
		{"number above 511", [](task_struct *t) { sim::syscall(t, 512, {}, 0); }, 1, nullptr},
		{"kernel thread exits", [](task_struct *) { sim::exit_task(sim::create_kernel_thread(2), 0); }, 1,
		 nullptr},
		{"kernel thread forks", [](task_struct *) {
			 task_struct *k = sim::create_kernel_thread(2);
			 sim::set_current(k);
			 sched_proc_fork_probe(nullptr, k, sim::create_task(3, 3));
		 },
		 1, nullptr},
		{"kernel thread execs", [](task_struct *) {
			 task_struct *k = sim::create_kernel_thread(2);
			 sim::set_current(k);
			 sched_proc_exec_probe(nullptr, k, 2, nullptr);
		 },
		 1, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		clear_hits();
		c.act(task);
		sim::set_current(task);
		EXPECT_EQ(total_hits(), c.hits);
		EXPECT_EQ(status_of(consumer).evt, 0u);
	}
}

TEST_F(Probes, EnterRouteWithoutUfUsedIsABug)
{
	tables.route(NR_OPENAT, 0, 0, 0);
	sim::syscall_enter(task, NR_OPENAT, {});
	EXPECT_EQ(total_hits(), 1u);
	EXPECT_EQ(status_of(consumer).evt, 0u);
	EXPECT_TRUE(log_has("Event associated to syscall ID 56 doesn't have an UF_USED flag. This is a bug, as the "
			    "syscall_enter probe is meant only for calling fillers for system calls supporting TOCTOU "
			    "mitigation through enter event generation"));
}

TEST_F(Probes, ZeroResultOfForkAndExecCallsIsLeftToTheProcessProbes)
{
	for (u32 t : {223u, 293u, 335u, 7u})
		tables.filler(t, fill_empty);
	struct {
		long nr;
		s64 ret;
		std::vector<u16> recorded;
	} cases[] = {
		{sim::NR_CLONE, 0, {}},
		{sim::NR_CLONE, 1234, {223}},
		{sim::NR_EXECVE, 0, {}},
		{sim::NR_EXECVE, -2, {293}},
		{435 /* clone3 */, 0, {}},
		{435, 77, {335}},
		{NR_READ, 0, {7}},
		{0, 0, {EV_GENERIC_X}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "nr " << c.nr << " ret " << c.ret);
		sim::syscall(task, c.nr, {}, c.ret);
		EXPECT_EQ(types_of(read_ring(consumer, 0, true)), c.recorded);
	}
}

TEST_F(Probes, ForkEventBelongsToTheChild)
{
	sim::set_args(task, {"/bin/sh", "-c", "true"});
	task_struct *child = sim::fork(task, 4321, 4321);
	// The fork probe's event for the child, then the parent's exit with
	// the child's id; the child's own zero result is left out.
	auto recs = read_ring(consumer);
	ASSERT_EQ(types_of(recs), (std::vector<u16>{EV_CLONE_X, EV_CLONE_X}));
	EXPECT_EQ(recs[0].hdr.tid, task_pid_nr(child));
	EXPECT_EQ(recs[1].hdr.tid, task_pid_nr(task));
	EXPECT_EQ(recs[1].s(0), 4321);
	// The parent's exit, the fork and the child's exit; no enter hit.
	EXPECT_EQ(total_hits(), 3u);
}

TEST_F(Probes, ContextSwitchesReachOnlyConsumersThatAskedForThem)
{
	ppm_consumer_state *other = another_consumer(901);
	other->tp_set = 1u << TP_SLOT_SYS_EXIT;
	task_struct *next = sim::create_task(101, 101);
	sim::context_switch(task, next);
	EXPECT_EQ(types_of(read_ring(consumer)), (std::vector<u16>{EV_SCHED_SWITCH_E}));
	EXPECT_TRUE(read_ring(other).empty());
	EXPECT_EQ(status_of(other).evt, 0u);
	EXPECT_EQ(status_of(other).cs, 0u);
	EXPECT_EQ(total_hits(), 1u);
}

TEST_F(Probes, OneTimestampPerHitForEveryConsumerNewestFirst)
{
	ppm_consumer_state *newer = another_consumer(901);
	static std::vector<ppm_consumer_state *> order;
	order.clear();
	tables.filler(EV_GENERIC_X, [](filler_args *args) {
		order.push_back(args->consumer);
		return f_sys_generic(args);
	});
	sim::set_realtime_ns(T0 + 12345);
	sim::syscall(task, 0, {}, 0);
	auto a = read_ring(consumer), b = read_ring(newer);
	ASSERT_EQ(a.size(), 1u);
	ASSERT_EQ(b.size(), 1u);
	EXPECT_EQ(a[0].hdr.ts, T0 + 12345);
	EXPECT_EQ(b[0].hdr.ts, T0 + 12345);
	EXPECT_EQ(order, (std::vector<ppm_consumer_state *>{newer, consumer}));
	EXPECT_EQ(total_hits(), 1u);
}

TEST_F(Probes, SignalWithoutSiginfoHasNoSender)
{
	for (kernel_siginfo *info : {SEND_SIG_NOINFO, SEND_SIG_PRIV}) {
		sim::deliver_signal(task, SIGKILL, info);
		auto recs = read_ring(consumer, 0, true);
		ASSERT_EQ(recs.size(), 1u);
		EXPECT_EQ(recs[0].hdr.type, EV_SIGNALDELIVER_E);
		EXPECT_EQ(recs[0].s(0), 0);
		EXPECT_EQ(recs[0].s(1), 100);
		EXPECT_EQ(recs[0].u(2), static_cast<u64>(SIGKILL));
	}
}

// A stand-in for the message fillers: records its message index and
// reports the call's message count as the real ones do.
s64 g_messages = 0;
int mmsg_filler(filler_args *args)
{
	args->msg_total = g_messages;
	return val_to_ring(args, args->msg_index, 0, false, 0);
}

TEST_F(Probes, OneEventPerMessageOfSendmmsg)
{
	tables.row(EV_SENDMMSG_X, {PTYPE_UINT64}, mmsg_filler);
	struct {
		s64 result;
		std::vector<u64> indexes;
	} cases[] = {
		{3, {0, 1, 2}},
		{-9, {0}},  // a failed call: one event
		{0, {0}},   // none moved: one event
		{1, {0}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.result);
		g_messages = c.result;
		sim::syscall(task, NR_SENDMMSG, {}, c.result);
		std::vector<u64> got;
		for (const auto &r : read_ring(consumer, 0, true))
			got.push_back(r.u(0));
		EXPECT_EQ(got, c.indexes);
	}
}

TEST_F(Probes, MessageLoopIsBoundedWhenNoFillerReportsACount)
{
	tables.row(EV_SENDMMSG_X, {PTYPE_UINT64}, mmsg_filler);
	// Busy ring: every pass reaches the guard and stops there, before the
	// filler; the count in pr is the number of passes.
	atomic_set(&ppm_consumer_ring(consumer, 0)->busy, 1);
	sim::syscall(task, NR_SENDMMSG, {}, 2);
	atomic_set(&ppm_consumer_ring(consumer, 0)->busy, 0);
	EXPECT_EQ(status_of(consumer).pr, static_cast<u64>(PPM_MMSG_LOOP_MAX));
	EXPECT_EQ(total_hits(), 1u);

	// A filler that reports more messages than a call can move.
	g_messages = 5000;
	sim::syscall(task, NR_SENDMMSG, {}, 5000);
	EXPECT_EQ(read_ring(consumer).size(), static_cast<size_t>(PPM_MMSG_LOOP_MAX));
}

TEST_F(Probes, ProcessExitAndSwitchAreCountedAsSchedulerEvents)
{
	sim::context_switch(task, sim::create_task(101, 101));
	sim::exit_task(task, 0);
	ppm_ring_status &st = status_of(consumer);
	EXPECT_EQ(st.cs, 2u);
	EXPECT_EQ(st.evt, 2u);  // exit_group has no exit event and no enter hook
}

}  // namespace
}  // namespace engine_test
