// Control commands: every setting with its valid and refused values, the
// id queries, the unknown and malformed command values, and the commands
// that need no consumer (process list, hit counters, versions).
#include <functional>
#include <set>

#include "driver/kernel/sim/sim_proc.h"
#include "tests/main/device_test_support.h"

namespace device_test {
namespace {

// Sends control commands through one open device file and compares the return value, the
// consumer's fields, the simulated user memory and the log with what is expected. The fixture
// loads the driver, opens dravik0 as task 100 and keeps that task's consumer, so a test can see
// what a command changed. Commands that return data write to user addresses, which a test maps
// first and reads back afterwards. ProclistTest builds on this with extra threads of known CPU
// times and a buffer for the process list.
class IoctlTest : public DeviceTest {
protected:
	void SetUp() override
	{
		DeviceTest::SetUp();
		load();
		owner_ = task(100);
		sim::set_current(owner_);
		file_ = open_as(owner_, "dravik0");
		ASSERT_NE(file_, nullptr);
		c_ = consumer_of(owner_);
	}
	// Depending on the command, arg is a plain number or a user address.
	long cmd(unsigned int command, unsigned long arg = 0) { return ioctl(file_, command, arg); }

	task_struct *owner_ = nullptr;
	struct file *file_ = nullptr;
	// Owned by the driver, so it must not be read once file_ has been released.
	ppm_consumer_state *c_ = nullptr;
};

// Arguments are narrowed before they are checked or stored: a snaplen of (1 << 32) | 90 becomes
// 90, and port 0x12345 becomes 0x2345. Syscall 511 is 7 * 64 + 63, hence the top bit of word 7.
TEST_F(IoctlTest, SettingsTakeValidValuesAndRefuseTheOthers)
{
	using check = std::function<void(const ppm_consumer_state &)>;
	const struct {
		const char *what;
		unsigned int cmd;
		unsigned long arg;
		long result;
		// Runs after refused commands too, where it shows that the defaults were left in place.
		check then;
		std::string error;  // logged at error level, when not empty
	} cases[] = {
		{"dropping off", PPM_IOCTL_DISABLE_DROPPING_MODE, 0, 0,
		 [](auto &c) {
			 EXPECT_EQ(c.sample_ratio, 1u);
			 // Switching dropping off stores the interval for ratio 1, a whole second, and not the
			 // 0 that a settings reset leaves.
			 EXPECT_EQ(c.sample_interval_ns, 1'000'000'000u);
			 EXPECT_EQ(c.drop_mode, 0u);
		 }, ""},
		{"dropping 128", PPM_IOCTL_ENABLE_DROPPING_MODE, 128, 0,
		 [](auto &c) {
			 EXPECT_EQ(c.drop_mode, 1u);
			 EXPECT_EQ(c.sample_ratio, 128u);
			 // One second divided by the ratio: 1,000,000,000 / 128 = 7,812,500 ns.
			 EXPECT_EQ(c.sample_interval_ns, 7'812'500u);
		 }, ""},
		// A refused ratio leaves dropping mode as it was: switching it on
		// with an interval of 0 would drop every event.
		{"dropping 3", PPM_IOCTL_ENABLE_DROPPING_MODE, 3, -EINVAL,
		 [](auto &c) {
			 EXPECT_EQ(c.drop_mode, 0u);
			 EXPECT_EQ(c.sample_interval_ns, 0u);
		 },
		 line("invalid sampling ratio 3")},
		{"dropping 0", PPM_IOCTL_ENABLE_DROPPING_MODE, 0, -EINVAL, [](auto &c) { EXPECT_EQ(c.drop_mode, 0u); },
		 line("invalid sampling ratio 0")},
		{"dropping 256", PPM_IOCTL_ENABLE_DROPPING_MODE, 256, -EINVAL, [](auto &c) { EXPECT_EQ(c.sample_ratio, 1u); },
		 line("invalid sampling ratio 256")},
		{"snaplen 65000", PPM_IOCTL_SET_SNAPLEN, 65000, 0, [](auto &c) { EXPECT_EQ(c.snaplen, 65000u); }, ""},
		{"snaplen 0", PPM_IOCTL_SET_SNAPLEN, 0, 0, [](auto &c) { EXPECT_EQ(c.snaplen, 0u); }, ""},
		{"snaplen 65001", PPM_IOCTL_SET_SNAPLEN, 65001, -EINVAL, [](auto &c) { EXPECT_EQ(c.snaplen, 80u); },
		 line("invalid snaplen 65001")},
		{"snaplen in the low 32 bits", PPM_IOCTL_SET_SNAPLEN, (1UL << 32) | 90, 0,
		 [](auto &c) { EXPECT_EQ(c.snaplen, 90u); }, ""},
		{"dyn snaplen on", PPM_IOCTL_ENABLE_DYN_SNAPLEN, 0, 0, [](auto &c) { EXPECT_TRUE(c.dyn_snaplen); }, ""},
		{"dyn snaplen off", PPM_IOCTL_DISABLE_DYN_SNAPLEN, 0, 0, [](auto &c) { EXPECT_FALSE(c.dyn_snaplen); }, ""},
		{"port range", PPM_IOCTL_SET_FULLCAPTURE_PORT_RANGE, 0x01BB0050, 0,
		 [](auto &c) {
			 // The low 16 bits are the start, 0x0050 = 80, and the high 16 bits the end, 0x01BB =
			 // 443.
			 EXPECT_EQ(c.fullcapture_port_range_start, 80u);
			 EXPECT_EQ(c.fullcapture_port_range_end, 443u);
		 }, ""},
		{"statsd port", PPM_IOCTL_SET_STATSD_PORTNUM, 0x12345, 0, [](auto &c) { EXPECT_EQ(c.statsd_port, 0x2345u); }, ""},
		{"syscall 511", PPM_IOCTL_ENABLE_SYSCALL, 511, 0, [](auto &c) { EXPECT_EQ(c.syscall_mask[7], 1UL << 63); }, ""},
		{"syscall 0", PPM_IOCTL_ENABLE_SYSCALL, 0, 0, [](auto &c) { EXPECT_EQ(c.syscall_mask[0], 1UL); }, ""},
		{"syscall 512", PPM_IOCTL_ENABLE_SYSCALL, 512, -EINVAL,
		 [](auto &c) {
			 // The eight words hold bits 0 to 511, so 512 would fall just past them; no word may
			 // have changed.
			 for (unsigned long w : c.syscall_mask)
				 EXPECT_EQ(w, 0UL);
		 },
		 line("invalid syscall 512")},
		{"disable syscall 512", PPM_IOCTL_DISABLE_SYSCALL, 512, -EINVAL, [](auto &) {}, line("invalid syscall 512")},
		{"tracepoint 9", PPM_IOCTL_ENABLE_TRACEPOINT, 9, -EINVAL, [](auto &c) { EXPECT_EQ(c.tp_set, 0u); },
		 line("invalid tp 9")},
		{"disable tracepoint 9", PPM_IOCTL_DISABLE_TRACEPOINT, 9, -EINVAL, [](auto &) {}, line("invalid tp 9")},
		{"skip failed on", PPM_IOCTL_ENABLE_SKIP_FAILED, 0, 0, [](auto &c) { EXPECT_TRUE(c.drop_failed); }, ""},
		{"skip failed off", PPM_IOCTL_DISABLE_SKIP_FAILED, 0, 0, [](auto &c) { EXPECT_FALSE(c.drop_failed); }, ""},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.what);
		// Each case starts from the defaults of a fresh ring open.
		ppm_reset_consumer_settings(c_);
		// Some cases expect the same error line, such as both for syscall 512; without clearing,
		// the second would pass on the line of the first.
		sim::clear_log();
		EXPECT_EQ(cmd(t.cmd, t.arg), t.result);
		t.then(*c_);
		if (!t.error.empty()) {
			EXPECT_TRUE(logged(LOGLEVEL_ERR, t.error)) << t.error;
		}
	}
}

TEST_F(IoctlTest, EverySamplingRatioGivesItsShareOfASecond)
{
	const std::pair<u32, u32> ratios[] = {{1, 1'000'000'000}, {2, 500'000'000}, {4, 250'000'000},
					      {8, 125'000'000},   {16, 62'500'000},   {32, 31'250'000},
					      {64, 15'625'000},   {128, 7'812'500}};
	for (auto [ratio, interval] : ratios) {
		// Settings are not reset between ratios, so each command has to replace the interval left
		// by the one before.
		ASSERT_EQ(cmd(PPM_IOCTL_ENABLE_DROPPING_MODE, ratio), 0);
		EXPECT_EQ(c_->sample_interval_ns, interval) << ratio;
	}
}

TEST_F(IoctlTest, SyscallBitsComeAndGoOneByOne)
{
	// 63 and 64 sit on either side of a word boundary, so clearing 64 must change word 1 and leave
	// word 0 alone.
	for (unsigned long n : {0UL, 63UL, 64UL, 300UL, 511UL})
		ASSERT_EQ(cmd(PPM_IOCTL_ENABLE_SYSCALL, n), 0);
	ASSERT_EQ(cmd(PPM_IOCTL_DISABLE_SYSCALL, 64), 0);
	std::set<unsigned> on;
	for (unsigned n = 0; n < 512; ++n)
		if (test_bit(n, c_->syscall_mask))
			on.insert(n);
	EXPECT_EQ(on, (std::set<unsigned>{0, 63, 300, 511}));
}

TEST_F(IoctlTest, PortSettingsAreLoggedEvenWithoutVerbose)
{
	ASSERT_FALSE(verbose);
	ASSERT_EQ(cmd(PPM_IOCTL_SET_FULLCAPTURE_PORT_RANGE, 0x01BB0050), 0);
	ASSERT_EQ(cmd(PPM_IOCTL_SET_STATSD_PORTNUM, 8126), 0);
	EXPECT_TRUE(logged(LOGLEVEL_INFO, line("new fullcapture_port_range_start: 80")));
	EXPECT_TRUE(logged(LOGLEVEL_INFO, line("new fullcapture_port_range_end: 443")));
	EXPECT_TRUE(logged(LOGLEVEL_INFO, line("new statsd_port: 8126")));
	// The line that names the command belongs to verbose mode, unlike the new values above.
	EXPECT_FALSE(logged_prefix(line("PPM_IOCTL_SET_FULLCAPTURE_PORT_RANGE")));
}

TEST_F(IoctlTest, VerboseLinesNameTheConsumer)
{
	verbose = true;
	// Log lines identify a consumer by the address of its owner task.
	const std::string me = ptr_text(owner_);
	ASSERT_EQ(cmd(PPM_IOCTL_SET_SNAPLEN, 100), 0);
	ASSERT_EQ(cmd(PPM_IOCTL_ENABLE_DROPPING_MODE, 8), 0);
	ASSERT_EQ(cmd(PPM_IOCTL_ENABLE_SYSCALL, 5), 0);
	ASSERT_EQ(cmd(PPM_IOCTL_DISABLE_SYSCALL, 5), 0);
	ASSERT_EQ(cmd(PPM_IOCTL_DISABLE_DROPPING_MODE), 0);
	for (const std::string &l : {line("PPM_IOCTL_SET_SNAPLEN, consumer " + me), line("new snaplen: 100"),
				     line("PPM_IOCTL_ENABLE_DROPPING_MODE, consumer " + me), line("new sampling ratio: 8"),
				     line("PPM_IOCTL_ENABLE_SYSCALL (5), consumer " + me),
				     line("PPM_IOCTL_DISABLE_SYSCALL (5), consumer " + me),
				     line("PPM_IOCTL_DISABLE_DROPPING_MODE, consumer " + me)})
		EXPECT_TRUE(logged(LOGLEVEL_INFO, l)) << l;
}

TEST_F(IoctlTest, UnknownCommandValues)
{
	// Numbers with no command behind them, both between the known ones and beyond them.
	for (u32 nr : {0u, 1u, 5u, 6u, 7u, 14u, 15u, 17u, 18u, 19u, 26u, 27u, 28u, 35u, 0xffu})
		EXPECT_EQ(cmd(ppm_ioctl_cmd(nr)), -ENOTTY) << nr;
	// SET_SNAPLEN built as a write command with a 4-byte argument, and
	// with another type.
	EXPECT_EQ(cmd((1u << 30) | (4u << 16) | PPM_IOCTL_SET_SNAPLEN, 10), -ENOTTY);
	// The type is the second byte, here 0x74. The whole command value has to match, not just its
	// low number.
	EXPECT_EQ(cmd(0x7404, 10), -ENOTTY);
	EXPECT_EQ(c_->snaplen, 80u);
}

TEST_F(IoctlTest, ConsumerCommandsOnAFileWhoseConsumerIsGone)
{
	// Releases the consumer but keeps the file structure, so commands can still be sent through
	// it.
	ASSERT_EQ(ppm_release(file_inode(file_), file_), 0);
	// The last value, 5, is an unknown command, yet it gives -EBUSY and not -ENOTTY: the missing
	// consumer is noticed first.
	for (unsigned int command : {PPM_IOCTL_SET_SNAPLEN, PPM_IOCTL_GET_CALLER_TID, ppm_ioctl_cmd(5)}) {
		sim::clear_log();
		EXPECT_EQ(cmd(command, 10), -EBUSY) << command;
		EXPECT_TRUE(logged(LOGLEVEL_ERR, line("ioctl: unknown consumer " + ptr_text(owner_))));
	}
	// The commands that concern no consumer still answer.
	sim::map_user(owner_, 0x10000, 4096);
	EXPECT_EQ(cmd(PPM_IOCTL_GET_API_VERSION_NUM, 0x10000), 0);
	// The consumer is already gone, so this second release has nothing to find.
	EXPECT_EQ(close(file_), -EBUSY);
}

TEST_F(IoctlTest, IdsOfTheCallerAndInTheThreadsOwnNamespace)
{
	// Thread 105 of process 100 calls through a file opened by task 100; the answer follows the
	// caller, not the opener.
	task_struct *thread = task(105, 100);
	EXPECT_EQ(ioctl_as(thread, file_, PPM_IOCTL_GET_CALLER_TID), 105);
	EXPECT_EQ(ioctl_as(thread, file_, PPM_IOCTL_GET_CALLER_PID), 100);

	pid_namespace *ns = sim::new_pid_ns(&init_pid_ns);
	task_struct *contained = task(4321, 4320);
	// The task is 4321 in process 4320 seen from outside, and thread 7 of process 1 inside its own
	// namespace. The queries take the outside number and return the inside one.
	sim::set_pid_ns(contained, ns, 7, 1);
	EXPECT_EQ(cmd(PPM_IOCTL_GET_NS_TID, 4321), 7);
	EXPECT_EQ(cmd(PPM_IOCTL_GET_NS_PID, 4321), 1);
	EXPECT_EQ(cmd(PPM_IOCTL_GET_NS_TID, 105), 105) << "a thread of the initial namespace";
	EXPECT_EQ(cmd(PPM_IOCTL_GET_NS_PID, 105), 100);
	EXPECT_EQ(cmd(PPM_IOCTL_GET_NS_TID, 99999), -EINVAL) << "not in use";
	EXPECT_EQ(cmd(PPM_IOCTL_GET_NS_TID, 0), -EINVAL);
	EXPECT_EQ(cmd(PPM_IOCTL_GET_NS_PID, static_cast<unsigned long>(-5)), -EINVAL);
}

// ---- commands without a consumer ----

class ProclistTest : public IoctlTest {
protected:
	static constexpr user_addr_t BUF = 0x200000;

	void SetUp() override
	{
		IoctlTest::SetUp();
		// Two processes of two threads each, besides the tasks the sim
		// always has.
		task_struct *p1 = task(500), *t1 = task(501, 500);
		task_struct *p2 = task(600), *t2 = task(601, 600);
		sim::add_thread(p1, t1);
		sim::add_thread(p2, t2);
		// The second time is 1 ns short of a hundredth of a second, to show which way the
		// conversion rounds.
		sim::set_cputime(p1, 1'500'000'000, 9'999'999);
		sim::set_cputime(t2, 20'000'000, 3'000'000'000);
		// The list covers the sim's own tasks as well, so the expected ids are collected from the
		// sim and not written out.
		for (task_struct *t : sim::tasks())
			tids_.insert(t->pid);
		// A head of 16 bytes followed by room for 64 entries of 24 bytes.
		sim::map_user(owner_, BUF, 16 + 24 * 64);
	}

	// Puts 0xdead where the driver reports its count, so n_found() shows whether the head was
	// written at all.
	long request(u64 max_entries)
	{
		ppm_proclist_request head{0xdead, max_entries};
		sim::poke_user(owner_, BUF, &head, sizeof head);
		return cmd(PPM_IOCTL_GET_PROCLIST, BUF);
	}
	u64 n_found()
	{
		u64 n = 0;
		sim::peek_user(owner_, BUF, &n, 8);
		return n;
	}
	// Entries follow the 16-byte head, so entry 2 starts at BUF + 64.
	ppm_proc_times entry(u64 i)
	{
		ppm_proc_times e{};
		sim::peek_user(owner_, BUF + 16 + 24 * i, &e, sizeof e);
		return e;
	}

	std::set<s64> tids_;
};

TEST_F(ProclistTest, TheRoomDecidesBetweenTheListAndTheCount)
{
	const u64 threads = tids_.size();
	const struct {
		u64 max_entries;
		long result;
	} cases[] = {
		{0, -ENOSPC},
		{threads - 1, -ENOSPC},
		{threads, -ENOSPC},  // a list that exactly fills the room does not count as fitting
		{threads + 1, 0},
		{threads + 20, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.max_entries);
		sim::map_user(owner_, BUF, 16 + 24 * 64);
		// Entries the driver must not write are left as they were.
		std::vector<u8> marker(24 * 64, 0x5A);
		sim::poke_user(owner_, BUF + 16, marker.data(), marker.size());
		EXPECT_EQ(request(c.max_entries), c.result);
		// The count is reported even when the list does not fit, so a caller can learn how much
		// room to ask for.
		EXPECT_EQ(n_found(), threads);
		if (c.result == 0) {
			std::set<s64> listed;
			for (u64 i = 0; i < threads; ++i)
				listed.insert(entry(i).tid);
			EXPECT_EQ(listed, tids_);
			// Still the marker bytes, so the driver stopped after the last thread.
			EXPECT_EQ(entry(threads).tid, 0x5A5A5A5A5A5A5A5A) << "nothing past the list";
		} else {
			EXPECT_EQ(entry(0).tid, 0x5A5A5A5A5A5A5A5A) << "only the head is written";
		}
	}
}

TEST_F(ProclistTest, TimesAreInHundredthsOfASecond)
{
	ASSERT_EQ(request(64), 0);
	std::map<s64, std::pair<u64, u64>> times;
	for (u64 i = 0; i < n_found(); ++i)
		times[entry(i).tid] = {entry(i).utime_ticks, entry(i).stime_ticks};
	// A tick is 10,000,000 ns and parts of one are dropped: 1,500,000,000 gives 150, while
	// 9,999,999 gives 0.
	EXPECT_EQ(times[500], (std::pair<u64, u64>{150, 0}));
	EXPECT_EQ(times[601], (std::pair<u64, u64>{2, 300}));
	EXPECT_EQ(times[501], (std::pair<u64, u64>{0, 0}));
}

TEST_F(ProclistTest, BadRequests)
{
	sim::set_current(owner_);
	EXPECT_EQ(request(1'000'001), -EINVAL);
	EXPECT_EQ(n_found(), 0xdeadu) << "nothing written";
	EXPECT_EQ(cmd(PPM_IOCTL_GET_PROCLIST, 0x900000), -EINVAL) << "an unmapped head";
	EXPECT_EQ(cmd(PPM_IOCTL_GET_PROCLIST, 0), -EINVAL);
	// The head at the end of a page, the entries on an unmapped one.
	const user_addr_t edge = 0x500000 - 16;
	// Only the head's 16 bytes are mapped, up to 0x500000. Reading the request works and 200
	// entries are room enough, so the failure comes from writing the list.
	sim::map_user(owner_, edge, 16);
	ppm_proclist_request head{0, 200};
	sim::poke_user(owner_, edge, &head, sizeof head);
	EXPECT_EQ(cmd(PPM_IOCTL_GET_PROCLIST, edge), -EINVAL) << "the list cannot be written";
	verbose = true;
	sim::clear_log();
	EXPECT_EQ(request(1'000'001), -EINVAL);
	EXPECT_TRUE(logged(LOGLEVEL_INFO, line("PPM_IOCTL_GET_PROCLIST: invalid max_entries 1000001")));
	// Four threads were added in SetUp alone, so room for two is too little.
	EXPECT_EQ(request(2), -ENOSPC);
	EXPECT_TRUE(logged(LOGLEVEL_INFO, line("PPM_IOCTL_GET_PROCLIST, size=2")));
	EXPECT_TRUE(logged(LOGLEVEL_INFO, line("PPM_IOCTL_GET_PROCLIST: not enough space (2 avail, " +
						std::to_string(tids_.size()) + " required)")));
}

TEST_F(IoctlTest, HitCountsOnePerCpuNumber)
{
	const user_addr_t buf = 0x300000 - 24;  // three slots on a page, the fourth on the next
	sim::map_user(owner_, 0x300000 - 4096, 4096);
	for (unsigned int cpu = 0; cpu < 4; ++cpu)
		per_cpu(g_n_tracepoint_hit, cpu) = 10 + cpu;
	// The slot of CPU 3 lies at 0x300000, not yet mapped. The call fails as a whole although the
	// first three counts have arrived.
	EXPECT_EQ(cmd(PPM_IOCTL_GET_TP_HIT_COUNTS, buf), -EINVAL);
	u64 got[3] = {};
	sim::peek_user(owner_, buf, got, sizeof got);
	EXPECT_EQ(got[0], 10u) << "the slots before the fault are written";
	EXPECT_EQ(got[2], 12u);
	sim::map_user(owner_, 0x300000, 4096);
	EXPECT_EQ(cmd(PPM_IOCTL_GET_TP_HIT_COUNTS, buf), 0);
	u64 all[4] = {};
	sim::peek_user(owner_, buf, all, sizeof all);
	EXPECT_EQ(all[3], 13u);
	// The counters are globals and would carry these values into later tests.
	for (unsigned int cpu = 0; cpu < 4; ++cpu)
		per_cpu(g_n_tracepoint_hit, cpu) = 0;
}

TEST_F(IoctlTest, Versions)
{
	sim::map_user(owner_, 0x400000, 4096);
	ASSERT_EQ(cmd(PPM_IOCTL_GET_VERSION_STRING, 0x400000), 0);
	char text[14];
	sim::peek_user(owner_, 0x400000, text, 14);
	// The length of 14 brings the closing NUL into the comparison: 13 characters and the
	// terminator.
	EXPECT_EQ(std::string(text, 14), std::string("10.2.0+driver\0", 14));
	u64 v = 0;
	ASSERT_EQ(cmd(PPM_IOCTL_GET_API_VERSION_NUM, 0x400100), 0);
	sim::peek_user(owner_, 0x400100, &v, 8);
	// Major starts at bit 44, minor at bit 24 and patch at bit 0, so this is 10, 1, 0.
	EXPECT_EQ(v, 0x0000A00001000000u);
	ASSERT_EQ(cmd(PPM_IOCTL_GET_SCHEMA_VERSION_NUM, 0x400100), 0);
	sim::peek_user(owner_, 0x400100, &v, 8);
	// (4 << 44) | (5 << 24) | 1, which the three helpers below take apart again.
	EXPECT_EQ(v, 0x0000400005000001u);
	EXPECT_EQ(ppm_version_major(v), 4u);
	EXPECT_EQ(ppm_version_minor(v), 5u);
	EXPECT_EQ(ppm_version_patch(v), 1u);

	// 13 bytes of room before an unmapped page.
	EXPECT_EQ(cmd(PPM_IOCTL_GET_VERSION_STRING, 0x401000 - 13), -EINVAL);
	// Only 4 of the number's 8 bytes lie on the mapped page.
	EXPECT_EQ(cmd(PPM_IOCTL_GET_API_VERSION_NUM, 0x401000 - 4), -EINVAL);
	EXPECT_EQ(cmd(PPM_IOCTL_GET_SCHEMA_VERSION_NUM, 0), -EINVAL);
}

}  // namespace
}  // namespace device_test
