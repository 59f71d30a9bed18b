// The system call routing table: what the probes rely on for every row.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <set>
#include <string_view>

#include "driver/schema/ppm_schema_tables.h"

namespace {

// Checks the table that maps a system call number to its flags, event types and code. The first
// test separates filled rows from empty ones and counts them, the second checks the enter and exit
// pairing of routed rows against the event and filler tables, and the last two pin single rows and
// forbidden routes. A row is empty when its four fields are zero, which this helper decides for
// the others.
bool filled(const syscall_route &r)
{
	return r.flags || r.enter_type || r.exit_type || r.syscall_code;
}

// The ranges hold 244, 35 and 25 numbers, together the 304 filled rows counted below.
bool in_filled_range(u32 nr)
{
	return nr <= 243 || (nr >= 260 && nr <= 294) || (nr >= 424 && nr <= 448);
}

TEST(SyscallTable, FilledRowsAndCodes)
{
	ASSERT_EQ(std::size(g_syscall_table), 512u);
	u32 n_filled = 0, n_used = 0;
	std::set<u32> codes;
	for (u32 nr = 0; nr < SYSCALL_TABLE_SIZE; nr++) {
		SCOPED_TRACE(nr);
		const syscall_route &r = g_syscall_table[nr];
		// Works both ways: a gap inside a range fails, and so does a filled row outside.
		EXPECT_EQ(filled(r), in_filled_range(nr));
		if (!filled(r))
			continue;
		n_filled++;
		EXPECT_TRUE(r.flags == 0 || r.flags == 0x1 || r.flags == 0x3 || r.flags == 0x5) << r.flags;
		EXPECT_GE(r.syscall_code, 1u);
		EXPECT_LE(r.syscall_code, 393u);
		// insert reports false for a code already in the set, so two calls can't share one.
		EXPECT_TRUE(codes.insert(r.syscall_code).second) << "code " << r.syscall_code << " twice";
		if (r.flags & UF_USED) {
			n_used++;
		} else {
			// Without UF_USED the row must name no events, leaving just its code.
			EXPECT_EQ(r.enter_type, 0u);
			EXPECT_EQ(r.exit_type, 0u);
		}
	}
	EXPECT_EQ(n_filled, 304u);
	EXPECT_EQ(n_used, 127u);
}

TEST(SyscallTable, RoutedRowsPairEnterAndExitWithAnExitFiller)
{
	std::set<u32> with_enter_filler;
	for (u32 nr = 0; nr < SYSCALL_TABLE_SIZE; nr++) {
		const syscall_route &r = g_syscall_table[nr];
		if (!(r.flags & UF_USED))
			continue;
		SCOPED_TRACE(nr);
		EXPECT_EQ(r.enter_type % 2, 0u);
		// Fatal, because the exit type is used as an index in the lines below.
		ASSERT_LT(r.exit_type, PPM_EVENT_MAX);
		// An enter type is even and its exit follows directly, as with read: 6 and 7.
		EXPECT_EQ(r.exit_type, r.enter_type + 1);
		EXPECT_NE(g_filler_names[r.exit_type], nullptr);
		EXPECT_FALSE(g_event_info[r.exit_type].flags & EVF_PLACEHOLDER);
		// An enter filler is optional, unlike the exit filler, so these rows are collected and
		// compared as a set.
		if (g_filler_names[r.enter_type] != nullptr)
			with_enter_filler.insert(nr);
	}
	// The only calls recorded at entry as well.
	EXPECT_EQ(with_enter_filler, (std::set<u32>{56, 203, 437}));
	EXPECT_STREQ(g_filler_names[g_syscall_table[56].enter_type], "f_sys_openat_e");
	EXPECT_STREQ(g_filler_names[g_syscall_table[203].enter_type], "f_sys_connect_e");
	EXPECT_STREQ(g_filler_names[g_syscall_table[437].enter_type], "f_sys_openat2_e");
}

TEST(SyscallTable, NamedRows)
{
	struct route_case {
		u32 nr;
		std::string_view event;
		u32 flags, enter, exit, code;
	};
	const route_case cases[] = {
		{63, "read", 0x1, 6, 7, 3},	     {57, "close", 0x3, 4, 5, 6},
		{56, "openat", 0x3, 306, 307, 197},  {203, "connect", 0x1, 22, 23, 243},
		{437, "openat2", 0x1, 326, 327, 322}, {17, "getcwd", 0x5, 92, 93, 113},
		{221, "execve", 0x3, 292, 293, 324}, {220, "clone", 0x3, 222, 223, 327},
		{219, "keyctl", 0x1, 452, 453, 191}, {436, "close_range", 0x3, 450, 451, 392},
		{0, "", 0, 0, 0, 159},		     {448, "", 0, 0, 0, 377},
	};
	for (const route_case &c : cases) {
		SCOPED_TRACE(c.nr);
		const syscall_route &r = g_syscall_table[c.nr];
		EXPECT_EQ(r.flags, c.flags);
		EXPECT_EQ(r.enter_type, c.enter);
		EXPECT_EQ(r.exit_type, c.exit);
		EXPECT_EQ(r.syscall_code, c.code);
		// An empty event name marks an unrouted row. The name is taken from the exit row, since
		// the enter row can be a placeholder, as 450 is for close_range.
		if (!c.event.empty()) {
			EXPECT_EQ(std::string_view(g_event_info[c.exit].name), c.event);
		}
	}
	// The gap between the first two filled ranges, 243 and 260.
	for (u32 nr = 244; nr <= 259; nr++)
		EXPECT_FALSE(filled(g_syscall_table[nr])) << nr;
}

TEST(SyscallTable, NoRowRoutesToOpenOrCreat)
{
	for (u32 nr = 0; nr < SYSCALL_TABLE_SIZE; nr++) {
		const syscall_route &r = g_syscall_table[nr];
		// Both columns are compared with both the enter and exit types, so a swapped pair would be
		// caught too.
		for (u32 t : {2u, 3u, 58u, 59u}) {
			EXPECT_NE(r.enter_type, t) << nr;
			EXPECT_NE(r.exit_type, t) << nr;
		}
		EXPECT_FALSE(r.flags & UF_QUIET) << nr;
	}
}

}  // namespace
