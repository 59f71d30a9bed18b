// The credential and system-control fillers: identity, limits, signals,
// namespaces, capability sets, process control, process descriptors,
// seccomp, bpf and modules. Process tracing and keys, whose parameters are
// dynamic, are in cred_dynamic_test.cpp.
#include <sched.h>

#include "driver/src/ppm_fillers/cred.h"
#include "tests/ppm_fillers/cred_test_support.h"

namespace proc_test {
namespace {

class CredFillers : public CredFillerTest {};

TEST_F(CredFillers, ResourceNumbersBelowSixteenPassAndOthersAreUnknown)
{
	const struct {
		u64 resource;
		u8 wire;
	} cases[] = {
		{0, 0}, {7, 7}, {15, 15}, {16, 255}, {99, 255},
		{0xFFFFFFFF, 255},
		// Compared as the kernel's unsigned int: the upper half is not looked at.
		{(1ULL << 32) | 3, 3},
	};
	for (const auto &c : cases)
		EXPECT_EQ(rlimit_resource_to_wire(c.resource), c.wire) << c.resource;
	EXPECT_EQ(wire_value("rlimit_resources", "RLIMIT_RTTIME"), 15u);
	EXPECT_EQ(wire_value("rlimit_resources", "RLIMIT_UNKNOWN"), PPM_RLIMIT_UNKNOWN);
}

// Limits read back from the program's memory: what the kernel stored for a
// successful query, what was asked for in a change.
TEST_F(CredFillers, LimitsFromUserMemory)
{
	const user_addr_t NEW = 0x800000, OLD = 0x801000, EDGE = 0x803000 - 8;
	sim::map_user(task, 0x800000, 0x3000);
	put_u64s(NEW, {1024, 4096});
	put_u64s(OLD, {8 << 20, ~0ULL});
	put_u64s(EDGE, {77});  // the maximum would lie in the unmapped page after

	struct {
		const char *what;
		int (*filler)(filler_args *);
		u32 type;
		s64 ret;
		std::initializer_list<u64> args;
		std::vector<s64> values;
	} cases[] = {
		{"getrlimit", f_sys_getrlimit_x, EV_GETRLIMIT_X, 0, {RLIMIT_STACK, OLD}, {0, 8 << 20, -1, RLIMIT_STACK}},
		{"getrlimit failed", f_sys_getrlimit_x, EV_GETRLIMIT_X, -EFAULT, {RLIMIT_NOFILE, OLD}, {-EFAULT, -1, -1, RLIMIT_NOFILE}},
		{"getrlimit unreadable", f_sys_getrlimit_x, EV_GETRLIMIT_X, 0, {RLIMIT_NOFILE, 0xdead000}, {0, 0, 0, RLIMIT_NOFILE}},
		{"getrlimit half readable", f_sys_getrlimit_x, EV_GETRLIMIT_X, 0, {RLIMIT_NOFILE, EDGE}, {0, 0, 0, RLIMIT_NOFILE}},
		{"setrlimit", f_sys_setrlimit_x, EV_SETRLIMIT_X, 0, {RLIMIT_NOFILE, NEW}, {0, 1024, 4096, RLIMIT_NOFILE}},
		{"setrlimit refused", f_sys_setrlimit_x, EV_SETRLIMIT_X, -EPERM, {RLIMIT_NOFILE, NEW}, {-EPERM, 1024, 4096, RLIMIT_NOFILE}},
		{"setrlimit half readable", f_sys_setrlimit_x, EV_SETRLIMIT_X, -EFAULT, {RLIMIT_CPU, EDGE}, {-EFAULT, 0, 0, RLIMIT_CPU}},
		{"prlimit both", f_sys_prlimit_x, EV_PRLIMIT_X, 0, {0xFFFFFFFF, RLIMIT_STACK, NEW, OLD},
		 {0, 1024, 4096, 8 << 20, -1, -1, RLIMIT_STACK}},
		{"prlimit query", f_sys_prlimit_x, EV_PRLIMIT_X, 0, {77, 99, 0, OLD}, {0, 0, 0, 8 << 20, -1, 77, 255}},
		{"prlimit no old", f_sys_prlimit_x, EV_PRLIMIT_X, 0, {77, RLIMIT_AS, NEW, 0}, {0, 1024, 4096, 0, 0, 77, RLIMIT_AS}},
		{"prlimit failed", f_sys_prlimit_x, EV_PRLIMIT_X, -ESRCH, {77, RLIMIT_AS, NEW, OLD},
		 {-ESRCH, 1024, 4096, -1, -1, 77, RLIMIT_AS}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		expect_values(run_ok(c.filler, syscall_exit(c.type, c.ret, c.args)), c.values);
	}
}

// The rows whose parameters are the arguments themselves, in row order.
TEST_F(CredFillers, ArgumentRows)
{
	const u64 NEG1 = 0xFFFFFFFF;  // -1 as an int in a 64-bit register
	struct {
		const char *what;
		int (*filler)(filler_args *);
		u32 type;
		s64 ret;
		std::initializer_list<u64> args;
		std::vector<s64> values;
	} cases[] = {
		{"kill everyone", f_sys_kill_x, EV_KILL_X, 0, {NEG1, 9}, {0, -1, 9}},
		{"kill, signal in the low byte", f_sys_kill_x, EV_KILL_X, -ESRCH, {4000, 0x10F}, {-ESRCH, 4000, 15}},
		{"tkill", f_sys_tkill_x, EV_TKILL_X, 0, {4001, 6}, {0, 4001, 6}},
		{"tgkill", f_sys_tgkill_x, EV_TGKILL_X, -EINVAL, {4000, 4001, 65}, {-EINVAL, 4000, 4001, 65}},
		{"setuid", f_sys_setuid_x, EV_SETUID_X, 0, {(1ULL << 32) | 1000}, {0, 1000}},
		{"setgid unset", f_sys_setgid_x, EV_SETGID_X, -EPERM, {NEG1}, {-EPERM, 0xFFFFFFFF}},
		{"setresuid", f_sys_setresuid_x, EV_SETRESUID_X, 0, {1, 2, NEG1}, {0, 1, 2, 0xFFFFFFFF}},
		{"setresgid", f_sys_setresgid_x, EV_SETRESGID_X, 0, {10, 20, 30}, {0, 10, 20, 30}},
		{"setpgid", f_sys_setpgid_x, EV_SETPGID_X, 0, {0, NEG1}, {0, 0, -1}},
		// CLONE_NEWNS | CLONE_NEWUSER
		{"unshare", f_sys_unshare_x, EV_UNSHARE_X, 0, {0x10020000}, {0, 0x100020}},
		// CLONE_NEWTIME, CLONE_PIDFD and bits above 31 have no wire bit.
		{"unshare dropped bits", f_sys_unshare_x, EV_UNSHARE_X, -EINVAL, {0x80 | 0x1000 | (1ULL << 32)}, {-EINVAL, 0}},
		{"setns any type", f_sys_setns_x, EV_SETNS_X, 0, {3, 0}, {0, 3, 0}},
		{"setns network", f_sys_setns_x, EV_SETNS_X, -EBADF, {NEG1, CLONE_NEWNET}, {-EBADF, -1, 0x10}},
		{"seccomp", f_sys_seccomp_x, EV_SECCOMP_X, 0, {(1ULL << 32) | 1, 0x8}, {0, 1, 0x8}},
		{"pidfd_open nonblocking", f_sys_pidfd_open_x, EV_PIDFD_OPEN_X, 7, {4000, 0x800 | 0x1}, {7, 4000, 1}},
		{"pidfd_open failed", f_sys_pidfd_open_x, EV_PIDFD_OPEN_X, -ESRCH, {NEG1, 0}, {-ESRCH, -1, 0}},
		{"pidfd_getfd", f_sys_pidfd_getfd_x, EV_PIDFD_GETFD_X, 9, {7, 3, 0}, {9, 7, 3, 0}},
		{"pidfd_getfd flags low half", f_sys_pidfd_getfd_x, EV_PIDFD_GETFD_X, -EINVAL, {7, NEG1, (1ULL << 32) | 2},
		 {-EINVAL, 7, -1, 2}},
		{"bpf", f_sys_bpf_x, EV_BPF_X, 4, {5}, {4, 5}},
		{"bpf failed", f_sys_bpf_x, EV_BPF_X, -EPERM, {(1ULL << 32) | 0}, {-EPERM, 0}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		expect_values(run_ok(c.filler, syscall_exit(c.type, c.ret, c.args)), c.values);
	}
}

TEST_F(CredFillers, FlagConversionsMatchTheValueTables)
{
	EXPECT_EQ(delete_module_flags_to_wire(0x800), wire_value("delete_module_flags", "O_NONBLOCK"));
	EXPECT_EQ(delete_module_flags_to_wire(0x200), wire_value("delete_module_flags", "O_TRUNC"));
	EXPECT_EQ(delete_module_flags_to_wire(0x800 | 0x200), 3u);
	EXPECT_EQ(delete_module_flags_to_wire(~0ULL & ~0xA00ULL), 0u);
	EXPECT_EQ(pidfd_open_flags_to_wire(0x800), wire_value("pidfd_open_flags", "PIDFD_NONBLOCK"));
	EXPECT_EQ(pidfd_open_flags_to_wire(~0ULL & ~0x800ULL), 0u);
}

TEST_F(CredFillers, GetresuidReadsTheThreeIdsTheKernelStored)
{
	const user_addr_t IDS = 0x900000;
	sim::map_user(task, IDS, 4096);
	const u32 ids[3] = {1000, 0, 0xFFFFFFFF};
	ASSERT_TRUE(sim::poke_user(task, IDS, ids, sizeof ids));
	for (u32 type : {EV_GETRESUID_X, EV_GETRESGID_X}) {
		SCOPED_TRACE(type);
		expect_values(run_ok(f_sys_getresuid_and_gid_x, syscall_exit(type, 0, {IDS, IDS + 4, IDS + 8})),
			      {0, 1000, 0, 0xFFFFFFFF});
	}
	// The ids are the event: one that cannot be read ends it there.
	written w = run(f_sys_getresuid_and_gid_x, syscall_exit(EV_GETRESUID_X, -EFAULT, {IDS, 0xdead000, IDS + 8}));
	EXPECT_EQ(w.rc, PPM_ERR_USER_MEMORY);
	EXPECT_EQ(w.values.size(), 2u);
}

TEST_F(CredFillers, CapsetRecordsTheSetsInForceAfterTheCall)
{
	sim::set_creds(task, {.uid = 1000,
			      .euid = 1000,
			      .cap_inheritable = 0x1,
			      .cap_permitted = 0xFFFFFFFFFFFFFFFFULL,
			      .cap_effective = (1ULL << 40) | (1ULL << 41)});
	// Failed or not, the arguments are not what is recorded.
	for (s64 ret : {0L, static_cast<long>(-EPERM)}) {
		SCOPED_TRACE(ret);
		expect_values(run_ok(f_sys_capset_x, syscall_exit(EV_CAPSET_X, ret, {0xdead000, 0xdead100})),
			      {ret, 0x1, 0x1FFFFFFFFFF, 1LL << 40});
		EXPECT_EQ(sim::held_cred_refs(), 0);
	}
	// The reference is dropped when a write fails too.
	filler_args a = syscall_exit(EV_CAPSET_X, 0);
	a.arg_data_size = 16;
	EXPECT_EQ(run(f_sys_capset_x, a).rc, PPM_ERR_NO_ROOM);
	EXPECT_EQ(sim::held_cred_refs(), 0);
}

TEST_F(CredFillers, PrctlNamesAndValues)
{
	const user_addr_t NAME = 0xa00000, VALUE = 0xa01000;
	sim::map_user_bytes(task, NAME, "worker-7", 9);
	const s32 subreaper = -1;
	sim::map_user_bytes(task, VALUE, &subreaper, sizeof subreaper);
	struct {
		const char *what;
		s64 ret;
		std::initializer_list<u64> args;
		std::string name;
		s64 value;
	} cases[] = {
		{"PR_SET_NAME", 0, {15, NAME}, "worker-7\0"s, 0},
		{"PR_GET_NAME", 0, {16, NAME}, "worker-7\0"s, 0},
		{"PR_SET_NAME unreadable", -EFAULT, {15, 0xdead000}, "", 0},
		{"PR_GET_CHILD_SUBREAPER", 0, {37, VALUE}, "", -1},
		{"PR_GET_CHILD_SUBREAPER unreadable", -EFAULT, {37, 0xdead000}, "", 0},
		{"PR_SET_DUMPABLE", 0, {4, 1}, "", 1},
		// The option is an int: the upper half is not looked at.
		{"option upper half", 0, {(1ULL << 32) | 15, NAME}, "worker-7\0"s, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		written w = run_ok(f_sys_prctl_x, syscall_exit(EV_PRCTL_X, c.ret, c.args));
		EXPECT_EQ(w.snum("res"), c.ret);
		EXPECT_EQ(w.num("option"), static_cast<u32>(*c.args.begin()));
		EXPECT_EQ(w.str("arg2_str"), c.name);
		EXPECT_EQ(w.snum("arg2_int"), c.value);
	}
	// The result is an int.
	written w = run_ok(f_sys_prctl_x, syscall_exit(EV_PRCTL_X, 0x1FFFFFFFF, {4, 1}));
	EXPECT_EQ(w.snum("res"), -1);
}

TEST_F(CredFillers, ModuleCalls)
{
	const user_addr_t IMG = 0xb00000, ARGS = 0xc00000, NAME = 0xc10000;
	std::string image(3000, '\0');
	for (size_t i = 0; i < image.size(); ++i)
		image[i] = static_cast<char>(i * 7);
	sim::map_user_bytes(task, IMG, image.data(), image.size());
	sim::map_user_bytes(task, ARGS, "debug=1", 8);
	sim::map_user_bytes(task, NAME, "dummy", 6);

	written w = run_ok(f_sys_init_module_x, syscall_exit(EV_INIT_MODULE_X, 0, {IMG, image.size(), ARGS}));
	EXPECT_EQ(w.str("img"), image);
	EXPECT_EQ(w.num("length"), image.size());
	EXPECT_EQ(w.str("uargs"), "debug=1\0"s);

	// A large image is cut to the most one value may take; its length is
	// recorded whole.
	std::string large(70000, 'M');
	sim::map_user_bytes(task, IMG + 0x10000, large.data(), large.size());
	w = run_ok(f_sys_init_module_x,
		   syscall_exit(EV_INIT_MODULE_X, -ENOEXEC, {IMG + 0x10000, (1ULL << 32) | large.size(), 0}));
	EXPECT_EQ(w.str("img"), large.substr(0, PPM_MAX_ARG_SIZE));
	EXPECT_EQ(w.num("length"), (1ULL << 32) | large.size());
	EXPECT_EQ(w.str("uargs"), "");

	w = run_ok(f_sys_finit_module_x, syscall_exit(EV_FINIT_MODULE_X, -EBADF, {0xFFFFFFFF, ARGS, 0x7}));
	expect_values(w, {-EBADF, -1});
	EXPECT_EQ(w.str("uargs"), "debug=1\0"s);
	EXPECT_EQ(w.num("flags"), 0x3u);

	w = run_ok(f_sys_delete_module_x, syscall_exit(EV_DELETE_MODULE_X, 0, {NAME, 0x800 | 0x200}));
	EXPECT_EQ(w.str("name"), "dummy\0"s);
	EXPECT_EQ(w.num("flags"), 3u);
	w = run_ok(f_sys_delete_module_x, syscall_exit(EV_DELETE_MODULE_X, -ENOENT, {0, 0}));
	EXPECT_EQ(w.str("name"), "");
	EXPECT_EQ(w.num("flags"), 0u);
}

// Room for the first parameter only: every filler reports the failure of
// its second write.
TEST_F(CredFillers, AFullRecordStopsAtTheFirstFailedWrite)
{
	// Every argument points at a readable page, so that no filler stops
	// for want of user memory.
	const user_addr_t PAGE = 0xc00000;
	sim::map_user(task, PAGE, 4096);
	for (const auto &r : all_cred_rows()) {
		SCOPED_TRACE(r.type);
		filler_args a = args_for(r.type, 8);
		a.regs = &regs;
		for (u64 &arg : a.syscall_args)
			arg = PAGE;
		written w = run(r.filler, a);
		EXPECT_EQ(w.rc, PPM_ERR_NO_ROOM);
		EXPECT_EQ(w.values.size(), 1u);
	}
	EXPECT_EQ(sim::held_cred_refs(), 0);
}

}  // namespace
}  // namespace proc_test
