// The fillers of fcntl, ioctl, the semaphore calls, io_uring and quotactl,
// called on a working record as the recording engine sets one up. User
// structures are built with the system's own definitions, so that their
// layouts are checked as well.
#include <fcntl.h>
#include <linux/dqblk_xfs.h>
#include <linux/io_uring.h>
#include <sys/quota.h>
#include <sys/sem.h>

#include <optional>

#include "driver/src/ppm_fillers/ipc.h"
#include "tests/ppm_fillers/proc_test_support.h"

namespace {

using proc_test::written;
using namespace std::string_literals;

using value = std::optional<u64>;
constexpr std::nullopt_t EMPTY = std::nullopt;

constexpr u32 EV_FCNTL_X = 151;
constexpr u32 EV_IOCTL_X = 171;
constexpr u32 EV_QUOTACTL_X = 191;
constexpr u32 EV_SEMOP_X = 251;
constexpr u32 EV_SEMCTL_X = 253;
constexpr u32 EV_SEMGET_X = 263;
constexpr u32 EV_IO_URING_SETUP_X = 339;
constexpr u32 EV_IO_URING_ENTER_X = 341;
constexpr u32 EV_IO_URING_REGISTER_X = 343;

// One mapped page; the page after it is not mapped, so a structure placed
// at its end can be read exactly and not one byte further.
constexpr user_addr_t PAGE = 0x800000;
constexpr user_addr_t PAGE_END = PAGE + 4096;
constexpr user_addr_t UNMAPPED = 0x900000;

class IpcFillers : public proc_test::ProcFillerTest {
protected:
	void SetUp() override
	{
		ProcFillerTest::SetUp();
		sim::map_user(task, PAGE, 4096);
	}

	// `n` bytes at `addr`, inside the mapped page.
	void poke(user_addr_t addr, const void *src, u64 n) { ASSERT_TRUE(sim::poke_user(task, addr, src, n)); }
	template <typename T>
	user_addr_t at_page_end(const T &v)
	{
		poke(PAGE_END - sizeof v, &v, sizeof v);
		return PAGE_END - sizeof v;
	}

	written exit_of(int (*filler)(filler_args *), u32 type, s64 ret, std::initializer_list<u64> sc_args)
	{
		return run_ok(filler, syscall_exit(type, ret, sc_args));
	}
};

// The fixed-size parameters from `first` on: each of its row's width and
// value (compared at that width), or empty.
void expect_values(const written &w, size_t first, const std::vector<value> &want)
{
	const ppm_event_desc &row = g_event_info[w.type];
	ASSERT_LE(first + want.size(), w.values.size());
	for (size_t i = 0; i < want.size(); ++i) {
		const ppm_param_info &p = row.params[first + i];
		const std::string &v = w.values[first + i];
		if (!want[i]) {
			EXPECT_EQ(v.size(), 0u) << p.name << " should be empty";
			continue;
		}
		const u32 size = ppm_param_type_fixed_size(p.type);
		ASSERT_EQ(v.size(), size) << p.name;
		const u64 mask = size == 8 ? ~0ULL : (1ULL << (8 * size)) - 1;
		EXPECT_EQ(w.num(p.name), *want[i] & mask) << p.name;
	}
}

TEST_F(IpcFillers, FcntlAndIoctl)
{
	struct {
		s64 ret;
		u64 fd, cmd, arg;
		u64 want_fd, want_cmd;
	} cases[] = {
		{0, 3, F_SETFL, O_NONBLOCK, 3, 5},
		{-EINVAL, 3, 1033, 1, 3, 0},                  // F_ADD_SEALS has no row
		{7, 3, F_DUPFD_CLOEXEC, 0, 3, 26},            // res is the new descriptor
		{-EBADF, 0xffffffff, F_GETFL, 0, ~0ULL, 4},   // the descriptor as an int
		{0, 0x100000004, F_GETFD, 0, 4, 2},           // only its low half counts
		{0, 3, 0xdead000000000000 | F_SETFL, 0, 3, 5},  // so does the command's
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.cmd);
		written w = exit_of(f_sys_fcntl_x, EV_FCNTL_X, c.ret, {c.fd, c.cmd, c.arg});
		expect_values(w, 0, {static_cast<u64>(c.ret), c.want_fd, c.want_cmd, c.arg});
	}

