// The I/O fillers whose parameters are plain values: arguments as the rows
// want them (descriptors sign-extended from 32 bits, results whole or their
// low 32 bits) and flags converted to the wire values of the value tables.
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <cerrno>

#include "tests/ppm_fillers/io_test_support.h"

namespace io_test {
namespace {

using filler_fn = int (*)(filler_args *);

// An s64 because map_value writes sizeof v bytes, here eight, which is the width of the file
// offset that sendfile's pointer refers to. The readable case must report 4196; a null pointer and
// one to unmapped memory must both report 0.
constexpr s64 OFFSET_AFTER = 4096 + 100;
// As a descriptor this must come out as -1, which catches a filler that cuts the argument to 32
// bits and then zero-extends it to 4294967295.
constexpr u64 NEG1 = ~0ULL;
// Bits 32 to 47. HIGH | 5 must be recorded as 5, so a filler that copies a descriptor whole fails.
// Used in ret, it checks the same for results that are recorded from their low 32 bits.
constexpr u64 HIGH = 0xabcd'0000'0000ULL;  // bits a 32-bit argument ignores

// One system call exit: the raw return value and arguments by position, and what the filler must
// write for them. The expected names and their order are checked against the event row, so related
// calls can differ: eventfd lists initval before flags, eventfd2 the other way round.
struct values_case {
	const char *name;
	filler_fn filler;
	u32 type;
	s64 ret;
	std::vector<u64> args;
	std::vector<std::pair<const char *, s64>> expected;  // every parameter, in row order
};

// Each case is a test of its own, so the fixture's set-up and its descriptor checks in TearDown
// run once per case.
class PlainValues : public IoFillerTest, public ::testing::WithParamInterface<values_case> {};

TEST_P(PlainValues, Parameters)
{
	const values_case &c = GetParam();
	// Mapped for every case before the filler runs, while BAD stays unmapped. The signalfd cases
	// therefore pass a readable mask pointer and still expect mask to be 0.
	map_value(PTR, OFFSET_AFTER);
	filler_args a = syscall_exit(c.type, c.ret);
	// Only the listed arguments are written; later slots keep what syscall_exit left there. A case
	// has to list each argument its filler depends on.
	for (size_t i = 0; i < c.args.size(); ++i)
		a.syscall_args[i] = c.args[i];
	written w = run_ok(c.filler, a);
	const ppm_event_desc &row = g_event_info[c.type];
	// Fatal on purpose: the loop below indexes c.expected up to row.nparams and would read past
	// the end of a shorter list.
	ASSERT_EQ(c.expected.size(), row.nparams) << "the case lists every parameter";
	for (u32 i = 0; i < row.nparams; ++i) {
		EXPECT_STREQ(row.params[i].name, c.expected[i].first);
		// Values are compared as signed numbers, so a case can state -EFAULT or a descriptor of -1
		// directly.
		EXPECT_EQ(w.snum(c.expected[i].first), c.expected[i].second) << c.expected[i].first;
	}
}

// Expected flags are sums of wire bits: 4160 is 4096 for close-on-exec plus 64 for non-blocking,
// and futex op 137 is command 9 plus 128 for the private flag. In inotify_init, HIGH | 0xffffffe8
// is positive as 64 bits, but its low half is -24. The lambda at the end turns each name into part
// of a test name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
	Io, PlainValues,
	::testing::Values(
		// Transfers between descriptors.
		values_case{"sendfile_reports_the_advanced_offset", f_sys_sendfile_x, T_SENDFILE, 100, {5, 6, PTR, 100},
			    {{"res", 100}, {"offset", OFFSET_AFTER}, {"out_fd", 5}, {"in_fd", 6}, {"size", 100}}},
		values_case{"sendfile_without_offset", f_sys_sendfile_x, T_SENDFILE, 10, {HIGH | 5, 6, 0, 10},
			    {{"res", 10}, {"offset", 0}, {"out_fd", 5}, {"in_fd", 6}, {"size", 10}}},
		values_case{"sendfile_with_an_unreadable_offset", f_sys_sendfile_x, T_SENDFILE, -EFAULT,
			    {5, NEG1, BAD, 10},
			    {{"res", -EFAULT}, {"offset", 0}, {"out_fd", 5}, {"in_fd", -1}, {"size", 10}}},
		values_case{"splice_flags_are_the_low_4_bits", f_sys_splice_x, T_SPLICE, 4096,
			    {3, PTR, 4, 0, 65536, 0xff},
			    {{"res", 4096}, {"fd_in", 3}, {"fd_out", 4}, {"size", 65536}, {"flags", 0xf}}},
		values_case{"copy_file_range_reports_the_offset_pointers", f_sys_copy_file_range_x, T_COPY_FILE_RANGE,
			    1000, {3, PTR, 4, 0, 1000, 0},
			    {{"res", 1000}, {"fdout", 4}, {"offout", 0}, {"fdin", 3}, {"offin", static_cast<s64>(PTR)},
			     {"len", 1000}}},
		// Seeking and waiting.
		values_case{"lseek_backwards", f_sys_lseek_x, T_LSEEK, 95, {3, static_cast<u64>(-5), SEEK_CUR},
			    {{"res", 95}, {"fd", 3}, {"offset", -5}, {"whence", 1}}},
		values_case{"lseek_to_data_reads_as_seek_set", f_sys_lseek_x, T_LSEEK, -ENXIO, {3, 0, SEEK_DATA},
			    {{"res", -ENXIO}, {"fd", 3}, {"offset", 0}, {"whence", 0}}},
		values_case{"lseek_end", f_sys_lseek_x, T_LSEEK, 10, {3, 0, SEEK_END},
			    {{"res", 10}, {"fd", 3}, {"offset", 0}, {"whence", 2}}},
		values_case{"futex_private_wait_bitset", f_sys_futex_x, T_FUTEX, 0,
			    {PTR, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 7},
			    {{"res", 0}, {"addr", static_cast<s64>(PTR)}, {"op", 137}, {"val", 7}}},
		values_case{"futex_unknown_command_reads_as_wait", f_sys_futex_x, T_FUTEX, -ENOSYS, {PTR, 13, 1},
			    {{"res", -ENOSYS}, {"addr", static_cast<s64>(PTR)}, {"op", 0}, {"val", 1}}},
		values_case{"futex_realtime_requeue_pi", f_sys_futex_x, T_FUTEX, 1,
			    {PTR, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME | 0x200, 1},
			    {{"res", 1}, {"addr", static_cast<s64>(PTR)}, {"op", 12 + 128 + 256}, {"val", 1}}},
		values_case{"epoll_wait_max_events_is_an_int", f_sys_epoll_wait_x, T_EPOLL_WAIT, -EINVAL,
			    {3, PTR, 0xffffffff},
			    {{"res", -EINVAL}, {"maxevents", -1}}},
		// Creating descriptors.
		values_case{"eventfd", f_sys_eventfd_x, T_EVENTFD, 3, {5}, {{"res", 3}, {"initval", 5}, {"flags", 0}}},
		values_case{"eventfd2_nonblocking_close_on_exec", f_sys_eventfd2_x, T_EVENTFD2, 3,
			    {1, EFD_NONBLOCK | EFD_CLOEXEC}, {{"res", 3}, {"flags", 4160}, {"initval", 1}}},
		values_case{"eventfd2_semaphore_bit_dropped", f_sys_eventfd2_x, T_EVENTFD2, 3,
			    {0, EFD_SEMAPHORE | EFD_CLOEXEC},
			    {{"res", 3}, {"flags", 4096}, {"initval", 0}}},
		values_case{"eventfd2_with_bit_31", f_sys_eventfd2_x, T_EVENTFD2, -EINVAL, {0, 0x80000800},
			    {{"res", -EINVAL}, {"flags", 0}, {"initval", 0}}},
		values_case{"timerfd_create_close_on_exec_not_reported", f_sys_timerfd_create_x, T_TIMERFD_CREATE, 4,
			    {CLOCK_MONOTONIC, TFD_CLOEXEC}, {{"res", 4}, {"clockid", 1}, {"flags", 0}}},
		values_case{"timerfd_create_nonblocking", f_sys_timerfd_create_x, T_TIMERFD_CREATE,
			    static_cast<s64>(HIGH | 4), {0x100 | CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC},
			    {{"res", 4}, {"clockid", CLOCK_BOOTTIME}, {"flags", 64}}},
		values_case{"timerfd_create_with_bit_31", f_sys_timerfd_create_x, T_TIMERFD_CREATE, -EINVAL,
			    {0, 0x80000800}, {{"res", -EINVAL}, {"clockid", 0}, {"flags", 0}}},
		values_case{"inotify_init", f_sys_inotify_init_x, T_INOTIFY_INIT, static_cast<s64>(HIGH | 0xffffffe8),
			    {}, {{"res", -24}, {"flags", 0}}},
		values_case{"inotify_init1_nonblocking", f_sys_inotify_init1_x, T_INOTIFY_INIT1, 5, {O_NONBLOCK},
			    {{"res", 5}, {"flags", 64}}},
		values_case{"signalfd", f_sys_signalfd_x, T_SIGNALFD, 6, {NEG1, PTR, 8},
			    {{"res", 6}, {"fd", -1}, {"mask", 0}, {"flags", 0}}},
		values_case{"signalfd4_flags", f_sys_signalfd4_x, T_SIGNALFD4, 6,
			    {NEG1, PTR, 8, O_NONBLOCK | O_CLOEXEC},
			    {{"res", 6}, {"flags", 4160}, {"fd", -1}, {"mask", 0}}},
		values_case{"epoll_create", f_sys_epoll_create_x, T_EPOLL_CREATE, 3, {NEG1},
			    {{"res", 3}, {"size", -1}}},
		values_case{"epoll_create1_close_on_exec", f_sys_epoll_create1_x, T_EPOLL_CREATE1, 3, {O_CLOEXEC},
			    {{"res", 3}, {"flags", 1}}},
		values_case{"epoll_create1_other_bits", f_sys_epoll_create1_x, T_EPOLL_CREATE1, -EINVAL, {O_NONBLOCK},
			    {{"res", -EINVAL}, {"flags", 0}}},
		values_case{"dup", f_sys_dup_x, T_DUP, static_cast<s64>(HIGH | 4), {HIGH | 3},
			    {{"res", 4}, {"oldfd", 3}}},
		values_case{"dup2", f_sys_dup2_x, T_DUP2, 9, {3, 9}, {{"res", 9}, {"oldfd", 3}, {"newfd", 9}}},
		values_case{"dup3_close_on_exec", f_sys_dup3_x, T_DUP3, 9, {3, 9, O_CLOEXEC},
			    {{"res", 9}, {"oldfd", 3}, {"newfd", 9}, {"flags", 4096}}},
		values_case{"dup3_other_flags", f_sys_dup3_x, T_DUP3, -EINVAL, {3, 3, O_NONBLOCK},
			    {{"res", -EINVAL}, {"oldfd", 3}, {"newfd", 3}, {"flags", 0}}}),
	[](const auto &info) { return std::string(info.param.name); });

// The converted bits are the value tables' own: every wire value a
// conversion produces is a row of the table its parameter names.
u32 table_value(const char *table, const char *name)
{
	// Tables are counted by g_value_tables_count, but the rows of a table end at the first null
	// name.
	for (size_t t = 0; t < g_value_tables_count; ++t) {
		if (strcmp(g_value_tables[t].name, table) != 0)
			continue;
		for (const value_name_entry *r = g_value_tables[t].rows; r->name; ++r)
			if (strcmp(r->name, name) == 0)
				return r->value;
	}
	// This marks the test as failed without ending it, so a value still has to be returned to the
	// caller.
	ADD_FAILURE() << table << " has no " << name;
	return 0xdeadbeef;
}

TEST(IoConversions, PollEventsBitByBit)
{
	// The kernel's bits are the C library's on this architecture's generic
	// layout (POLLWRNORM and POLLWRBAND included).
	const struct {
		u16 kernel;
		const char *name;
	} bits[] = {
		{POLLIN, "POLLIN"},         {POLLPRI, "POLLPRI"},       {POLLOUT, "POLLOUT"},
		{0x2000, "POLLRDHUP"},      {POLLERR, "POLLERR"},       {POLLHUP, "POLLHUP"},
		{POLLNVAL, "POLLNVAL"},     {POLLRDNORM, "POLLRDNORM"}, {POLLRDBAND, "POLLRDBAND"},
		{0x100, "POLLWRNORM"},      {0x200, "POLLWRBAND"},
	};
	// Collects the kernel bits, 0x23ff in the end, while all_wire collects their wire values for
	// the combined check.
	u16 all = 0;
	u32 all_wire = 0;
	for (const auto &b : bits) {
		EXPECT_EQ(poll_events_to_wire(b.kernel), table_value("poll_flags", b.name)) << b.name;
		all |= b.kernel;
		all_wire |= table_value("poll_flags", b.name);
	}
	// Single bits cannot show whether a conversion handles several at once, so all eleven are also
	// converted together.
	EXPECT_EQ(poll_events_to_wire(all), all_wire);
	// The ~ operator works on an int and gives 0xffffdc00; the cast brings it back to 0xdc00, the
	// 16-bit events outside the list.
	EXPECT_EQ(poll_events_to_wire(static_cast<u16>(~all)), 0) << "other bits are dropped";
}

TEST(IoConversions, DescriptorFlags)
{
	EXPECT_EQ(fd_flags_to_wire(O_NONBLOCK), table_value("file_flags", "O_NONBLOCK"));
	EXPECT_EQ(fd_flags_to_wire(O_CLOEXEC), table_value("file_flags", "O_CLOEXEC"));
	EXPECT_EQ(fd_flags_to_wire(0x10000), 0u) << "direct I/O is pipe2's alone";
	EXPECT_EQ(fd_flags_to_wire(0x10000, true), table_value("file_flags", "O_DIRECT"));
	// Bit 31 clears the whole result, not just itself: O_NONBLOCK is lost too. The eventfd2 and
	// timerfd_create cases with 0x80000800 expect flags of 0 for the same reason.
	EXPECT_EQ(fd_flags_to_wire(0x80000000u | O_NONBLOCK, true), 0u);
	EXPECT_EQ(dup3_flags_to_wire(O_CLOEXEC), table_value("file_flags", "O_CLOEXEC"));
	// The same kernel bit has a different wire value here: 1 from the epoll_create1 table, against
	// 4096 from file_flags for dup3.
	EXPECT_EQ(epoll_create1_flags_to_wire(O_CLOEXEC), table_value("epoll_create1_flags", "EPOLL_CLOEXEC"));
	EXPECT_EQ(futex_op_to_wire(FUTEX_PRIVATE_FLAG), table_value("futex_operations", "FUTEX_PRIVATE_FLAG"));
	EXPECT_EQ(futex_op_to_wire(FUTEX_CLOCK_REALTIME), table_value("futex_operations", "FUTEX_CLOCK_REALTIME"));
	// Covers every command below the private flag at 128. Commands 0 to 12 keep their number, and
	// 13 to 127 become 0, which is also the value of FUTEX_WAIT.
	for (u32 cmd = 0; cmd <= 0x7f; ++cmd)
		EXPECT_EQ(futex_op_to_wire(cmd), cmd <= 12 ? cmd : 0u) << cmd;
}

}  // namespace
}  // namespace io_test
