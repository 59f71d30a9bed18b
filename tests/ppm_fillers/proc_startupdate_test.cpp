// f_proc_startupdate at the exit of clone, fork, vfork, clone3, execve and
// execveat: the snapshot of the caller, the clone flags and the namespace
// bit, the zero-result rule, the two drops and a full ring.
#include "driver/kernel/sim/sim_sched.h"
#include "tests/ppm_fillers/proc_test_support.h"

#include <sched.h>

namespace proc_test {
namespace {

// Fires f_proc_startupdate as if a process-creating or exec call had just returned, and checks the
// parameters it writes about the calling task. syscall_exit sets the event type, the result and
// the call's arguments, and the result decides the path: a failure, a success and zero are each
// treated differently. State is put on the simulated task before the call, and tables that need a
// clean task run SetUp again for each row. The later tests cover events that are skipped, dropped
// or cut short by a full buffer.
class StartUpdate : public ProcFillerTest {};

TEST_F(StartUpdate, FailedCloneStillWritesTheSnapshotAndTheCloneTail)
{
	// Real and effective ids differ, so the test can tell that uid and gid report the effective
	// ones, 1001 and 1002.
	sim::set_creds(task, {.uid = 1, .euid = 1001, .gid = 2, .egid = 1002});
	sim::set_rlimit(task, RLIMIT_NOFILE, 4096);
	sim::set_page_faults(task, 7, 70);
	// Counts are in pages and reported in KB, 4 per page. Resident size adds file, anonymous and
	// shared pages: (200 + 1000 + 5) * 4 = 4820.
	sim::set_mm_pages(task, {.total_vm = 1000, .file = 200, .anon = 1000, .shmem = 5, .swap = 50});
	// SIGCHLD sits in the same argument as the clone flags and must not appear in the reported
	// ones.
	written w = run_ok(f_proc_startupdate, syscall_exit(PROC_EV_CLONE_X, -EAGAIN, {CLONE_VM | CLONE_FS | SIGCHLD}));
	EXPECT_EQ(w.snum("res"), -EAGAIN);
	EXPECT_EQ(w.snum("tid"), PID);
	EXPECT_EQ(w.snum("pid"), PID);
	EXPECT_EQ(w.snum("ptid"), 1000);
	EXPECT_EQ(w.str("cwd"), "");
	EXPECT_EQ(w.snum("fdlimit"), 4096);
	EXPECT_EQ(w.num("pgft_maj"), 7u);
	EXPECT_EQ(w.num("pgft_min"), 70u);
	EXPECT_EQ(w.num("vm_size"), 4000u);
	EXPECT_EQ(w.num("vm_rss"), 4820u);
	EXPECT_EQ(w.num("vm_swap"), 200u);
	EXPECT_EQ(w.str("comm"), "worker\0"s);
	EXPECT_EQ(w.num("flags"), PPM_CL_CLONE_VM | PPM_CL_CLONE_FS);
	EXPECT_EQ(w.num("uid"), 1001u);
	EXPECT_EQ(w.num("gid"), 1002u);
	EXPECT_EQ(w.snum("vtid"), PID);
	EXPECT_EQ(w.snum("vpid"), PID);
	EXPECT_EQ(w.num("pidns_init_start_ts"), 0u);
	EXPECT_EQ(sim::held_cred_refs(), 0);
}

TEST_F(StartUpdate, SnapshotEdgeValues)
{
	// No parent, negative page counters, an unlimited descriptor limit.
	task_struct *orphan = sim::create_task(77, 77);
	// The filler describes the current task, so the orphan has to become current before the event
	// is fired.
	sim::set_current(orphan);
	sim::set_args(orphan, {"orphan"});
	sim::set_rlimit(orphan, RLIMIT_NOFILE, RLIM_INFINITY);
	// Each negative counter counts as 0 before the sum. Resident size is therefore 4 pages, 16 KB;
	// adding the raw values would give 0.
	sim::set_mm_pages(orphan, {.total_vm = 10, .file = -3, .anon = 4, .shmem = -1, .swap = -9});
	written w = run_ok(f_proc_startupdate, syscall_exit(PROC_EV_FORK_X, 78));
	EXPECT_EQ(w.snum("ptid"), 0);
	// An unlimited limit is reported as -1, not as a huge positive number.
	EXPECT_EQ(w.snum("fdlimit"), -1);
	EXPECT_EQ(w.num("vm_rss"), 16u);
	EXPECT_EQ(w.num("vm_swap"), 0u);
	EXPECT_EQ(w.str("exe"), "orphan\0"s);
}

// Every row of the conversion, named as the consumers' value table names it.
TEST_F(StartUpdate, CloneFlagConversionMatchesTheValueTable)
{
	const struct {
		const char *name;
		u64 kernel;
	} rows[] = {
		{"CLONE_FILES", CLONE_FILES}, {"CLONE_FS", CLONE_FS}, {"CLONE_IO", CLONE_IO},
		{"CLONE_NEWIPC", CLONE_NEWIPC}, {"CLONE_NEWNET", CLONE_NEWNET}, {"CLONE_NEWNS", CLONE_NEWNS},
		{"CLONE_NEWPID", CLONE_NEWPID}, {"CLONE_NEWUTS", CLONE_NEWUTS}, {"CLONE_PARENT", CLONE_PARENT},
		{"CLONE_PARENT_SETTID", CLONE_PARENT_SETTID}, {"CLONE_PTRACE", CLONE_PTRACE},
		{"CLONE_SIGHAND", CLONE_SIGHAND}, {"CLONE_SYSVSEM", CLONE_SYSVSEM}, {"CLONE_THREAD", CLONE_THREAD},
		{"CLONE_UNTRACED", CLONE_UNTRACED}, {"CLONE_VM", CLONE_VM}, {"CLONE_NEWUSER", CLONE_NEWUSER},
		{"CLONE_CHILD_CLEARTID", CLONE_CHILD_CLEARTID}, {"CLONE_CHILD_SETTID", CLONE_CHILD_SETTID},
		{"CLONE_SETTLS", CLONE_SETTLS}, {"CLONE_VFORK", CLONE_VFORK}, {"CLONE_NEWCGROUP", CLONE_NEWCGROUP},
	};
	// The expected values come from the table that gives consumers the flag names, so a change to
	// the conversion or the table alone fails here.
	const value_name_entry *table = nullptr;
	for (size_t i = 0; i < g_value_tables_count; ++i)
		if (strcmp(g_value_tables[i].name, "clone_flags") == 0)
			table = g_value_tables[i].rows;
	ASSERT_NE(table, nullptr);
	u32 all = 0;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// Stays all ones if the table lacks the name. No conversion gives that value, so a missing
		// row fails the comparison.
		u64 wire = ~0ULL;
		for (const value_name_entry *e = table; e->name; ++e)
			if (strcmp(e->name, r.name) == 0)
				wire = e->value;
		EXPECT_EQ(clone_flags_to_wire(r.kernel), wire);
		all |= static_cast<u32>(r.kernel);
	}
	// The exit signal, CLONE_PIDFD, CLONE_DETACHED and bits above 31 have no
	// wire bit.
	EXPECT_EQ(clone_flags_to_wire(SIGCHLD | 0x1000 | 0x400000 | (1ULL << 32) | (1ULL << 33)), 0u);
	// This value has 22 bits set, as many as there are rows, so no two flags share a wire bit. The
	// next check shows that setting the other input bits adds nothing.
	EXPECT_EQ(clone_flags_to_wire(all), 0x1B90FFFFu);
	EXPECT_EQ(clone_flags_to_wire(~0ULL), 0x1B90FFFFu);
}

// Where each call's flags come from, in the initial namespace and in a
// child one.
TEST_F(StartUpdate, CloneFlagsBySourceWithTheNamespaceBit)
{
	const user_addr_t CL = 0x800000;
	// Bit 32 has no wire bit. It is here to show that a clone3 flag beyond 32 bits is dropped
	// without disturbing the rest, which gives 0xA800.
	const u64 thread_flags = CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | (1ULL << 32);
	struct {
		const char *name;
		u32 type;
		// For clone this is the flags, for clone3 the address of the record. fork and vfork take
		// no flags, so whatever stands here must be ignored.
		u64 arg0;
		u64 record_flags;  // clone3: the record's flags
		// 88 is the whole record. With 64 the flags in the first 8 bytes are readable, yet the
		// result is 0, because a record that cannot be read in full is not used.
		int record_bytes;  // clone3: readable bytes of the record
		u32 wire;
	} cases[] = {
		{"clone", PROC_EV_CLONE_X, CLONE_VM | CLONE_VFORK | SIGCHLD, 0, 0, PPM_CL_CLONE_VM | PPM_CL_CLONE_VFORK},
		{"clone3", PROC_EV_CLONE3_X, CL, thread_flags, 88, 0xA800},
		{"clone3_unreadable", PROC_EV_CLONE3_X, CL + 0x100000, thread_flags, 0, 0},
		{"clone3_short_record", PROC_EV_CLONE3_X, 0, thread_flags, 64, 0},
		{"fork", PROC_EV_FORK_X, CLONE_FILES, 0, 0, 0},
		{"vfork_never_reports_vfork", PROC_EV_VFORK_X, CLONE_VM | CLONE_VFORK, 0, 0, 0},
	};
	for (bool in_ns : {false, true}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(c.name) + (in_ns ? " in a pid namespace" : ""));
			// Also takes away the record mapped for the row before, which a later clone3 row must
			// not find.
			SetUp();
			if (in_ns)
				sim::set_pid_ns(task, sim::new_pid_ns(nullptr), 2, 2);
			u64 arg0 = c.arg0;
			if (c.record_bytes > 0) {
				// The record ends where the readable memory ends.
				u8 rec[88] = {};
				memcpy(rec, &c.record_flags, 8);
				// Places the record against the end of the page. With 64 bytes it starts 64 bytes
				// before the end, so a read of 88 runs into unmapped memory.
				arg0 = CL + PAGE_SIZE - c.record_bytes;
				sim::map_user_bytes(task, arg0, rec, c.record_bytes);
			}
			written w = run_ok(f_proc_startupdate, syscall_exit(c.type, 5001, {arg0}));
			// The namespace bit does not depend on the clone flags: it is set even when they are 0
			// or could not be read.
			EXPECT_EQ(w.num("flags"), c.wire | (in_ns ? u32{PPM_CL_CHILD_IN_PIDNS} : 0u));
		}
	}
}