	written w = exit_of(f_sys_ioctl_x, EV_IOCTL_X, -ENOTTY, {0x100000005, 0xffffffffc0185879, 0x7ffd12345678});
	expect_values(w, 0, {static_cast<u64>(-ENOTTY), 5, 0xffffffffc0185879, 0x7ffd12345678});
}

TEST_F(IpcFillers, SemopRecordsTheFirstTwoOperationsOfASuccessfulCall)
{
	const sembuf three[3] = {{1, -1, SEM_UNDO | IPC_NOWAIT}, {2, 5, 0}, {3, 7, SEM_UNDO}};
	const sembuf one = {9, 4, IPC_NOWAIT};
	const sembuf two[2] = {{1, -2, 0}, {2, 3, 0}};

	struct op {
		u16 num;
		s16 op;
		u16 flg;
	};
	struct semop_case {
		const char *what;
		const void *ops;
		u64 size;   // bytes placed at the end of the page
		s64 ret;
		u64 nsops;
		bool null_ptr;
		op want[2];
	} cases[] = {
		{"three, succeeded", three, sizeof three, 0, 3, false, {{1, -1, 3}, {2, 5, 0}}},
		{"three, failed", three, sizeof three, -EAGAIN, 3, false, {}},
		// 12 bytes from here would fault: only one operation is read.
		{"one", &one, sizeof one, 0, 1, false, {{9, 4, 1}, {}}},
		{"one, count's upper half set", &one, sizeof one, 0, 0x100000001, false, {{9, 4, 1}, {}}},
		{"two claimed, one readable", &one, sizeof one, 0, 2, false, {}},
		{"two", two, sizeof two, 0, 2, false, {{1, static_cast<s16>(-2), 0}, {2, 3, 0}}},
		{"no operations", two, sizeof two, 0, 0, false, {}},
		{"null array", two, sizeof two, 0, 2, true, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		poke(PAGE_END - c.size, c.ops, c.size);
		const user_addr_t ptr = c.null_ptr ? 0 : PAGE_END - c.size;
		written w = exit_of(f_sys_semop_x, EV_SEMOP_X, c.ret, {0xffffffff, ptr, c.nsops});
		expect_values(w, 0, {static_cast<u64>(c.ret), static_cast<u32>(c.nsops)});
		expect_values(w, 2,
			      {c.want[0].num, static_cast<u64>(c.want[0].op), c.want[0].flg, c.want[1].num,
			       static_cast<u64>(c.want[1].op), c.want[1].flg, ~0ULL});
		// sem_op is signed: its 16 bits sign-extend.
		EXPECT_EQ(w.snum("sem_op_0"), c.want[0].op);
	}
	// An array the program does not hold at all.
	written w = exit_of(f_sys_semop_x, EV_SEMOP_X, 0, {4, UNMAPPED, 2});
	expect_values(w, 2, {0, 0, 0, 0, 0, 0, 4});
}

TEST_F(IpcFillers, SemgetAndSemctl)
{
	written w = exit_of(f_sys_semget_x, EV_SEMGET_X, 65539, {0x1234abcd, 4, IPC_CREAT | IPC_EXCL | 0600});
	expect_values(w, 0, {65539, 0x1234abcd, 4, 0x6000});

	struct {
		u64 cmd, arg;
		u64 want_cmd, want_val;
	} cases[] = {
		{SETVAL, 7, 0x1000, 7},
		{GETVAL, 7, 0x200, 0},             // no value: the argument is not one
		{IPC_RMID, 0x7ffd0000, 0x4, 0},
		{20, 7, 0, 0},                     // SEM_STAT_ANY has no row
		{0xffffffff00000000 | SETVAL, 7, 0x1000, 7},  // cmd and val agree
		{0xffffffff, 7, 0, 0},             // a negative command
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.cmd);
		w = exit_of(f_sys_semctl_x, EV_SEMCTL_X, 0, {5, 2, c.cmd, c.arg});
		expect_values(w, 0, {0, 5, 2, c.want_cmd, c.want_val});
	}
}

