// The program name and arguments (`exe`, `args`) and the environment of the
// process events, from each of their sources: the memory descriptor's areas
// (a clone's parent side, the exec and fork tracepoints), the caller's argv
// and envp arrays (a failed exec), and nothing (a failed clone); with the
// one-page limit and unreadable memory.
#include "tests/ppm_fillers/proc_test_support.h"

namespace proc_test {
namespace {

// What the memory descriptor's argument area holds in each case.
struct area_case {
	const char *name;
	std::string bytes;  // mapped at the area's start
	bool mapped;
	u64 area_len;  // the area's length (may exceed the mapped bytes)
	std::string exe;
	std::string args;
};

const std::string k3000 = std::string(3000, 'a');
const std::string k2000 = std::string(2000, 'b');

std::vector<area_case> area_cases()
{
	std::string one_page(4096, 'z');
	std::string normal = "/bin/worker\0-v\0input\0"s;
	std::string long_two = k3000 + '\0' + k2000 + '\0';
	return {
		{"strings", normal, true, normal.size(), "/bin/worker", "-v\0input\0"s},
		// One argument filling the page: the page's last byte becomes its
		// end, so the name loses a byte and nothing follows.
		{"one_page_argument", one_page + '\0', true, 4097, std::string(4095, 'z'), ""},
		{"cut_at_a_page", long_two, true, long_two.size(), k3000, std::string(1094, 'b') + '\0'},
		{"no_nul_in_area", "abc", true, 3, "ab", ""},
		{"empty_area", "", true, 0, "", ""},
		{"unreadable_area", "", false, 64, "", ""},
	};
}

class ArgsFromMemory : public ProcFillerTest {
protected:
	static constexpr user_addr_t AREA = 0x7f0000200000;

	void use_area(task_struct *t, const area_case &c)
	{
		if (c.mapped && !c.bytes.empty())
			sim::map_user_bytes(task, AREA, c.bytes.data(), c.bytes.size());
		sim::set_arg_area(t, AREA, AREA + c.area_len);
	}

