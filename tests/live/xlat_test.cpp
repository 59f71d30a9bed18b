// The x86_64 → AArch64 system call translation: the table against the
// system's headers and the routing table, the argument rewrites, and the
// open flags.
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/kernel/live/syscall_xlat.h"
#include "driver/kernel/live/syscall_xlat_table.h"
#include "driver/schema/ppm_schema_tables.h"

#if defined(__x86_64__)
#include <asm/unistd_64.h>
#define DRAVIK_XLAT_CHECK_HOST
#include "driver/kernel/live/syscall_xlat_check.h"
#endif

int xlat_a64_checked();
int xlat_same_name_checked();

namespace {

using live::a64_syscall;
using live::g_xlat_rows;
using live::XLAT_HOST_TABLE_SIZE;

long host_nr(const char *name)
{
	for (int nr = 0; nr < XLAT_HOST_TABLE_SIZE; ++nr)
		if (g_xlat_rows[nr].name && !strcmp(g_xlat_rows[nr].name, name))
			return nr;
	ADD_FAILURE() << "no host call " << name;
	return -1;
}

a64_syscall xlat(const char *name, std::vector<u64> args, live::user_reader read = nullptr, void *ctx = nullptr)
{
	u64 a[6] = {};
	for (size_t i = 0; i < args.size(); ++i)
		a[i] = args[i];
	return live::xlat_x86_64_syscall(host_nr(name), a, read, ctx);
}

// The number of the AArch64 call an x86_64 call becomes, by names, and its
// event name in the routing table.
std::string routed_name(s32 a64_nr)
{
	const syscall_route &r = g_syscall_table[a64_nr];
	return (r.flags & UF_USED) ? g_event_info[r.exit_type].name : "";
}

TEST(SyscallXlatTable, NumbersMatchTheSystemHeaders)
{
#if defined(__x86_64__)
	// Every host number the installed headers know (the table goes further).
	EXPECT_GE(g_xlat_host_checked, 360);
#endif
	// Every AArch64 number the installed generic table knows.
	EXPECT_GE(xlat_a64_checked(), 299);
	// No host call whose name AArch64 also has becomes another call.
	EXPECT_EQ(xlat_same_name_checked(), 0);
}

TEST(SyscallXlatTable, EveryRoutedCallIsReachedUnderItsName)
{
	// The routing table names events after the calls (pread for pread64,
	// pwrite for pwrite64, prlimit for prlimit64): each routed AArch64
	// number is the target of a host call, under that name.
	const std::pair<const char *, const char *> aliases[] = {
		{"pread64", "pread"}, {"pwrite64", "pwrite"}, {"prlimit64", "prlimit"}};
	int routed = 0;
	for (s32 a64 = 0; a64 < 512; ++a64) {
		std::string event = routed_name(a64);
		if (event.empty())
			continue;
		++routed;
		bool reached = false;
		for (int nr = 0; nr < XLAT_HOST_TABLE_SIZE; ++nr) {
			const live::xlat_row &r = g_xlat_rows[nr];
			if (r.kind != live::XLAT_CALL || r.a64_nr != a64)
				continue;
			std::string name = r.a64_name;
			for (auto [from, to] : aliases)
				if (name == from)
					name = to;
			EXPECT_EQ(name, event) << "AArch64 " << a64;
			reached = true;
		}
		EXPECT_TRUE(reached) << "no host call becomes routed AArch64 " << a64 << " (" << event << ")";
	}
	EXPECT_EQ(routed, 127);
}

TEST(SyscallXlatTable, StandInsAreGenericRowsWithoutCode)
{
	int standins = 0;
	for (int nr = 0; nr < XLAT_HOST_TABLE_SIZE; ++nr) {
		const live::xlat_row &r = g_xlat_rows[nr];
		if (r.kind != live::XLAT_STANDIN)
			continue;
		++standins;
		EXPECT_GE(r.a64_nr, live::XLAT_STANDIN_FIRST) << r.name;
		EXPECT_LT(r.a64_nr, live::XLAT_UNKNOWN_STANDIN) << r.name;
		const syscall_route &route = g_syscall_table[r.a64_nr];
		EXPECT_EQ(route.flags, 0u) << r.name;
		EXPECT_EQ(route.syscall_code, 0u) << r.name;
	}
	EXPECT_GE(standins, 20);
	EXPECT_EQ(g_syscall_table[live::XLAT_UNKNOWN_STANDIN].syscall_code, 0u);
}

TEST(SyscallXlatTable, PointersKeptInHostLayoutsReachNoFiller)
{
	// These rewrites keep a pointer to an x86_64 layout; that is sound only
	// while the AArch64 call's event reads nothing behind it.
	for (const char *name : {"select", "utime", "utimes", "futimesat"})
		EXPECT_EQ(g_syscall_table[g_xlat_rows[host_nr(name)].a64_nr].flags & UF_USED, 0u) << name;
	const ppm_event_desc &getdents64 = g_event_info[g_syscall_table[61].exit_type];
	for (u32 i = 0; i < getdents64.nparams; ++i)
		EXPECT_TRUE(!strcmp(getdents64.params[i].name, "res") || !strcmp(getdents64.params[i].name, "fd"));
}

TEST(SyscallXlatTable, UnknownNumbers)
{
	u64 a[6] = {1, 2, 3, 4, 5, 6};
	// A hole of the host numbering and a number far past it.
	EXPECT_EQ(live::xlat_x86_64_syscall(400, a, nullptr, nullptr).nr, live::XLAT_UNKNOWN_STANDIN);
	EXPECT_EQ(live::xlat_x86_64_syscall(-1, a, nullptr, nullptr).nr, live::XLAT_UNKNOWN_STANDIN);
	// Past the table's end, from 424 on, numbers are shared by every
	// architecture and kept; above 511 the driver records nothing.
	a64_syscall past = live::xlat_x86_64_syscall(500, a, nullptr, nullptr);
	EXPECT_EQ(past.nr, 500);
	EXPECT_EQ(past.args[5], 6u);
	EXPECT_EQ(live::xlat_x86_64_syscall(100000, a, nullptr, nullptr).nr, 100000);
}

constexpr u64 FDCWD = static_cast<u64>(-100);
constexpr u64 NOFOLLOW = 0x100, REMOVEDIR = 0x200;

struct rewrite_case {
	const char *host;
	std::vector<u64> in;
	s32 a64_nr;
	std::vector<u64> out;
};

TEST(SyscallXlat, RewritesToTheAArch64Call)
{
	const u64 P = 0x7000, Q = 0x8000;  // pointers, passed through
	const rewrite_case cases[] = {
		{"read", {3, P, 10}, 63, {3, P, 10}},
		{"open", {P, 0, 0644}, 56, {FDCWD, P, 0, 0644}},
		{"creat", {P, 0600}, 56, {FDCWD, P, 01 | 0100 | 01000, 0600}},
		{"openat", {5, P, 0, 0}, 56, {5, P, 0, 0}},
		{"stat", {P, Q}, 79, {FDCWD, P, Q, 0}},
		{"lstat", {P, Q}, 79, {FDCWD, P, Q, NOFOLLOW}},
		{"access", {P, 4}, 48, {FDCWD, P, 4}},
		{"mkdir", {P, 0755}, 34, {FDCWD, P, 0755}},
		{"mknod", {P, 010644, 7}, 33, {FDCWD, P, 010644, 7}},
		{"unlink", {P}, 35, {FDCWD, P, 0}},
		{"rmdir", {P}, 35, {FDCWD, P, REMOVEDIR}},
		{"rename", {P, Q}, 38, {FDCWD, P, FDCWD, Q}},
		{"link", {P, Q}, 37, {FDCWD, P, FDCWD, Q, 0}},
		{"symlink", {P, Q}, 36, {P, FDCWD, Q}},
		{"readlink", {P, Q, 64}, 78, {FDCWD, P, Q, 64}},
		{"chmod", {P, 0700}, 53, {FDCWD, P, 0700}},
		{"chown", {P, 1, 2}, 54, {FDCWD, P, 1, 2, 0}},
		{"lchown", {P, 1, 2}, 54, {FDCWD, P, 1, 2, NOFOLLOW}},
		{"pipe", {P}, 59, {P, 0}},
		{"dup2", {3, 9}, 24, {3, 9, 0}},
		{"fork", {}, 220, {17, 0, 0, 0, 0}},
		{"vfork", {}, 220, {0x100 | 0x4000 | 17, 0, 0, 0, 0}},
		// x86_64 clone takes the child tid before tls; AArch64 after.
		{"clone", {0x3d0f00, P, Q, 0x1111, 0x2222}, 220, {0x3d0f00, P, Q, 0x2222, 0x1111}},
		{"epoll_wait", {4, P, 16, 100}, 22, {4, P, 16, 100, 0, 8}},
		{"epoll_create", {10}, 20, {0}},
		{"inotify_init", {}, 26, {0}},
		{"eventfd", {5}, 19, {5, 0}},
		{"signalfd", {-1ULL, P, 8}, 74, {-1ULL, P, 8, 0}},
		{"getpgrp", {}, 155, {0}},
		{"select", {4, P, Q, 0, 0x9000}, 72, {4, P, Q, 0, 0x9000, 0}},
		{"getdents", {3, P, 4096}, 61, {3, P, 4096}},
		{"utimes", {P, Q}, 88, {FDCWD, P, Q, 0}},
	};
	for (const rewrite_case &c : cases) {
		a64_syscall call = xlat(c.host, c.in);
		EXPECT_EQ(call.nr, c.a64_nr) << c.host;
		std::vector<u64> out(c.out.size());
		std::copy(call.args, call.args + c.out.size(), out.begin());
		EXPECT_EQ(out, c.out) << c.host;
		EXPECT_EQ(call.npatches, 0) << c.host;
	}
}

TEST(SyscallXlat, OpenFlagsMoveToTheirAArch64Bits)
{
	struct {
		u64 x86, a64;
	} cases[] = {
		{0, 0},
		{O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NONBLOCK | O_CLOEXEC,
		 O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NONBLOCK | O_CLOEXEC},
		{live::X86_O_DIRECTORY, 040000},
		{live::X86_O_NOFOLLOW, 0100000},
		{live::X86_O_DIRECT, 0200000},
		{live::X86_O_LARGEFILE, 0400000},
		{live::X86_O_DIRECTORY | live::X86_O_NOFOLLOW | live::X86_O_DIRECT | live::X86_O_LARGEFILE,
		 040000 | 0100000 | 0200000 | 0400000},
		// O_TMPFILE carries O_DIRECTORY with it.
		{020000000 | live::X86_O_DIRECTORY | O_RDWR, 020000000 | 040000 | O_RDWR},
	};
	for (auto c : cases)
		EXPECT_EQ(live::x86_open_flags_to_a64(c.x86), c.a64) << std::oct << c.x86;
#if defined(__x86_64__)
	// The host's own constants are the x86_64 ones.
	EXPECT_EQ(static_cast<u64>(O_DIRECTORY), live::X86_O_DIRECTORY);
	EXPECT_EQ(static_cast<u64>(O_NOFOLLOW), live::X86_O_NOFOLLOW);
	EXPECT_EQ(static_cast<u64>(O_DIRECT), live::X86_O_DIRECT);
#endif
	// In the calls that carry them.
	EXPECT_EQ(xlat("open", {0x7000, live::X86_O_DIRECTORY | live::X86_O_NOFOLLOW}).args[2], 040000u | 0100000u);
	EXPECT_EQ(xlat("openat", {3, 0x7000, live::X86_O_DIRECT}).args[2], 0200000u);
	EXPECT_EQ(xlat("open_by_handle_at", {3, 0x7000, live::X86_O_DIRECTORY}).args[2], 040000u);
	// Only the int the kernel reads: the register's upper half is not flags.
	EXPECT_EQ(xlat("open", {0x7000, 0xffffffff00000000ULL | live::X86_O_DIRECT}).args[2], 0200000u);
}

TEST(SyscallXlat, FcntlConvertsOpenFlagsBothWays)
{
	a64_syscall setfl = xlat("fcntl", {3, F_SETFL, live::X86_O_DIRECT | O_NONBLOCK});
	EXPECT_EQ(setfl.nr, 25);
	EXPECT_EQ(setfl.args[2], 0200000u | O_NONBLOCK);
	EXPECT_EQ(live::xlat_result(setfl, 0), 0);

	a64_syscall getfl = xlat("fcntl", {3, F_GETFL, 0});
	EXPECT_EQ(live::xlat_result(getfl, static_cast<s64>(live::X86_O_LARGEFILE | O_RDWR)), 0400000 | O_RDWR);
	EXPECT_EQ(live::xlat_result(getfl, -9), -9);

	// Other commands keep their argument and result.
	a64_syscall dupfd = xlat("fcntl", {3, F_DUPFD, live::X86_O_DIRECT});
	EXPECT_EQ(dupfd.args[2], live::X86_O_DIRECT);
	EXPECT_EQ(live::xlat_result(dupfd, static_cast<s64>(live::X86_O_DIRECT)), static_cast<s64>(live::X86_O_DIRECT));
}

TEST(SyscallXlat, PollTimeoutBecomesATimespecInSyntheticMemory)
{
	a64_syscall call = xlat("poll", {0x7000, 2, 1500});
	EXPECT_EQ(call.nr, 73);
	EXPECT_EQ(call.args[0], 0x7000u);
	EXPECT_EQ(call.args[1], 2u);
	EXPECT_EQ(call.args[3], 0u);  // no signal mask
	EXPECT_EQ(call.args[4], 8u);
	ASSERT_EQ(call.npatches, 1);
	EXPECT_EQ(call.args[2], call.patches[0].addr);
	EXPECT_LT(call.patches[0].addr, 4096u);  // in the page no process maps
	s64 ts[2];
	ASSERT_EQ(call.patches[0].len, sizeof ts);
	memcpy(ts, call.patches[0].bytes, sizeof ts);
	EXPECT_EQ(ts[0], 1);
	EXPECT_EQ(ts[1], 500000000);

	// A negative timeout waits for ever: ppoll's null pointer.
	a64_syscall forever = xlat("poll", {0x7000, 1, static_cast<u64>(-1)});
	EXPECT_EQ(forever.args[2], 0u);
	EXPECT_EQ(forever.npatches, 0);
}

u64 fake_open_how(void *ctx, void *to, user_addr_t from, u64 n)
{
	auto *how = static_cast<u64 *>(ctx);
	if (from != 0x7000 || n != 8)
		return n;
	memcpy(to, how, 8);
	return 0;
}

TEST(SyscallXlat, Openat2FlagsReadAsAArch64)
{
	u64 flags = live::X86_O_DIRECTORY | O_CLOEXEC;
	a64_syscall call = xlat("openat2", {3, 0x7000, 24}, fake_open_how, &flags);
	EXPECT_EQ(call.nr, 437);
	EXPECT_EQ(call.args[1], 0x7000u);  // the task's own struct
	ASSERT_EQ(call.npatches, 1);
	EXPECT_EQ(call.patches[0].addr, 0x7000u);
	u64 seen;
	memcpy(&seen, call.patches[0].bytes, 8);
	EXPECT_EQ(seen, 040000u | O_CLOEXEC);

	// An unreadable struct is left as it is: the filler finds it unreadable.
	EXPECT_EQ(xlat("openat2", {3, 0x9000, 24}, fake_open_how, &flags).npatches, 0);
}

}  // namespace