TEST_F(IpcFillers, IoUringSetupReadsTheParametersBack)
{
	io_uring_params p = {};
	p.sq_entries = 8;
	p.cq_entries = 16;
	p.sq_thread_cpu = 3;
	p.sq_thread_idle = 2000;
	p.features = 0x1fff;  // the RSRC_TAGS kernel's, and two later ones
	p.wq_fd = 99;
	p.sq_off.array = 0x1234;

	struct {
		u32 flags;
		u32 want_flags;
	} cases[] = {
		{IORING_SETUP_SQPOLL | IORING_SETUP_SQ_AFF, 0xa},
		{IORING_SETUP_IOPOLL, 0x5},
		{IORING_SETUP_CQSIZE | IORING_SETUP_CLAMP | IORING_SETUP_ATTACH_WQ | IORING_SETUP_R_DISABLED, 0xf0},
		{IORING_SETUP_SUBMIT_ALL, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.flags);
		p.flags = c.flags;
		const user_addr_t at = at_page_end(p);
		written w = exit_of(f_sys_io_uring_setup_x, EV_IO_URING_SETUP_X, 5, {0x100000008, at});
		expect_values(w, 0, {5, 8, 8, 16, c.want_flags, 3, 2000, 0x6ff});
	}

	// A failed call records the request; parameters the program does not
	// hold, or holds only in part, are zeros.
	p.flags = IORING_SETUP_SQPOLL;
	written w = exit_of(f_sys_io_uring_setup_x, EV_IO_URING_SETUP_X, -EINVAL, {4, at_page_end(p)});
	expect_values(w, 0, {static_cast<u64>(-EINVAL), 4, 8, 16, 0x2, 3, 2000, 0x6ff});
	for (user_addr_t bad : {UNMAPPED, PAGE_END - sizeof p + 8, user_addr_t{0}}) {
		SCOPED_TRACE(bad);
		w = exit_of(f_sys_io_uring_setup_x, EV_IO_URING_SETUP_X, -EFAULT, {32, bad});
		expect_values(w, 0, {static_cast<u64>(-EFAULT), 32, 0, 0, 0, 0, 0, 0});
	}
}

TEST_F(IpcFillers, IoUringEnterAndRegister)
{
	written w = exit_of(f_sys_io_uring_enter_x, EV_IO_URING_ENTER_X, 2,
			    {0xffffffff00000004, 3, 1, 0x1f, 0x7fff12345678, 8});
	// Flags beyond the four the table names are dropped; sig is the
	// address in 32 bits.
	expect_values(w, 0, {2, 4, 3, 1, 0xf, 0x12345678});

	w = exit_of(f_sys_io_uring_register_x, EV_IO_URING_REGISTER_X, 0, {4, 0x100000002, 0x7ffd0000, 16});
	expect_values(w, 0, {0, 4, 2, 0x7ffd0000, 16});
}

// quotactl's command argument: the sub-command above the quota type. (The
// system's QCMD is a negative int for the 0x80xxxx commands.)
constexpr u32 qcmd(u32 sub, u32 type) { return sub << 8 | type; }

// quotactl's 18 parameters: res, special and quotafilepath, then the values.
struct quotactl_case {
	const char *what;
	u32 cmd;
	u64 id;
	s64 ret;
	u32 valid;                // validity bits of the structure at argument 3
	std::vector<value> want;  // dqb_bhardlimit .. quota_fmt, 15 values
};

