// The flag and enumeration value tables and the dynamic-parameter tables.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "driver/schema/ppm_schema_tables.h"
#include "driver/schema/ppm_value_tables.h"

namespace {

// Pins the value tables and dynamic-parameter tables to literals kept here, so that a changed
// count, end row or checked order fails a test. The first test walks g_value_tables and kTables
// side by side by index. The later value tests fetch one table by name with find_table and flatten
// it with names_of or values_of to look at its inner rows. The last test compares g_dyn_tables
// with its own list, selector by selector. The tests only read the global tables, so they can run
// in any order.
struct named_value {
	std::string_view name;
	u32 value;
};

// Row count, first and last row of every table, in alphabetical order.
struct table_case {
	std::string_view name;
	// Rows with a name; the closing row is not counted.
	size_t count;
	// First and last by position, not by value: fcntl_commands starts at 0x1D and ends with
	// UNKNOWN at 0.
	named_value first, last;
};
// Compared with g_value_tables index by index, so a new table needs its row here at the same
// place, and the literal 55 in the test below has to grow with it.
const table_case kTables[] = {
	{"access_flags", 4, {"F_OK", 0}, {"X_OK", 1}},
	{"anon_inode_fd_types", 14, {"ANON_INODE_FD_TYPE_UNKNOWN", 0}, {"ANON_INODE_FD_TYPE_PERF_EVENT", 0xD}},
	{"bpf_commands", 37, {"BPF_MAP_CREATE", 0}, {"BPF_PROG_BIND_MAP", 0x23}},
	{"chmod_mode", 12, {"S_IXOTH", 1}, {"S_ISUID", 0x800}},
	{"clone_flags", 27, {"CLONE_FILES", 1}, {"CLONE_CHILD_IN_PIDNS", 0x20000000}},
	{"close_range_flags", 2, {"CLOSE_RANGE_UNSHARE", 2}, {"CLOSE_RANGE_CLOEXEC", 4}},
	{"creat_flags", 2, {"FD_UPPER_LAYER_CREAT", 1}, {"FD_LOWER_LAYER_CREAT", 2}},
	{"delete_module_flags", 2, {"O_NONBLOCK", 2}, {"O_TRUNC", 1}},
	{"epoll_create1_flags", 1, {"EPOLL_CLOEXEC", 1}, {"EPOLL_CLOEXEC", 1}},
	{"execve_flags", 4, {"EXE_WRITABLE", 1}, {"EXE_LOWER_LAYER", 8}},
	{"execveat_flags", 2, {"AT_EMPTY_PATH", 1}, {"AT_SYMLINK_NOFOLLOW", 2}},
	{"fchownat_flags", 2, {"AT_SYMLINK_NOFOLLOW", 0x400}, {"AT_EMPTY_PATH", 0x1000}},
	{"fcntl_commands", 25, {"F_GETPIPE_SZ", 0x1D}, {"UNKNOWN", 0}},
	{"file_flags", 19, {"O_LARGEFILE", 0x800}, {"FD_LOWER_LAYER", 0x10000}},
	{"finit_module_flags", 3, {"MODULE_INIT_IGNORE_MODVERSIONS", 1}, {"MODULE_INIT_COMPRESSED_FILE", 4}},
	{"flock_flags", 5, {"LOCK_SH", 1}, {"LOCK_NONE", 0}},
	{"fsconfig_cmds", 8, {"FSCONFIG_SET_FLAG", 0}, {"FSCONFIG_CMD_RECONFIGURE", 7}},
	{"futex_operations", 15, {"FUTEX_CLOCK_REALTIME", 0x100}, {"FUTEX_WAIT", 0}},
	{"io_uring_enter_flags", 4, {"IORING_ENTER_GETEVENTS", 1}, {"IORING_ENTER_EXT_ARG", 8}},
	{"io_uring_register_opcodes", 22, {"IORING_REGISTER_BUFFERS", 0}, {"IORING_UNREGISTER_RING_FDS", 0x15}},
	{"io_uring_setup_feats", 11, {"IORING_FEAT_SINGLE_MMAP", 1}, {"IORING_FEAT_RSRC_TAGS", 0x400}},
	{"io_uring_setup_flags", 8, {"IORING_SETUP_IOPOLL", 1}, {"IORING_SETUP_R_DISABLED", 0x80}},
	{"keyctl_operations", 33, {"KEYCTL_GET_KEYRING_ID", 0}, {"KEYCTL_WATCH_KEY", 0x20}},
	{"linkat_flags", 2, {"AT_SYMLINK_FOLLOW", 0x400}, {"AT_EMPTY_PATH", 0x1000}},
	{"lseek_whence", 3, {"SEEK_END", 2}, {"SEEK_SET", 0}},
	{"memfd_create_flags", 3, {"MFD_CLOEXEC", 1}, {"MFD_HUGETLB", 4}},
	{"mknod_mode", 17, {"S_IXOTH", 1}, {"S_IFSOCK", 0xC000}},
	{"mlock2_flags", 1, {"MLOCK_ONFAULT", 1}, {"MLOCK_ONFAULT", 1}},
	{"mlockall_flags", 3, {"MCL_CURRENT", 1}, {"MCL_ONFAULT", 4}},
	{"mmap_flags", 15, {"MAP_SHARED", 1}, {"MAP_LOCKED", 0x4000}},
	{"mount_flags", 28, {"RDONLY", 1}, {"NOUSER", 0x80000000}},
	{"newfstatat_flags", 3, {"AT_EMPTY_PATH", 0x1000}, {"AT_SYMLINK_NOFOLLOW", 0x100}},
	{"openat2_flags", 6, {"RESOLVE_BENEATH", 1}, {"RESOLVE_CACHED", 0x20}},
	{"pf_flags", 8, {"PROTECTION_VIOLATION", 1}, {"INSTRUCTION_FETCH", 0x80}},
	{"pidfd_open_flags", 1, {"PIDFD_NONBLOCK", 1}, {"PIDFD_NONBLOCK", 1}},
	{"poll_flags", 11, {"POLLIN", 1}, {"POLLWRBAND", 0x400}},
	{"prctl_options", 23, {"PR_GET_DUMPABLE", 3}, {"PR_CAP_AMBIENT", 0x2F}},
	{"prot_flags", 8, {"PROT_READ", 1}, {"PROT_NONE", 0}},
	{"ptrace_requests", 39, {"PTRACE_SINGLEBLOCK", 0x26}, {"PTRACE_UNKNOWN", 0}},
	{"quotactl_cmds", 15, {"Q_QUOTAON", 1}, {"Q_XQUOTASYNC", 0x4000}},
	{"quotactl_dqi_flags", 2, {"DQF_NONE", 1}, {"V1_DQF_RSQUASH", 2}},
	{"quotactl_quota_fmts", 4, {"QFMT_NOT_USED", 1}, {"QFMT_VFS_V1", 8}},
	{"quotactl_types", 2, {"USRQUOTA", 1}, {"GRPQUOTA", 2}},
	{"renameat2_flags", 3, {"RENAME_NOREPLACE", 1}, {"RENAME_WHITEOUT", 4}},
	{"rlimit_resources", 17, {"RLIMIT_UNKNOWN", 0xFF}, {"RLIMIT_CPU", 0}},
	{"semctl_commands", 13, {"IPC_STAT", 1}, {"SETVAL", 0x1000}},
	{"semget_flags", 2, {"IPC_EXCL", 0x4000}, {"IPC_CREAT", 0x2000}},
	{"semop_flags", 2, {"IPC_NOWAIT", 1}, {"SEM_UNDO", 2}},
	{"shutdown_how", 4, {"SHUT_UNKNOWN", 0xFFFF}, {"SHUT_RD", 0}},
	{"socket_families", 40, {"AF_NFC", 0x27}, {"AF_UNSPEC", 0}},
	{"sockopt_levels", 3, {"SOL_SOCKET", 1}, {"UNKNOWN", 0}},
	{"sockopt_options", 54, {"SO_COOKIE", 0x35}, {"UNKNOWN", 0}},
	{"splice_flags", 4, {"SPLICE_F_MOVE", 1}, {"SPLICE_F_GIFT", 8}},
	{"umount_flags", 4, {"FORCE", 1}, {"NOFOLLOW", 8}},
	{"unlinkat_flags", 1, {"AT_REMOVEDIR", 0x200}, {"AT_REMOVEDIR", 0x200}},
};

// Scans from the front and returns a pointer into g_value_tables, or null for an unknown name.
// Callers that dereference the result at once must therefore pass a name listed in kTables.
const value_table_ref *find_table(std::string_view name)
{
	for (size_t i = 0; i < g_value_tables_count; i++)
		if (name == g_value_tables[i].name)
			return &g_value_tables[i];
	return nullptr;
}

// Stops at count, because the end row has a null name, from which no std::string can be built.
std::vector<std::string> names_of(const value_table_ref &t)
{
	std::vector<std::string> v;
	for (size_t i = 0; i < t.count; i++)
		v.emplace_back(t.rows[i].name);
	return v;
}

// Element i is the value of row i, so tests can check the stored order by index or as a whole
// vector.
std::vector<u32> values_of(const value_table_ref &t)
{
	std::vector<u32> v;
	for (size_t i = 0; i < t.count; i++)
		v.push_back(t.rows[i].value);
	return v;
}

TEST(ValueTables, CountsEndRowsAndEnds)
{
	// Must hold before the loop, which uses one index for both arrays.
	ASSERT_EQ(g_value_tables_count, std::size(kTables));
	// The literal catches a table removed from both lists at once, which the comparison above
	// would let through.
	ASSERT_EQ(g_value_tables_count, 55u);
	for (size_t i = 0; i < g_value_tables_count; i++) {
		const value_table_ref &t = g_value_tables[i];
		const table_case &c = kTables[i];
		SCOPED_TRACE(c.name);
		ASSERT_EQ(std::string_view(t.name), c.name);  // alphabetical, as listed
		// Fatal on a mismatch, since count is the index of the end row and count - 1 that of the
		// last row below.
		ASSERT_EQ(t.count, c.count);
		// A null name marks the end, so one inside the table would cut short a reader that walks
		// until it meets null.
		for (size_t j = 0; j < t.count; j++)
			ASSERT_NE(t.rows[j].name, nullptr) << "row " << j;
		// The end row sits at index count. Its zero value alone cannot mark the end: F_OK in
		// access_flags is a real row with value 0.
		EXPECT_EQ(t.rows[t.count].name, nullptr);
		EXPECT_EQ(t.rows[t.count].value, 0u);
		// The string_view on the other side makes this a comparison of text, not of pointers.
		EXPECT_EQ(t.rows[0].name, c.first.name);
		EXPECT_EQ(t.rows[0].value, c.first.value);
		EXPECT_EQ(t.rows[t.count - 1].name, c.last.name);
		EXPECT_EQ(t.rows[t.count - 1].value, c.last.value);
	}
	// The per-name arrays are the same objects, end row included.
	EXPECT_EQ(find_table("file_flags")->rows, file_flags);
	// The array size includes the end row: 19 + 1 here, 1 + 1 for pidfd_open_flags.
	EXPECT_EQ(std::size(file_flags), 20u);
	EXPECT_EQ(std::size(pidfd_open_flags), 2u);
}

// Two neighbouring rows may hold one value, and their order counts: a scan from the front for
// value 1 in socket_families meets AF_LOCAL before AF_UNIX.
TEST(ValueTables, SharedValuesKeepBothRowsInOrder)
{
	struct pair_case {
		std::string_view table, first, second;
		u32 value;
	};
	// The prctl_options case names the same row twice: the table holds PR_MCE_KILL in two adjacent
	// rows, and neither may be merged away.
	const pair_case cases[] = {
		{"socket_families", "AF_ROUTE", "AF_NETLINK", 0x10},
		{"socket_families", "AF_LOCAL", "AF_UNIX", 1},
		{"bpf_commands", "BPF_PROG_TEST_RUN", "BPF_PROG_RUN", 0xA},
		{"prctl_options", "PR_MCE_KILL", "PR_MCE_KILL", 0x21},
	};
	for (const pair_case &c : cases) {
		SCOPED_TRACE(c.first);
		const value_table_ref *t = find_table(c.table);
		ASSERT_NE(t, nullptr);
		std::vector<std::string> names = names_of(*t);
		// Finds the earliest match, which PR_MCE_KILL depends on: from its second row, the next
		// row would be a different one.
		auto it = std::find(names.begin(), names.end(), c.first);
		ASSERT_NE(it, names.end());
		size_t i = it - names.begin();
		// Keeps row i + 1 a named row; a match in the last row would otherwise lead to comparing
		// the null name of the end row.
		ASSERT_LT(i + 1, t->count);
		EXPECT_EQ(t->rows[i + 1].name, c.second);
		EXPECT_EQ(t->rows[i].value, c.value);
		EXPECT_EQ(t->rows[i + 1].value, c.value);
	}
}

TEST(ValueTables, StoredOrderOfMixedTables)
{
	const value_table_ref &ff = *find_table("file_flags");
	EXPECT_EQ(values_of(ff), (std::vector<u32>{0x800, 0x400, 0x200, 0x100, 0x80, 0x40, 0x20, 0x10, 8, 4, 3, 2, 1,
						   0x1000, 0, 0x2000, 0x4000, 0x8000, 0x10000}));
	// 3 stands ahead of 2 and 1, the two bits it consists of, so a scan from the front reaches
	// O_RDWR before either of them.
	EXPECT_EQ(ff.rows[10].name, std::string_view("O_RDWR"));

	// Descending after a catch-all or from the top.
	std::vector<u32> rl = values_of(*find_table("rlimit_resources"));
	EXPECT_EQ(rl.front(), 0xFFu);
	// Row 1 holds 15 and row 16 holds 0, which with the leading 0xFF makes the 17 rows.
	for (size_t i = 1; i < rl.size(); i++)
		EXPECT_EQ(rl[i], 16 - i) << i;
	std::vector<u32> pt = values_of(*find_table("ptrace_requests"));
	// 39 rows run from 0x26 (38) down to 0 without a gap.
	for (size_t i = 0; i < pt.size(); i++)
		EXPECT_EQ(pt[i], 0x26 - i) << i;

	// Not a plain descent: 0x1E to 0x20 come after 1, and the 0 of UNKNOWN closes the table.
	EXPECT_EQ(values_of(*find_table("fcntl_commands")),
		  (std::vector<u32>{0x1D, 0x1C, 0x1B, 0x1A, 0x19, 0x18, 0x17, 0x16, 0x15, 0xF, 0xD, 0xC, 0xA, 9, 8,
				    6, 5, 4, 3, 2, 1, 0x1E, 0x1F, 0x20, 0}));
	// Twelve single bits rise to 0x800, then five larger values follow in no numeric order. Those
	// overlap: 0xC000 contains 0x8000, and 0x6000 contains 0x2000, so a plain bit test cannot tell
	// them apart.
	EXPECT_EQ(values_of(*find_table("mknod_mode")),
		  (std::vector<u32>{1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x200, 0x400, 0x800, 0x8000, 0x2000,
				    0x6000, 0x1000, 0xC000}));
	EXPECT_EQ(names_of(*find_table("access_flags")), (std::vector<std::string>{"F_OK", "R_OK", "W_OK", "X_OK"}));
	EXPECT_EQ(values_of(*find_table("lseek_whence")), (std::vector<u32>{2, 1, 0}));
	EXPECT_EQ(values_of(*find_table("shutdown_how")), (std::vector<u32>{0xFFFF, 2, 1, 0}));

	std::vector<u32> so = values_of(*find_table("sockopt_options"));
	// Fatal, because fixed indexes up to 44 are read below.
	ASSERT_EQ(so.size(), 54u);
	// From 0x35 in row 0, nineteen steps of one lead to 0x22. The two values skipped next, 0x21
	// and 0x20, turn up in rows 43 and 44.
	EXPECT_EQ(so[19], 0x22u);  // SO_PASSSEC, then a gap down to SO_PEERSEC
	EXPECT_EQ(so[20], 0x1Fu);
	EXPECT_EQ(so[43], 0x21u);  // SO_RCVBUFFORCE sits between SO_KEEPALIVE and SO_RCVBUF
	EXPECT_EQ(so[44], 0x20u);
}

TEST(ValueTables, CloneFlagsAreSingleBitsWithThreeGaps)
{
	std::vector<u32> cf = values_of(*find_table("clone_flags"));
	std::vector<u32> expected;
	// Bits 0 to 29 make 30 values, and leaving out 19, 21 and 22 gives the 27 rows of kTables. The
	// row after 1 << 18 is thus 1 << 20.
	for (u32 bit = 0; bit <= 29; bit++)
		if (bit != 19 && bit != 21 && bit != 22)
			expected.push_back(1u << bit);
	EXPECT_EQ(cf, expected);
}

TEST(ValueTables, SameNameDifferentValuesPerTable)
{
	// The wide signed result leaves -1 free to mean "not found": every u32 value, even 0x80000000,
	// stays positive in it.
	auto value = [](std::string_view table, std::string_view name) -> long long {
		const value_table_ref *t = find_table(table);
		// Testing t in the loop condition turns an unknown table into -1 as well, instead of a
		// null dereference.
		for (size_t i = 0; t && i < t->count; i++)
			if (name == t->rows[i].name)
				return t->rows[i].value;
		return -1;
	};
	EXPECT_EQ(value("fchownat_flags", "AT_SYMLINK_NOFOLLOW"), 0x400);
	EXPECT_EQ(value("newfstatat_flags", "AT_SYMLINK_NOFOLLOW"), 0x100);
	EXPECT_EQ(value("execveat_flags", "AT_SYMLINK_NOFOLLOW"), 2);
	EXPECT_EQ(value("delete_module_flags", "O_NONBLOCK"), 2);
	EXPECT_EQ(value("delete_module_flags", "O_TRUNC"), 1);
	EXPECT_EQ(value("file_flags", "O_TRUNC"), 0x100);
}

TEST(DynTables, EntriesBySelector)
{
	struct entry {
		u32 type, fmt;
	};
	struct dyn_case {
		std::string_view name;
		std::vector<entry> entries;
	};
	// An entry's position is its selector, so the order inside each list matters as much as the
	// order of the tables.
	const dyn_case cases[] = {
		{"bpf_dynamic_param", {{PTYPE_FD, PRINT_FMT_DEC}, {PTYPE_ERRNO, PRINT_FMT_DEC}}},
		{"keyctl_dynamic_param", {{PTYPE_INT64, PRINT_FMT_DEC}, {PTYPE_CHARBUF, PRINT_FMT_NONE}}},
		{"ptrace_dynamic_param", {{PTYPE_UINT64, PRINT_FMT_HEX}, {PTYPE_SIGTYPE, PRINT_FMT_DEC}}},
		{"sockopt_dynamic_param",
		 {{PTYPE_BYTEBUF, PRINT_FMT_HEX},
		  {PTYPE_ERRNO, PRINT_FMT_DEC},
		  {PTYPE_UINT32, PRINT_FMT_DEC},
		  {PTYPE_UINT64, PRINT_FMT_DEC},
		  {PTYPE_RELTIME, PRINT_FMT_DEC}}},
	};
	ASSERT_EQ(g_dyn_tables_count, std::size(cases));
	for (size_t i = 0; i < g_dyn_tables_count; i++) {
		const dyn_table_ref &t = g_dyn_tables[i];
		SCOPED_TRACE(cases[i].name);
		ASSERT_EQ(std::string_view(t.name), cases[i].name);
		// Fatal, since j indexes both entry lists below.
		ASSERT_EQ(t.count, cases[i].entries.size());
		for (size_t j = 0; j < t.count; j++) {
			const ppm_param_info &e = t.entries[j];
			EXPECT_EQ(e.type, cases[i].entries[j].type) << "selector " << j;
			EXPECT_EQ(e.fmt, cases[i].entries[j].fmt) << "selector " << j;
			EXPECT_EQ(e.name[0], '\0');
			EXPECT_EQ(e.info, nullptr);
			EXPECT_EQ(e.ninfo, 0u);
			// A selector has to end at a concrete type; PTYPE_DYN as an entry would only call for
			// another choice.
			EXPECT_TRUE(ppm_param_type_writable(e.type) && e.type != PTYPE_DYN);
		}
	}
	// Five entries and an array size of five: unlike the value tables, this one has no end row.
	EXPECT_EQ(std::size(sockopt_dynamic_param), 5u);
}

}  // namespace
