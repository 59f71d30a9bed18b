// The two fillers with dynamic parameters: ptrace, whose data is a peeked
// word, a signal or a plain value by request, and keyctl, whose arguments
// are integers, strings or nothing by operation.
#include "driver/src/ppm_fillers/cred.h"
#include "tests/ppm_fillers/cred_test_support.h"

namespace proc_test {
namespace {

// Maps one known word in the task's memory, so that a peek can be told from a plain value: data
// holding WORD must come back as PEEKED, not as the address.
class Ptrace : public CredFillerTest {
protected:
	static constexpr user_addr_t WORD = 0xd00000;
	static constexpr u64 PEEKED = 0x1122334455667788ULL;
	void SetUp() override
	{
		CredFillerTest::SetUp();
		sim::map_user_bytes(task, WORD, &PEEKED, sizeof PEEKED);
	}
};

// The expected side is looked up by name in the value table, so a row ties a kernel number to a
// name and not to a second copy of the wire number. The request is compared at full width: (1ULL
// << 32) | 16 gives 0, not PTRACE_ATTACH, whereas keyctl drops the upper half of its operation.
TEST_F(Ptrace, EachRequestBecomesTheValueOfItsName)
{
	const struct {
		const char *name;
		u64 kernel;
	} rows[] = {
		{"PTRACE_TRACEME", 0},         {"PTRACE_PEEKTEXT", 1},       {"PTRACE_PEEKDATA", 2},
		{"PTRACE_PEEKUSR", 3},         {"PTRACE_POKETEXT", 4},       {"PTRACE_POKEDATA", 5},
		{"PTRACE_POKEUSR", 6},         {"PTRACE_CONT", 7},           {"PTRACE_KILL", 8},
		{"PTRACE_SINGLESTEP", 9},      {"PTRACE_ATTACH", 16},        {"PTRACE_DETACH", 17},
		{"PTRACE_SYSCALL", 24},        {"PTRACE_SYSEMU", 31},        {"PTRACE_SYSEMU_SINGLESTEP", 32},
		{"PTRACE_SETOPTIONS", 0x4200}, {"PTRACE_GETEVENTMSG", 0x4201}, {"PTRACE_GETSIGINFO", 0x4202},
		{"PTRACE_SETSIGINFO", 0x4203}, {"PTRACE_GETREGSET", 0x4204}, {"PTRACE_SETREGSET", 0x4205},
		{"PTRACE_SEIZE", 0x4206},      {"PTRACE_INTERRUPT", 0x4207}, {"PTRACE_LISTEN", 0x4208},
		{"PTRACE_PEEKSIGINFO", 0x4209}, {"PTRACE_GETSIGMASK", 0x420a}, {"PTRACE_SETSIGMASK", 0x420b},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(ptrace_request_to_wire(r.kernel), wire_value("ptrace_requests", r.name));
	}
	// Requests of other platforms, and numbers that are none.
	for (u64 other : {10ULL, 12ULL, 13ULL, 25ULL, 30ULL, 33ULL, 0x420cULL, 0x4210ULL, (1ULL << 32) | 16, ~0ULL})
		EXPECT_EQ(ptrace_request_to_wire(other), 0u) << other;
}

// Requests 1 to 3 are followed through the pointer, while 7, 9, 17 and 24 narrow data to a signal.
// The rest keep the argument as a 64-bit value, even 12, whose own wire value is 0.
TEST_F(Ptrace, DataDependsOnTheRequest)
{
	struct {
		const char *what;
		s64 ret;
		u64 request, data;
		u8 data_selector;
		u64 data_value;
	} cases[] = {
		{"peektext", 0, 1, WORD, PPM_PTRACE_IDX_UINT64, PEEKED},
		{"peekdata", 0, 2, WORD, PPM_PTRACE_IDX_UINT64, PEEKED},
		{"peekusr", 0, 3, WORD, PPM_PTRACE_IDX_UINT64, PEEKED},
		{"cont with a signal", 0, 7, 9, PPM_PTRACE_IDX_SIGTYPE, 9},
		{"singlestep", 0, 9, 0, PPM_PTRACE_IDX_SIGTYPE, 0},
		{"detach", 0, 17, 19, PPM_PTRACE_IDX_SIGTYPE, 19},
		{"syscall", 0, 24, 5, PPM_PTRACE_IDX_SIGTYPE, 5},
		{"pokedata", 0, 5, 0xCAFEF00D, PPM_PTRACE_IDX_UINT64, 0xCAFEF00D},
		{"setoptions", 0, 0x4200, 0x7F, PPM_PTRACE_IDX_UINT64, 0x7F},
		{"not a request here", 0, 12, 0xABC, PPM_PTRACE_IDX_UINT64, 0xABC},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		written w = run_ok(f_sys_ptrace_x, syscall_exit(EV_PTRACE_X, c.ret, {c.request, 4000, 0x400000, c.data}));
		EXPECT_EQ(w.snum("res"), c.ret);
		dyn_value addr = dyn(w, "addr"), data = dyn(w, "data");
		EXPECT_EQ(addr.selector, PPM_PTRACE_IDX_UINT64);
		EXPECT_EQ(addr.bytes.size(), 8u);
		EXPECT_EQ(addr.num(), 0x400000u);
		EXPECT_EQ(data.selector, c.data_selector);
		// The selector fixes the width: one byte for a signal, eight for a value. A reader that
		// took the wrong one would misplace what follows.
		EXPECT_EQ(data.bytes.size(), c.data_selector == PPM_PTRACE_IDX_SIGTYPE ? 1u : 8u);
		EXPECT_EQ(data.num(), c.data_value);
		EXPECT_EQ(w.num("request"), ptrace_request_to_wire(c.request));
		EXPECT_EQ(w.str("request").size(), 2u);
		EXPECT_EQ(w.snum("pid"), 4000);
	}
}

// A peek, a continue and an attach all fall back to a 64-bit zero, so the continue loses the
// signal selector it has on success. The pid is an int, hence 0xFFFFFFFF reads as -1.
TEST_F(Ptrace, AFailedRequestRecordsNeitherAddressNorData)
{
	// A failed peek is not read from at all: its address may be anything.
	for (u64 request : {2ULL, 7ULL, 16ULL}) {
		SCOPED_TRACE(request);
		written w =
			run_ok(f_sys_ptrace_x, syscall_exit(EV_PTRACE_X, -ESRCH, {request, 0xFFFFFFFF, 0x400000, 0xdead000}));
		EXPECT_EQ(w.snum("res"), -ESRCH);
		for (const char *name : {"addr", "data"}) {
			dyn_value v = dyn(w, name);
			EXPECT_EQ(v.selector, PPM_PTRACE_IDX_UINT64) << name;
			EXPECT_EQ(v.num(), 0u) << name;
		}
		EXPECT_EQ(w.snum("pid"), -1);
	}
}

// The call succeeded, so the filler does try the word. The failure ends the event after two
// values, which is why this uses run and checks the code itself.
TEST_F(Ptrace, APeekWhoseWordCannotBeReadIsNotRecorded)
{
	written w = run(f_sys_ptrace_x, syscall_exit(EV_PTRACE_X, 0, {2, 4000, 0x400000, 0xdead000}));
	EXPECT_EQ(w.rc, PPM_ERR_USER_MEMORY);
	EXPECT_EQ(w.values.size(), 2u);  // res and addr
}

class Keyctl : public CredFillerTest {
protected:
	// Arguments 1 to 4 point at the strings "a1" to "a4".
	static constexpr user_addr_t ARG[4] = {0xe00000, 0xe01000, 0xe02000, 0xe03000};
	void SetUp() override
	{
		CredFillerTest::SetUp();
		for (int i = 0; i < 4; ++i) {
			const std::string s = "a" + std::to_string(i + 1);
			sim::map_user_bytes(task, ARG[i], s.c_str(), s.size() + 1);
		}
	}
	// Passes all four pointers whatever the operation, so an argument the operation does not use
	// must be zeroed by the filler and cannot be zero by chance.
	written keyctl(u64 operation, s64 ret = 0)
	{
		return run_ok(f_sys_keyctl_x, syscall_exit(EV_KEYCTL_X, ret, {operation, ARG[0], ARG[1], ARG[2], ARG[3]}));
	}
	// Takes one letter for each of arg2 to arg5: i is the pointer itself as an integer, s the
	// string it points at, and another letter an unused argument. For "issi", arg2 is 0xe00000,
	// arg3 is "a2", arg4 is "a3" and arg5 is 0xe03000.
	void expect_kinds(const written &w, const char *kinds)
	{
		const char *names[4] = {"arg2", "arg3", "arg4", "arg5"};
		for (int i = 0; i < 4; ++i) {
			SCOPED_TRACE(names[i]);
			dyn_value v = dyn(w, names[i]);
			switch (kinds[i]) {
			case 'i':
				EXPECT_EQ(v.selector, PPM_KEYCTL_IDX_INT);
				EXPECT_EQ(v.num(), ARG[i]);
				break;
			case 's':
				EXPECT_EQ(v.selector, PPM_KEYCTL_IDX_STR);
				// The terminating NUL is part of the value, so "a1" takes three bytes.
				EXPECT_EQ(v.bytes, "a" + std::to_string(i + 1) + '\0');
				break;
			// An unused argument is still written, as a full eight-byte zero, so the parameter
			// count does not depend on the operation.
			default:
				EXPECT_EQ(v.selector, PPM_KEYCTL_IDX_INT);
				EXPECT_EQ(v.bytes.size(), 8u);
				EXPECT_EQ(v.num(), 0u);
			}
		}
	}
};

TEST_F(Keyctl, EachOperationCarriesItsArguments)
{
	const struct {
		std::vector<u64> ops;
		const char *kinds;
	} groups[] = {
		{{0, 5, 8, 9, 15, 22, 31}, "iizz"},
		{{1}, "szzz"},
		{{2, 4, 6, 11, 13, 17, 32}, "iiiz"},
		{{3, 7, 14, 16, 21}, "izzz"},
		{{10}, "issi"},
		{{12, 19, 20, 23, 30}, "iiii"},
		{{24}, "iisz"},
		{{25, 26, 27, 28}, "isii"},
		{{29}, "issz"},
		{{18, 33, 40, 0x7FFFFFFF, 0xFFFFFFFF}, "zzzz"},
	};
	// Counts the operations from 0 to 32 that were run. Operation 18 is among them although it
	// carries nothing; 33 and above are extra and do not count.
	size_t covered = 0;
	for (const auto &g : groups)
		for (u64 op : g.ops) {
			SCOPED_TRACE(op);
			written w = keyctl(op);
			EXPECT_EQ(w.num("operation"), op);
			expect_kinds(w, g.kinds);
			covered += op <= 32;
		}
	EXPECT_EQ(covered, 33u);
}

TEST_F(Keyctl, OperationAndResultAreInts)
{
	// The upper halves are not looked at: this is KEYCTL_SEARCH.
	written w = keyctl((1ULL << 32) | 10, 0x100000000LL | 12);
	EXPECT_EQ(w.snum("res"), 12);
	EXPECT_EQ(w.num("operation"), 10u);
	expect_kinds(w, "issi");
	EXPECT_EQ(keyctl(0, -ENOKEY).snum("res"), -ENOKEY);
}

// Unlike a failed ptrace peek, an unreadable string does not end the event: the selector byte
// stands alone and arg5 is still written after it. The bad address and the null pointer give the
// same result.
TEST_F(Keyctl, AnUnreadableStringIsWrittenEmptyAfterItsSelector)
{
	written w = run_ok(f_sys_keyctl_x, syscall_exit(EV_KEYCTL_X, -EFAULT, {10, 5, 0xdead000, 0, 0}));
	EXPECT_EQ(dyn(w, "arg2").num(), 5u);
	EXPECT_EQ(w.str("arg3"), std::string(1, static_cast<char>(PPM_KEYCTL_IDX_STR)));
	EXPECT_EQ(w.str("arg4"), std::string(1, static_cast<char>(PPM_KEYCTL_IDX_STR)));
	EXPECT_EQ(dyn(w, "arg5").num(), 0u);
}

}  // namespace
}  // namespace proc_test