TEST_F(IpcFillers, QuotactlBlocksInformationAndFormats)
{
	const char special[] = "/dev/vda1";
	poke(PAGE, special, sizeof special);

	if_dqblk block = {};
	block.dqb_bhardlimit = 1000;
	block.dqb_bsoftlimit = 900;
	block.dqb_curspace = 123456;
	block.dqb_ihardlimit = 50;
	block.dqb_isoftlimit = 40;
	block.dqb_curinodes = 7;
	block.dqb_btime = 1700000000;
	block.dqb_itime = 1700000001;
	if_dqinfo info = {};
	info.dqi_bgrace = 604800;
	info.dqi_igrace = 86400;
	info.dqi_flags = 0x101;  // recorded in 8 bits

	const quotactl_case cases[] = {
		{"user quota, block limits valid", qcmd(Q_GETQUOTA, USRQUOTA), 1000, 0, QIF_BLIMITS,
		 {1000, 900, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x20, 1, 1000, 1}},
		{"group quota, everything valid", qcmd(Q_SETQUOTA, GRPQUOTA), 0x100000064, 0, QIF_ALL,
		 {1000, 900, 123456, 50, 40, 1700000000, 1700000001, 0, 0, 0, 1, 0x40, 2, 100, 1}},
		{"information, two of three valid", qcmd(Q_GETINFO, USRQUOTA), 1000, 0, IIF_BGRACE | IIF_FLAGS,
		 {0, 0, 0, 0, 0, 0, 0, 604800, 0, 0x01, 1, 0x8, 1, 0, 1}},
		{"information set", qcmd(Q_SETINFO, PRJQUOTA), 0, 0, IIF_BGRACE | IIF_FLAGS,
		 {0, 0, 0, 0, 0, 0, 0, 604800, 0, 0x01, 1, 0x10, 0, 0, 1}},
		{"format", qcmd(Q_GETFMT, USRQUOTA), 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0x4, 1, 0, 1}},
		{"XFS quota: the id, no block", qcmd(Q_XGETQUOTA, GRPQUOTA), 5, 0, 0,
		 {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x400, 2, 5, 1}},
		{"an unknown command", qcmd(Q_GETNEXTQUOTA, USRQUOTA), 5, -EINVAL, 0,
		 {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const bool is_block = (c.cmd >> 8) == Q_GETQUOTA || (c.cmd >> 8) == Q_SETQUOTA;
		const bool is_info = (c.cmd >> 8) == Q_GETINFO || (c.cmd >> 8) == Q_SETINFO;
		user_addr_t addr;
		if (is_block) {
			block.dqb_valid = c.valid;
			addr = at_page_end(block);
		} else if (is_info) {
			info.dqi_valid = c.valid;
			addr = at_page_end(info);
		} else {
			addr = at_page_end(u32{QFMT_VFS_V1});
		}
		written w = exit_of(f_sys_quotactl_x, EV_QUOTACTL_X, c.ret, {c.cmd, PAGE, c.id, addr});
		expect_values(w, 0, {static_cast<u64>(c.ret)});
		EXPECT_EQ(w.str("special"), "/dev/vda1\0"s);
		EXPECT_EQ(w.str("quotafilepath"), "");
		expect_values(w, 3, c.want);
	}
}

TEST_F(IpcFillers, QuotactlQuotaOnRecordsTheFileAndTheFormat)
{
	const char file[] = "/aquota.user";
	poke(PAGE + 64, file, sizeof file);
	struct {
		u64 fmt;
		u64 want;
	} cases[] = {{QFMT_VFS_V0, 4}, {QFMT_VFS_OLD, 2}, {QFMT_OCFS2, 1}, {0x100000004, 8}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.fmt);
		written w =
			exit_of(f_sys_quotactl_x, EV_QUOTACTL_X, 0, {qcmd(Q_QUOTAON, USRQUOTA), 0, c.fmt, PAGE + 64});
		EXPECT_EQ(w.str("special"), "");  // no device: the null string
		EXPECT_EQ(w.str("quotafilepath"), "/aquota.user\0"s);
		expect_values(w, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1, 1, 0, c.want});
	}
}

TEST_F(IpcFillers, QuotactlWithAnUnreadableStructureIsUnreadableMemory)
{
	const char special[] = "/dev/vda1";
	poke(PAGE, special, sizeof special);
	for (u32 sub : {Q_GETQUOTA, Q_SETQUOTA, Q_GETINFO, Q_SETINFO, Q_GETFMT}) {
		SCOPED_TRACE(sub);
		// A structure that starts in the page and runs past it, and one
		// not mapped at all: the filler gives up, and the engine counts the
		// event as unreadable memory.
		for (user_addr_t addr : {PAGE_END - 2, UNMAPPED}) {
			written w = run(f_sys_quotactl_x,
					syscall_exit(EV_QUOTACTL_X, -EFAULT, {qcmd(sub, GRPQUOTA), PAGE, 9, addr}));
			EXPECT_EQ(w.rc, PPM_ERR_USER_MEMORY);
			ASSERT_GE(w.values.size(), 3u);
			EXPECT_EQ(w.str("special"), "/dev/vda1\0"s);
		}
	}
}

}  // namespace
