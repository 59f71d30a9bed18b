// The memory fillers: the protection and mapping flag conversions against
// the consumers' value tables, the memory figures, and what each event
// records of its arguments.
#include "driver/kernel/sim/sim_sched.h"
#include "driver/src/ppm_fillers/mem.h"
#include "tests/ppm_fillers/proc_test_support.h"

namespace proc_test {
namespace {

// Exit event types. Each is handed to syscall_exit or args_for together with the filler under
// test, so number and filler must stay paired: the tests look written values up by parameter names
// such as "vm_size" or "pgoffset", and these differ between events.
enum : u32 {
	EV_BRK_X = 159,
	EV_MMAP_X = 161,
	EV_MMAP2_X = 163,
	EV_MUNMAP_X = 165,
	EV_MPROTECT_X = 329,
	EV_MLOCK_X = 345,
	EV_MUNLOCK_X = 347,
	EV_MLOCKALL_X = 349,
	EV_MUNLOCKALL_X = 351,
	EV_MLOCK2_X = 371,
	EV_MEMFD_CREATE_X = 405,
};

// The wire value the consumers' table `table` gives `name`.
u64 wire_value(const char *table, const char *name)
{
	for (size_t i = 0; i < g_value_tables_count; ++i) {
		if (strcmp(g_value_tables[i].name, table) != 0)
			continue;
		// A table's rows end at the entry whose name is null, so the scan needs no count.
		for (const value_name_entry *e = g_value_tables[i].rows; e->name; ++e)
			if (strcmp(e->name, name) == 0)
				return e->value;
	}
	ADD_FAILURE() << table << " has no " << name;
	// ADD_FAILURE lets the test go on, so something must be returned. All ones equals no
	// conversion result expected here, the largest being 0x3F and 0x4FCF, so the caller's
	// comparison fails as well.
	return ~0ULL;
}

class MemFillers : public ProcFillerTest {};

TEST_F(MemFillers, EachProtectionBitBecomesTheValueOfItsName)
{
	const struct {
		const char *name;
		u64 kernel;
	} rows[] = {
		{"PROT_READ", KERNEL_PROT_READ},         {"PROT_WRITE", KERNEL_PROT_WRITE},
		{"PROT_EXEC", KERNEL_PROT_EXEC},         {"PROT_SEM", KERNEL_PROT_SEM},
		{"PROT_GROWSDOWN", KERNEL_PROT_GROWSDOWN}, {"PROT_GROWSUP", KERNEL_PROT_GROWSUP},
	};
	// One bit at a time, so a swapped pair of bits shows up under the name it belongs to.
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(prot_flags_to_wire(r.kernel), wire_value("prot_flags", r.name));
	}
	EXPECT_EQ(prot_flags_to_wire(0), wire_value("prot_flags", "PROT_NONE"));
	// The low bits 0x3 (read and write) keep their place while bit 24, PROT_GROWSDOWN, moves down
	// to 0x10: 0x3 + 0x10 = 0x13.
	EXPECT_EQ(prot_flags_to_wire(0x01000003), 0x13u);
	// AArch64's BTI (0x10) and MTE (0x20) and every bit without a name drop.
	EXPECT_EQ(prot_flags_to_wire(0x10 | 0x20 | 0x40 | (1ULL << 40)), 0u);
	// Six bits survive, one for each row above; a new protection name has to widen this mask too.
	EXPECT_EQ(prot_flags_to_wire(~0ULL), 0x3Fu);
}

TEST_F(MemFillers, EachMappingFlagBecomesTheValueOfItsName)
{
	const struct {
		const char *name;
		u64 kernel;
	} rows[] = {
		{"MAP_SHARED", KERNEL_MAP_SHARED},       {"MAP_PRIVATE", KERNEL_MAP_PRIVATE},
		{"MAP_FIXED", KERNEL_MAP_FIXED},         {"MAP_ANONYMOUS", KERNEL_MAP_ANONYMOUS},
		{"MAP_NORESERVE", KERNEL_MAP_NORESERVE}, {"MAP_POPULATE", KERNEL_MAP_POPULATE},
		{"MAP_NONBLOCK", KERNEL_MAP_NONBLOCK},   {"MAP_GROWSDOWN", KERNEL_MAP_GROWSDOWN},
		{"MAP_DENYWRITE", KERNEL_MAP_DENYWRITE}, {"MAP_EXECUTABLE", KERNEL_MAP_EXECUTABLE},
		{"MAP_LOCKED", KERNEL_MAP_LOCKED},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(mmap_flags_to_wire(r.kernel), wire_value("mmap_flags", r.name));
	}
	// Bit 0x1 stays and 0x20 becomes 0x8, which gives 0x9.
	EXPECT_EQ(mmap_flags_to_wire(0x21), 0x9u);     // MAP_SHARED | MAP_ANONYMOUS
	// It has no wire value of its own and comes out as the shared and private bits together.
	EXPECT_EQ(mmap_flags_to_wire(0x3), 0x3u);      // MAP_SHARED_VALIDATE
	EXPECT_EQ(mmap_flags_to_wire(0x20000), 0u);    // MAP_STACK
	EXPECT_EQ(mmap_flags_to_wire(0x40000), 0u);    // MAP_HUGETLB
	EXPECT_EQ(mmap_flags_to_wire(0x40 | 0x80 | 0x200 | 0x400), 0u);  // no AArch64 meaning
	// MAP_32BIT, MAP_RENAME, MAP_INHERIT and MAP_FILE never come out.
	EXPECT_EQ(mmap_flags_to_wire(~0ULL), 0x4FCFu);
}

TEST_F(MemFillers, MemoryFiguresAreKibOfTheCallersMap)
{
	// Figures are pages times 4, and rss adds file, anon and shmem: (200 + 1000 + 5) * 4 = 4820.
	// Negative counters are raised to zero one by one before the sum: 0 + 4 + 0 pages give 16,
	// where summing first (-3 + 4 - 1) would give 0.
	const struct {
		const char *what;
		sim::mm_pages pages;
		u64 size, rss, swap;
	} cases[] = {
		{"plain", {.total_vm = 1000, .file = 200, .anon = 1000, .shmem = 5, .swap = 50}, 4000, 4820, 200},
		{"negative counters count as none", {.total_vm = 10, .file = -3, .anon = 4, .shmem = -1, .swap = -9}, 40, 16, 0},
		// 2^30 pages are 4 TiB: the 32-bit field keeps the low bits.
		{"wider than the field", {.total_vm = 1ul << 30, .file = 0, .anon = 0, .shmem = 0, .swap = 0}, 0, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		sim::set_mm_pages(task, c.pages);
		written w = run_ok(f_sys_munmap_x, syscall_exit(EV_MUNMAP_X, 0, {0x7f0000, 8192}));
		// The width is checked apart from the value, because the wide case relies on it: 2^30
		// pages * 4 = 2^32 KiB, whose low 32 bits are 0.
		EXPECT_EQ(w.str("vm_size").size(), 4u);
		EXPECT_EQ(w.num("vm_size"), c.size);
		EXPECT_EQ(w.num("vm_rss"), c.rss);
		EXPECT_EQ(w.num("vm_swap"), c.swap);
	}
}

TEST_F(MemFillers, AKernelThreadHasNoFigures)
{
	// Makes a thread without a user address space the current one, in place of the fixture's task.
	// The filler must still succeed and write its figures as zeros.
	sim::set_current(sim::create_kernel_thread(2));
	written w = run_ok(f_sys_brk_x, syscall_exit(EV_BRK_X, 0x10000, {0}));
	EXPECT_EQ(w.num("vm_size"), 0u);
	EXPECT_EQ(w.num("vm_rss"), 0u);
	EXPECT_EQ(w.num("vm_swap"), 0u);
}

TEST_F(MemFillers, MmapRecordsEveryArgument)
{
	// Gives the figures expected of every case below: 100 * 4 = 400, (1 + 2 + 3) * 4 = 24 and 4 *
	// 4 = 16.
	sim::set_mm_pages(task, {.total_vm = 100, .file = 1, .anon = 2, .shmem = 3, .swap = 4});
	struct {
		const char *what;
		u32 type;
		s64 ret;
		u64 args[6];
		// Arguments as the kernel takes them; prot and flags after them are the converted values,
		// for example 0x22 (private, anonymous) becomes 0x2 + 0x8 = 0xA.
		u32 prot, flags;
		s64 fd;
	} cases[] = {
		{"anonymous, fd -1 as an int", EV_MMAP_X, 0x7f1234560000, {0, 65536, 0x01000003, 0x22, 0xFFFFFFFF, 0}, 0x13, 0xA, -1},
		// A failed call still carries its arguments and the unchanged map.
		{"failed", EV_MMAP_X, -ENOMEM, {0x1000, 1ull << 40, 0x7, 0x21, 3, 4096}, 0x7, 0x9, 3},
		// mmap2's offset is in pages and is recorded as it was passed.
		{"mmap2", EV_MMAP2_X, 0x40000000, {0x40000000, 8192, 0x1, 0x12, 5, 3}, 0x1, 0x6, 5},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		filler_args a = syscall_exit(c.type, c.ret,
					     {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5]});
		written w = run_ok(c.type == EV_MMAP_X ? f_sys_mmap_x : f_sys_mmap2_x, a);
		EXPECT_EQ(w.snum("res"), c.ret);
		EXPECT_EQ(w.num("vm_size"), 400u);
		EXPECT_EQ(w.num("vm_rss"), 24u);
		EXPECT_EQ(w.num("vm_swap"), 16u);
		EXPECT_EQ(w.num("addr"), c.args[0]);
		EXPECT_EQ(w.num("length"), c.args[1]);
		EXPECT_EQ(w.num("prot"), c.prot);
		EXPECT_EQ(w.num("flags"), c.flags);
		// The descriptor is taken as a 32-bit int and sign-extended to eight bytes, so 0xFFFFFFFF
		// reads back as -1 and not 4294967295.
		EXPECT_EQ(w.str("fd").size(), 8u);
		EXPECT_EQ(w.snum("fd"), c.fd);
		EXPECT_EQ(w.num(c.type == EV_MMAP_X ? "offset" : "pgoffset"), c.args[5]);
	}
}

// The rows without figures, each value in row order.
TEST_F(MemFillers, ProtectionAndLockingRows)
{
	struct {
		const char *what;
		int (*filler)(filler_args *);
		u32 type;
		s64 ret;
		std::initializer_list<u64> args;
		// Expected values start with the result. The brk and munmap rows hold three zeros after
		// it, the memory figures, as this test sets no page counts.
		std::vector<u64> values;
	} cases[] = {
		{"mprotect", f_sys_mprotect_x, EV_MPROTECT_X, 0, {0x400000, 4096, 0x5 | 0x10}, {0, 0x400000, 4096, 0x5}},
		{"mprotect none", f_sys_mprotect_x, EV_MPROTECT_X, -EACCES, {0x400000, 4096, 0}, {static_cast<u64>(-EACCES), 0x400000, 4096, 0}},
		{"mlock", f_sys_mlock_x, EV_MLOCK_X, 0, {0x500000, 100}, {0, 0x500000, 100}},
		{"munlock", f_sys_munlock_x, EV_MUNLOCK_X, -ENOMEM, {0x500000, 100}, {static_cast<u64>(-ENOMEM), 0x500000, 100}},
		{"mlock2 onfault", f_sys_mlock2_x, EV_MLOCK2_X, 0, {0x600000, 200, 0xFF}, {0, 0x600000, 200, 1}},
		{"mlockall keeps three bits", f_sys_mlockall_x, EV_MLOCKALL_X, 0, {0xF}, {0, 0x7}},
		{"munlockall", f_sys_munlockall_x, EV_MUNLOCKALL_X, -EPERM, {}, {static_cast<u64>(-EPERM)}},
		{"brk", f_sys_brk_x, EV_BRK_X, 0x5555000, {0x5556000}, {0x5555000, 0, 0, 0, 0x5556000}},
		{"munmap", f_sys_munmap_x, EV_MUNMAP_X, -EINVAL, {0x1001, 0}, {static_cast<u64>(-EINVAL), 0, 0, 0, 0x1001, 0}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		written w = run_ok(c.filler, syscall_exit(c.type, c.ret, c.args));
		// Fatal on purpose: the loop below indexes w.values by the expected count.
		ASSERT_EQ(w.values.size(), c.values.size());
		for (size_t i = 0; i < c.values.size(); ++i) {
			// Narrower values are copied over a zeroed word and so compare zero-extended. A
			// negative result matches its u64 cast only if all eight bytes were written.
			u64 v = 0;
			memcpy(&v, w.values[i].data(), std::min<size_t>(8, w.values[i].size()));
			EXPECT_EQ(v, c.values[i]) << "parameter " << i;
		}
	}
}

TEST_F(MemFillers, MemfdCreateNameAndFlags)
{
	const user_addr_t NAME = 0x900000;
	// Nine bytes: the eight letters and the terminator, which the recorded name keeps.
	sim::map_user_bytes(task, NAME, "jit-code", 9);
	written w = run_ok(f_sys_memfd_create_x, syscall_exit(EV_MEMFD_CREATE_X, 5, {NAME, 0xF}));
	EXPECT_EQ(w.snum("fd"), 5);
	EXPECT_EQ(w.str("name"), "jit-code\0"s);
	// 0xF went in; only the low three flag bits are recorded.
	EXPECT_EQ(w.num("flags"), 0x7u);

	// An unreadable name is written empty and the flags still follow.
	w = run_ok(f_sys_memfd_create_x, syscall_exit(EV_MEMFD_CREATE_X, -EFAULT, {0xdead0000, 0x1}));
	EXPECT_EQ(w.str("name"), "");
	EXPECT_EQ(w.num("flags"), 0x1u);
}

// Room for the first parameter only: the filler reports the failure of the
// second write and writes nothing after it.
TEST_F(MemFillers, AFullRecordStopsAtTheFirstFailedWrite)
{
	// munlockall is left out because its result is its only parameter, so it has no second write
	// to fail.
	const struct {
		int (*filler)(filler_args *);
		u32 type;
	} rows[] = {
		{f_sys_mmap_x, EV_MMAP_X},         {f_sys_mmap2_x, EV_MMAP2_X},
		{f_sys_munmap_x, EV_MUNMAP_X},     {f_sys_brk_x, EV_BRK_X},
		{f_sys_mprotect_x, EV_MPROTECT_X}, {f_sys_mlock_x, EV_MLOCK_X},
		{f_sys_munlock_x, EV_MUNLOCK_X},   {f_sys_mlock2_x, EV_MLOCK2_X},
		{f_sys_mlockall_x, EV_MLOCKALL_X}, {f_sys_memfd_create_x, EV_MEMFD_CREATE_X},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.type);
		// The eight bytes are used up by the 64-bit result or descriptor that comes first.
		filler_args a = args_for(r.type, 8);
		// These arguments do not come from syscall_exit, so the registers are attached by hand.
		a.regs = &regs;
		written w = run(r.filler, a);
		EXPECT_EQ(w.rc, PPM_ERR_NO_ROOM);
		EXPECT_EQ(w.values.size(), 1u);
	}
}

}  // namespace
}  // namespace proc_test