TEST_F(StartUpdate, ChildInPidNamespaceRule)
{
	struct {
		const char *name;
		bool active_child;
		bool unshared;
		bool no_nsproxy;
		// The bit is set if the task is itself in a child pid namespace or if its future children
		// will be. After unshare only the second holds: the task stays in the initial namespace
		// while its next child goes into the new one.
		bool set;
	} cases[] = {
		{"initial_namespace", false, false, false, false},
		{"after_unshare_newpid", false, true, false, true},
		{"inside_a_container", true, false, false, true},
		{"inside_a_container_after_unshare", true, true, false, true},
		{"initial_without_nsproxy", false, false, true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		pid_namespace *ns = sim::new_pid_ns(nullptr);
		if (c.active_child)
			sim::set_pid_ns(task, ns, 5, 5);
		// Inside a container the new namespace is nested in the task's own, otherwise it hangs off
		// the initial one.
		if (c.unshared)
			sim::set_pid_ns_for_children(task, sim::new_pid_ns(c.active_child ? ns : nullptr));
		// Without this structure there is no record of where children go, and the filler must cope
		// with the missing pointer and leave the bit clear.
		if (c.no_nsproxy)
			sim::drop_nsproxy(task);
		written w = run_ok(f_proc_startupdate, syscall_exit(PROC_EV_CLONE_X, 5001, {SIGCHLD}));
		EXPECT_EQ(w.num("flags"), c.set ? u32{PPM_CL_CHILD_IN_PIDNS} : 0u);
	}
}

TEST_F(StartUpdate, IdsAreTheInitialNamespacesAndTheTasksOwn)
{
	// Global ids from 100000 up belong to this namespace, so euid 100005 is 5 on the inside. The
	// event must give the global number.
	user_namespace *userns = sim::new_user_ns(nullptr, 0, 100000, 65536);
	sim::set_creds(task, {.uid = 100000, .euid = 100005, .gid = 100000, .egid = 100007, .user_ns = userns});
	sim::set_pid_ns(task, sim::new_pid_ns(nullptr), 9, 8);
	written w = run_ok(f_proc_startupdate, syscall_exit(PROC_EV_CLONE_X, 5001, {SIGCHLD}));
	EXPECT_EQ(w.num("uid"), 100005u);
	EXPECT_EQ(w.num("gid"), 100007u);
	EXPECT_EQ(w.snum("tid"), PID);
	// The virtual ids are the task's own view, thread 9 of process 8, while tid keeps the global
	// id.
	EXPECT_EQ(w.snum("vtid"), 9);
	EXPECT_EQ(w.snum("vpid"), 8);
}

TEST_F(StartUpdate, ZeroResult)
{
	// exec: not recorded here at all.
	for (u32 type : {PROC_EV_EXECVE_X, PROC_EV_EXECVEAT_X}) {
		filler_args a = syscall_exit(type, 0);
		// The filler is called directly to see its raw return code. A successful exec is described
		// by f_sched_prog_exec, so writing it here too would give two events for one exec.
		EXPECT_EQ(f_proc_startupdate(&a), PPM_SKIP_RECORD);
		EXPECT_EQ(a.curarg, 0u);
	}
	// clone in the child: the program from memory and the namespace
	// reaper's start time.
	pid_namespace *ns = sim::new_pid_ns(nullptr);
	task_struct *reaper = sim::create_task(900, 900);
	sim::set_start_time(reaper, 123456789);
	sim::set_pid_ns(task, ns, 3, 3);
	// Runs without a reaper first. The start time is then 0 and the event is still complete.
	for (bool with_reaper : {false, true}) {
		sim::set_child_reaper(ns, with_reaper ? reaper : nullptr);
		written w = run_ok(f_proc_startupdate, syscall_exit(PROC_EV_CLONE_X, 0, {SIGCHLD}));
		EXPECT_EQ(w.snum("res"), 0);
		EXPECT_EQ(w.str("exe"), "/bin/worker\0"s);
		EXPECT_EQ(w.num("pidns_init_start_ts"), with_reaper ? 123456789u : 0u);
	}
}

TEST_F(StartUpdate, DropsWithoutMemoryDescriptorOrArgumentArea)
{
	struct {
		const char *name;
		bool no_mm;
		s64 ret;
		int rc;
		const char *line;
	} cases[] = {
		{"no_mm", true, 5001, PPM_ERR_SCHEMA, "dravik: f_proc_startupdate drop, mm=NULL"},
		{"no_arg_end", false, 5001, PPM_ERR_SCHEMA, "dravik: f_proc_startupdate drop, mm->arg_end=NULL"},
		// A failed call never reads the descriptor's areas.
		{"failed_clone_without_mm", true, -ENOMEM, PPM_OK, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		if (c.no_mm)
			task->has_mm = false;
		else
			sim::set_arg_area(task, 0, 0);
		written w = run(f_proc_startupdate, syscall_exit(PROC_EV_CLONE_X, c.ret));
		EXPECT_EQ(w.rc, c.rc);
		if (c.line) {
			// The result is written before the memory descriptor is looked at, so it is the one
			// value present when the event is dropped.
			EXPECT_EQ(w.values.size(), 1u);  // only res
			EXPECT_TRUE(log_has(c.line));
			EXPECT_EQ(sim::log_lines().back().level, LOGLEVEL_INFO);
		} else {
			// With no descriptor the memory sizes are 0, and a failed call is still recorded.
			EXPECT_EQ(w.num("vm_size"), 0u);
		}
	}
}

TEST_F(StartUpdate, FailedExecveDescribesTheCallersExecutable)
{
	sim::set_exe_file(task, sim::new_exe_file({.path = "/bin/worker", .inode = {.ino = 31337}}));
	sim::map_user_bytes(task, PATH_ADDR, "/bin/missing", 13);
	// On failure exe comes from the arguments passed to the call, here "missing", while the inode
	// and the trusted path describe the program that is still running.
	user_addr_t argv = sim::map_string_array(task, ARGV_ARRAY, ARGV_STRINGS, {"missing", "--x"});
	sim::set_loginuid(task, 1000);
	sim::set_pgid(task, 4000, 4000);
	written ve = run_ok(f_proc_startupdate, syscall_exit(PROC_EV_EXECVE_X, -ENOENT, {PATH_ADDR, argv, 0}));
	EXPECT_EQ(ve.snum("res"), -ENOENT);
	EXPECT_EQ(ve.str("exe"), "missing\0"s);
	EXPECT_EQ(ve.num("exe_ino"), 31337u);
	EXPECT_EQ(ve.str("trusted_exepath"), "/bin/worker\0"s);
	EXPECT_EQ(ve.str("filename"), "/bin/missing\0"s);
	EXPECT_EQ(ve.num("loginuid"), 1000u);
	EXPECT_EQ(ve.snum("pgid"), 4000);

	// execveat has no filename parameter; the rest is the same.
	written vat = run_ok(f_proc_startupdate, syscall_exit(PROC_EV_EXECVEAT_X, -ENOENT, {3, PATH_ADDR, argv, 0}));
	EXPECT_EQ(vat.values.size(), ve.values.size() - 1);
	// filename is the last execve parameter, so leaving it out shifts nothing and both events can
	// be compared by index.
	for (size_t i = 0; i < vat.values.size(); ++i)
		EXPECT_EQ(vat.values[i], ve.values[i]) << g_event_info[PROC_EV_EXECVE_X].params[i].name;
	EXPECT_EQ(sim::held_file_refs(), 0);
	EXPECT_EQ(sim::held_cred_refs(), 0);
}

TEST_F(StartUpdate, UnsetLoginUidIsAllOnes)
{
	written w = run_ok(f_proc_startupdate, syscall_exit(PROC_EV_EXECVE_X, -EPERM));
	// 4294967295 is -1 as an unsigned 32-bit number, the kernel's mark for a login id that was
	// never set.
	EXPECT_EQ(w.num("loginuid"), 4294967295u);
	// An unreadable file name is written empty, the event goes on.
	EXPECT_EQ(w.str("filename"), "");
}

TEST_F(StartUpdate, FullRingStopsAtTheFirstParameterThatDoesNotFit)
{
	for (u32 type : {PROC_EV_CLONE_X, PROC_EV_EXECVE_X}) {
		SCOPED_TRACE(type);
		filler_args a = syscall_exit(type, -EAGAIN);
		a.arg_data_size = 8 + 4;  // res, exe and the empty args fit; tid does not
		// Two bytes per parameter are added on top of the data, so it is the data area that runs
		// out.
		a.buffer_size = 2 * a.nargs + a.arg_data_size;
		written w = run(f_proc_startupdate, a);
		EXPECT_EQ(w.rc, PPM_ERR_NO_ROOM);
		// The values written before the shortage are kept, but the list must be shorter than the
		// event's full parameter count.
		EXPECT_LT(w.values.size(), g_event_info[type].nparams);
	}
}

}  // namespace
}  // namespace proc_test