	// The events that take their strings from a memory descriptor.
	std::vector<written> all_sources(const area_case &c)
	{
		std::vector<written> out;
		use_area(task, c);
		out.push_back(run_ok(f_proc_startupdate, syscall_exit(PROC_EV_CLONE_X, 5001)));
		out.push_back(run_ok(f_proc_startupdate, syscall_exit(PROC_EV_CLONE3_X, 5001)));

		filler_args exec = args_for(PROC_EV_EXECVE_X);
		exec.exec_bprm = sim::new_binprm("/bin/worker");
		out.push_back(run_ok(f_sched_prog_exec, exec));

		// The child's descriptor names the area; the bytes are the
		// parent's, as fork has just copied them.
		task_struct *child = sim::create_task(5001, 5001);
		sim::set_parent(child, task);
		use_area(child, c);
		filler_args fork = args_for(PROC_EV_CLONE_X);
		fork.fork_child = child;
		out.push_back(run_ok(f_sched_prog_fork, fork));
		return out;
	}
};

TEST_F(ArgsFromMemory, SplitsTheAreaIntoProgramAndArguments)
{
	for (const area_case &c : area_cases()) {
		SCOPED_TRACE(c.name);
		SetUp();
		for (const written &w : all_sources(c)) {
			SCOPED_TRACE(w.type);
			EXPECT_EQ(w.str("exe"), c.exe + '\0');
			EXPECT_EQ(w.str("args"), c.args);
		}
	}
}

TEST_F(ArgsFromMemory, EnvironmentAreaFollowsTheSameRules)
{
	for (const area_case &c : area_cases()) {
		SCOPED_TRACE(c.name);
		SetUp();
		if (c.mapped && !c.bytes.empty())
			sim::map_user_bytes(task, AREA, c.bytes.data(), c.bytes.size());
		sim::set_env_area(task, AREA, AREA + c.area_len);
		// The whole area, last byte NUL; an empty or unreadable one is empty.
		std::string want;
		if (!c.exe.empty() || !c.args.empty())
			want = c.bytes.substr(0, std::min<u64>(c.area_len, 4096)), want.back() = '\0';
		filler_args exec = args_for(PROC_EV_EXECVE_X);
		exec.exec_bprm = sim::new_binprm("/bin/worker");
		EXPECT_EQ(run_ok(f_sched_prog_exec, exec).str("env"), want);
		EXPECT_EQ(run_ok(f_proc_startupdate, syscall_exit(PROC_EV_EXECVE_X, 7)).str("env"), want);
	}
}

// What the caller of a failed exec passed as argv.
struct argv_case {
	const char *name;
	std::vector<std::string> strings;
	bool null_array;
	std::string exe;
	std::string args;
};

std::vector<argv_case> argv_cases()
{
	std::vector<std::string> five(5, std::string(999, 'q'));  // 5000 bytes with the NULs
	std::string rest;
	for (int i = 0; i < 3; ++i)
		rest += std::string(999, 'q') + '\0';
	rest += std::string(95, 'q') + '\0';
	return {
		{"strings", {"/bin/tool", "a", "", "b"}, false, "/bin/tool", "a\0\0b\0"s},
		{"five_thousand_bytes", five, false, std::string(999, 'q'), rest},
		{"unreadable_element_skipped", {"/bin/tool", sim::unreadable_string, "x"}, false, "/bin/tool", "x\0"s},
		{"only_unreadable", {sim::unreadable_string}, false, "", ""},
		{"empty_array", {}, false, "", ""},
		{"null_array", {}, true, "", ""},
	};
}

class ArgsFromCaller : public ProcFillerTest {
protected:
	user_addr_t map_argv(const argv_case &c)
	{
		return c.null_array ? 0 : sim::map_string_array(task, ARGV_ARRAY, ARGV_STRINGS, c.strings);
	}
};

TEST_F(ArgsFromCaller, FailedExecGathersTheCallersArgv)
{
	for (const argv_case &c : argv_cases()) {
		SCOPED_TRACE(c.name);
		SetUp();
		user_addr_t argv = map_argv(c);
		sim::map_user_bytes(task, PATH_ADDR, "/bin/tool", 10);
		written ve = run_ok(f_proc_startupdate, syscall_exit(PROC_EV_EXECVE_X, -ENOENT, {PATH_ADDR, argv, 0}));
		written vat = run_ok(f_proc_startupdate, syscall_exit(PROC_EV_EXECVEAT_X, -ENOENT, {3, PATH_ADDR, argv, 0}));
		for (const written &w : {ve, vat}) {
			SCOPED_TRACE(w.type);
			EXPECT_EQ(w.str("exe"), c.exe + '\0');
			EXPECT_EQ(w.str("args"), c.args);
			EXPECT_LE(w.str("exe").size() + w.str("args").size(), 4096u);
		}
	}
}

TEST_F(ArgsFromCaller, FailedExecGathersTheCallersEnvironment)
{
	user_addr_t envp = sim::map_string_array(task, ENVP_ARRAY, ENVP_STRINGS, {"A=1", sim::unreadable_string, "B=2"});
	written ve = run_ok(f_proc_startupdate, syscall_exit(PROC_EV_EXECVE_X, -EACCES, {0, 0, envp}));
	EXPECT_EQ(ve.str("env"), "A=1\0B=2\0"s);
	written vat = run_ok(f_proc_startupdate, syscall_exit(PROC_EV_EXECVEAT_X, -EACCES, {0, 0, 0, envp}));
	EXPECT_EQ(vat.str("env"), "A=1\0B=2\0"s);
	// Not the program's own environment, which stays in its memory.
	EXPECT_EQ(run_ok(f_proc_startupdate, syscall_exit(PROC_EV_EXECVE_X, -EACCES, {0, 0, 0})).str("env"), "");
}

TEST_F(ArgsFromCaller, FailedCloneHasNoProgramStrings)
{
	for (u32 type : {PROC_EV_CLONE_X, PROC_EV_FORK_X, PROC_EV_VFORK_X, PROC_EV_CLONE3_X}) {
		SCOPED_TRACE(type);
		written w = run_ok(f_proc_startupdate, syscall_exit(type, -EAGAIN));
		EXPECT_EQ(w.str("exe"), "\0"s);
		EXPECT_EQ(w.str("args"), "");
	}
}

// The accumulation itself, where its limits lie.
class Accumulate : public ProcFillerTest {};

TEST_F(Accumulate, StopsAtThePageAndKeepsTheLastByteNul)
{
	std::string s4095(4094, 'm');  // 4095 with its NUL
	struct {
		const char *name;
		std::vector<std::string> strings;
		u32 len;
	} cases[] = {
		{"fills_to_4095", {s4095}, 4095},
		{"then_empty_string_reaches_4096", {s4095, ""}, 4096},
		{"then_one_more_character", {s4095, "x"}, 4096},
		{"single_string_longer_than_a_page", {std::string(5000, 'n')}, 4096},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		user_addr_t argv = sim::map_string_array(task, ARGV_ARRAY, ARGV_STRINGS, c.strings);
		EXPECT_EQ(accumulate_argv_or_env(argv, scratch.data()), c.len);
		EXPECT_EQ(scratch[c.len - 1], '\0');
	}
}

TEST_F(Accumulate, PointerArrayEndingInUnmappedMemoryEndsTheList)
{
	// Two pointers at the very end of a page, with no terminating null
	// and nothing mapped after them.
	const user_addr_t array = 0x900000 + PAGE_SIZE - 16;
	sim::map_user_bytes(task, 0x910000, "one\0two", 8);
	u64 ptrs[2] = {0x910000, 0x910004};
	sim::map_user_bytes(task, array, ptrs, sizeof ptrs);
	EXPECT_EQ(accumulate_argv_or_env(array, scratch.data()), 8u);
	EXPECT_EQ(std::string(scratch.data(), 8), "one\0two\0"s);
	EXPECT_EQ(accumulate_argv_or_env(0x123000, scratch.data()), 0u);
	EXPECT_EQ(scratch[0], '\0');
}

TEST_F(Accumulate, FollowsABoundedNumberOfPointers)
{
	// A failed exec may pass a huge array of pointers that cannot be read;
	// the walk gives up after a bounded number of them.
	const user_addr_t array = 0xA00000;
	const u64 strings = 0xB00000;
	sim::map_user_bytes(task, strings, "late", 5);
	for (u32 readable_at : {ACCUMULATE_MAX_POINTERS - 1, ACCUMULATE_MAX_POINTERS}) {
		SCOPED_TRACE(readable_at);
		std::vector<u64> ptrs(ACCUMULATE_MAX_POINTERS + 2, 0x10);  // unmapped
		ptrs[readable_at] = strings;
		ptrs.back() = 0;
		sim::map_user_bytes(task, array, ptrs.data(), ptrs.size() * sizeof(u64));
		u32 expect = readable_at < ACCUMULATE_MAX_POINTERS ? 5 : 0;
		EXPECT_EQ(accumulate_argv_or_env(array, scratch.data()), expect);
	}
}

}  // namespace
}  // namespace proc_test
