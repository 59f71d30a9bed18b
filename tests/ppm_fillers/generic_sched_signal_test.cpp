// The generic, scheduler and signal fillers, through the probes and the
// recording engine, as the records show them.
#include <gtest/gtest.h>

#include <optional>

#include "tests/main/engine_test_support.h"

namespace engine_test {
namespace {

// Feeds the fillers by two routes: simulated syscalls, context switches and signals pass through
// the attached probes, while record_syscall and record_sched enter the recording engine directly.
// Both leave records in the consumer's ring, which the tests read back and compare field by field.
// The probes are attached after the engine is set up and must be detached before it is torn down.
// The tests with several cases reuse one ring, so each case has to drain its record before the
// next one starts.
class Fillers : public engine_fixture {
protected:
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

	// A wrong count is only a non-fatal failure, and an empty ring gives a default record, so
	// check the size of params before indexing it.
	record only_record()
	{
		auto recs = read_ring(consumer, 0, true);
		EXPECT_EQ(recs.size(), 1u);
		return recs.empty() ? record{} : recs[0];
	}

	// Optional, so that attaching waits for SetUp instead of happening while the fixture is
	// constructed.
	std::optional<attached_probes> probes;
};

TEST_F(Fillers, GenericExitCarriesTheCodeAndTheNativeNumber)
{
	struct {
		long nr;
		u64 code;
	} cases[] = {
		{0, 159},  // io_setup
		{1, 160},
		{244, 0},  // a number with no row at all
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.nr);
		sim::syscall(task, c.nr, {}, 0);
		record r = only_record();
		EXPECT_EQ(r.hdr.type, EV_GENERIC_X);
		ASSERT_EQ(r.params.size(), 2u);
		// The width is checked apart from the value, since u() compares as a plain number and
		// would hide a wrong size.
		EXPECT_EQ(r.params[0].size(), 2u);
		EXPECT_EQ(r.params[1].size(), 2u);
		EXPECT_EQ(r.u(0), c.code);
		EXPECT_EQ(r.u(1), static_cast<u64>(c.nr));
	}
}

TEST_F(Fillers, SingleResultRowsCarryTheReturnValue)
{
	for (u32 type : {77u, 83u, 109u, 111u}) {
		SCOPED_TRACE(type);
		// The result travels as an unsigned register value and must come back signed:
		// zero-extended from 32 bits, -13 would read as 4294967283.
		regs.regs[0] = static_cast<u64>(-13);
		EXPECT_EQ(record_syscall(type, 35, UF_USED, T0), 1);
		record r = only_record();
		ASSERT_EQ(r.params.size(), 1u);
		EXPECT_EQ(r.s(0), -13);
	}
}

TEST_F(Fillers, EmptyRowsAreRecordedWithoutParameters)
{
	for (u32 type : {39u, 41u}) {
		EXPECT_EQ(record_syscall(type, 204, UF_USED, T0), 1);
		record r = only_record();
		EXPECT_EQ(r.hdr.nparams, 0u);
		EXPECT_EQ(r.hdr.len, PPM_HEADER_LEN);
	}
}

TEST_F(Fillers, SingleArgumentIsReadFromUserMemory)
{
	test_tables tables;
	tables.row(100, {PTYPE_CHARBUF}, f_sys_single);
	sim::map_user_bytes(task, 0x20000, "/tmp/x", 7);
	// On AArch64 x0 holds the result at syscall exit, so the first argument has to come from
	// orig_x0.
	regs.orig_x0 = 0x20000;
	EXPECT_EQ(record_syscall(100, 35, UF_USED, T0), 1);
	EXPECT_EQ(only_record().params[0], (std::vector<u8>{'/', 't', 'm', 'p', '/', 'x', 0}));
	// Unreadable: an empty value, and the record is still written.
	regs.orig_x0 = 0x90000;
	EXPECT_EQ(record_syscall(100, 35, UF_USED, T0), 1);
	EXPECT_TRUE(only_record().params[0].empty());
}

TEST_F(Fillers, ContextSwitchDescribesTheTaskLeavingAndNamesTheOneEntering)
{
	struct {
		const char *what;
		bool kernel_thread;
		sim::mm_pages pages;
		// Sizes are in KiB with 4 KiB pages: in the first case 3000 pages give 12000, 200 + 1000 +
		// 0 give 4800 and 50 swapped give 200. Negative counters are zeroed before the sum, so -5,
		// 7 and -1 give 28.
		u64 vm_size, vm_rss, vm_swap;
	} cases[] = {
		{"resident and swapped pages", false, {3000, 200, 1000, 0, 50}, 12000, 4800, 200},
		{"shared memory counts as resident", false, {10, 1, 2, 3, 0}, 40, 24, 0},
		{"negative counters count as 0", false, {10, -5, 7, -1, -2}, 40, 28, 0},
		{"only the low 32 bits", false, {1UL << 31, 1L << 30, 0, 0, 0}, 0, 0, 0},
		{"kernel thread", true, {999, 999, 999, 999, 999}, 0, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		task_struct *prev = c.kernel_thread ? sim::create_kernel_thread(7) : sim::create_task(200, 200);
		task_struct *next = sim::create_task(300, 300);
		sim::set_page_faults(prev, 17, 4242);
		sim::set_mm_pages(prev, c.pages);
		sim::context_switch(prev, next);
		record r = only_record();
		EXPECT_EQ(r.hdr.type, EV_SCHED_SWITCH_E);
		EXPECT_EQ(r.hdr.tid, task_pid_nr(prev));
		ASSERT_EQ(r.params.size(), 6u);
		EXPECT_EQ(r.s(0), 300);
		EXPECT_EQ(r.u(1), 17u);
		EXPECT_EQ(r.u(2), 4242u);
		// Four bytes each, which is why 2^31 pages, or 2^33 KiB, are recorded as 0.
		for (size_t i = 3; i < 6; ++i)
			EXPECT_EQ(r.params[i].size(), 4u);
		EXPECT_EQ(r.u(3), c.vm_size);
		EXPECT_EQ(r.u(4), c.vm_rss);
		EXPECT_EQ(r.u(5), c.vm_swap);
	}
}

TEST_F(Fillers, ContextSwitchWithoutATaskIsCountedAsNoRoom)
{
	EXPECT_EQ(record_sched(EV_SCHED_SWITCH_E, reinterpret_cast<u64>(task), 0, UF_SHED | UF_QUIET, T0,
			       TP_SLOT_SCHED_SWITCH),
		  0);
	EXPECT_EQ(status_of(consumer).dr_buf, 1u);
}

TEST_F(Fillers, DropMarkersCarryTheRatioWhenTheyAreWritten)
{
	set_dropping(consumer, 8);
	record_syscall(EV_GENERIC_X, 0, UF_USED, T0 + SEC / 2);           // dropped: 148
	record_syscall(EV_GENERIC_X, 0, UF_USED, T0 + SEC + SEC / 16);  // kept: 149, 1
	auto recs = read_ring(consumer, 0, true);
	ASSERT_EQ(types_of(recs), (std::vector<u16>{148, 149, 1}));
	EXPECT_EQ(recs[0].u(0), 8u);
	EXPECT_EQ(recs[1].u(0), 8u);
	EXPECT_EQ(recs[0].params[0].size(), 4u);

	// A marker owed when dropping mode is switched off (which puts the
	// ratio back to 1) carries 1.
	status_of(consumer).tail = 1;
	// With the head one byte behind the tail the ring is full, so the marker cannot be written and
	// stays owed.
	status_of(consumer).head = 0;
	record_syscall(EV_GENERIC_X, 0, UF_USED, T0 + SEC + SEC / 2);
	ASSERT_EQ(consumer->pending_drop_enter, 1u);
	consumer->drop_mode = 0;
	consumer->sample_ratio = 1;
	// Tail equal to head means empty again, so the next event has room and the owed marker goes
	// out ahead of it.
	status_of(consumer).tail = 0;
	record_syscall(EV_GENERIC_X, 0, UF_USED, T0 + 2 * SEC);
	recs = read_ring(consumer, 0, true);
	ASSERT_EQ(types_of(recs), (std::vector<u16>{148, 1}));
	EXPECT_EQ(recs[0].u(0), 1u);
}

TEST_F(Fillers, SignalSenderIsRecordedOnlyWhereItMeansSomething)
{
	struct {
		int sig;
		s32 si_code;
		// A positive si_code hides the sender for SIGTERM and SIGINT but not for SIGKILL or
		// SIGCHLD.
		s32 spid;
	} cases[] = {
		{SIGTERM, 0, 1234},     // kill(2)
		{SIGTERM, -6, 1234},    // tkill(2): negative codes are sent by processes too
		{SIGTERM, 0x80, 0},     // raised by the kernel
		{SIGINT, 1, 0},
		{SIGHUP, 0, 1234},
		{SIGQUIT, -1, 1234},
		{SIGTSTP, 0, 1234},
		{SIGKILL, 0x80, 1234},  // always the sender
		{SIGCHLD, 1, 1234},
		{32, 0, 1234},
		{64, -1, 1234},
		{SIGUSR1, 0, 0},        // outside the rule: whoever sent it
		{SIGSEGV, 0, 0},
		{31, 0, 0},
	};
	task_struct *receiver = sim::create_task(5678, 5678);
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "signal " << c.sig << " si_code " << c.si_code);
		kernel_siginfo info = {};
		info.si_signo = c.sig;
		info.si_code = c.si_code;
		// Set in every case, so an expected 0 must come from the rule and not from an empty field.
		// The kernel keeps this field in a union, where a SIGSEGV stores a fault address instead.
		info._sifields._kill._pid = 1234;
		sim::deliver_signal(receiver, c.sig, &info);
		record r = only_record();
		ASSERT_EQ(r.hdr.type, EV_SIGNALDELIVER_E);
		ASSERT_EQ(r.params.size(), 3u);
		EXPECT_EQ(r.s(0), c.spid);
		EXPECT_EQ(r.s(1), 5678);
		EXPECT_EQ(r.params[2].size(), 1u);
		EXPECT_EQ(r.u(2), static_cast<u64>(c.sig));
		EXPECT_EQ(ppm_signal_sender(c.sig, &info), static_cast<u32>(c.spid));
	}
	// Without a siginfo there is no sender to read, even for SIGKILL.
	EXPECT_EQ(ppm_signal_sender(SIGKILL, nullptr), 0u);
}

}  // namespace
}  // namespace engine_test
