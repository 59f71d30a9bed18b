// The exec and fork tracepoint fillers: what a successful exec reports of
// the new program, and what a new task's event says of the child, with the
// flags inferred from it and the facts that stay the parent's.
#include "driver/kernel/sim/sim_sched.h"
#include "tests/ppm_fillers/proc_test_support.h"

namespace proc_test {
namespace {

class ExecTracepoint : public ProcFillerTest {
protected:
	filler_args exec_args(const char *filename)
	{
		filler_args a = args_for(PROC_EV_EXECVE_X);
		a.exec_bprm = filename ? sim::new_binprm(filename) : nullptr;
		return a;
	}
};

TEST_F(ExecTracepoint, DescribesTheNewProgram)
{
	// An execveat(fd, "", ..., AT_EMPTY_PATH) is reported by the name the
	// kernel recorded for it.
	sim::set_exe_file(task, sim::new_exe_file({.path = "/usr/bin/worker", .inode = {.ino = 55}}));
	sim::set_pgid(task, 4000, 4000);
	written w = run_ok(f_sched_prog_exec, exec_args("/dev/fd/3"));
	EXPECT_EQ(w.snum("res"), 0);
	EXPECT_EQ(w.str("exe"), "/bin/worker\0"s);
	EXPECT_EQ(w.str("args"), "-v\0input\0"s);
	EXPECT_EQ(w.str("env"), "HOME=/root\0TERM=xterm\0"s);
	EXPECT_EQ(w.snum("tid"), PID);
	EXPECT_EQ(w.snum("ptid"), 1000);
	EXPECT_EQ(w.str("comm"), "worker\0"s);
	EXPECT_EQ(w.num("exe_ino"), 55u);
	EXPECT_EQ(w.str("trusted_exepath"), "/usr/bin/worker\0"s);
	EXPECT_EQ(w.snum("pgid"), 4000);
	EXPECT_EQ(w.snum("vpgid"), 4000);
	EXPECT_EQ(w.str("filename"), "/dev/fd/3\0"s);
	// Without an exec request record the name is empty.
	EXPECT_EQ(run_ok(f_sched_prog_exec, exec_args(nullptr)).str("filename"), "");
}

TEST_F(ExecTracepoint, VirtualProcessGroupInAContainer)
{
	sim::set_pid_ns(task, sim::new_pid_ns(nullptr), 1, 1);
	sim::set_pgid(task, 4100, 1);
	written w = run_ok(f_sched_prog_exec, exec_args("/init"));
	EXPECT_EQ(w.snum("vpgid"), 1);
	EXPECT_EQ(w.snum("pgid"), 4100);
	EXPECT_EQ(w.snum("tid"), PID);
}

TEST_F(ExecTracepoint, DropsWithoutMemoryDescriptorOrArgumentArea)
{
	struct {
		bool no_mm;
		const char *line;
	} cases[] = {
		{true, "dravik: 'f_sched_prog_exec' drop, mm=NULL"},
		{false, "dravik: 'f_sched_prog_exec' drop, mm->arg_end=NULL"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		SetUp();
		if (c.no_mm)
			task->has_mm = false;
		else
			sim::set_arg_area(task, 0x1000, 0);
		written w = run(f_sched_prog_exec, exec_args("/bin/x"));
		EXPECT_EQ(w.rc, PPM_ERR_SCHEMA);
		EXPECT_EQ(w.values.size(), 1u);
		EXPECT_TRUE(log_has(c.line));
	}
}

class ForkTracepoint : public ProcFillerTest {
protected:
	task_struct *child = nullptr;

	// A child made as sim::fork makes one: a copy of the parent's memory
	// for a process, the same memory for a thread.
	task_struct *make_child(s32 tid, s32 tgid)
	{
		child = sim::create_task(tid, tgid);
		sim::set_parent(child, tgid == task_tgid_nr(task) ? parent : task);
		if (tgid == task_tgid_nr(task)) {
			child->mm = task->mm;
			sim::add_thread(task, child);
		} else {
			child->mm->desc = task->mm->desc;
		}
		return child;
	}

	written fork_event()
	{
		filler_args a = args_for(PROC_EV_CLONE_X);
		a.fork_child = child;
		return run_ok(f_sched_prog_fork, a);
	}
};

TEST_F(ForkTracepoint, InferredFlags)
{
	struct {
		const char *name;
		bool thread;
		bool share_files;
		bool child_in_ns;
		u32 flags;
	} cases[] = {
		{"pthread", true, true, false, 0xA801},
		{"thread_with_own_files", true, false, false, 0xA800},
		{"plain_fork", false, false, false, 0},
		{"fork_with_clone_files", false, true, false, PPM_CL_CLONE_FILES},
		{"fork_into_a_container", false, false, true, PPM_CL_CHILD_IN_PIDNS},
		{"pthread_in_a_container", true, true, true, 0xA801 | PPM_CL_CHILD_IN_PIDNS},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		sim::install_fd(task, 0, sim::new_file());
		make_child(5001, c.thread ? PID : 5001);
		if (c.share_files)
			sim::share_files(task, child);
		else
			sim::install_fd(child, 0, sim::new_file());
		if (c.child_in_ns)
			sim::set_pid_ns(child, sim::new_pid_ns(nullptr), 2, c.thread ? 1 : 2);
		EXPECT_EQ(fork_event().num("flags"), c.flags);
	}
}

TEST_F(ForkTracepoint, NeitherTaskWithADescriptorTableIsNotSharing)
{
	make_child(5001, 5001);
	EXPECT_EQ(fork_event().num("flags"), 0u);
}

TEST_F(ForkTracepoint, DescribesTheChildButKeepsTheParentsLimitAndGroups)
{
	sim::set_rlimit(task, RLIMIT_NOFILE, 2048);
	sim::set_cgroup(task, 0, "/parent");
	make_child(5001, 5001);
	// What the child got by now differs from the parent.
	sim::set_rlimit(child, RLIMIT_NOFILE, 99);
	sim::set_cgroup(child, 0, "/child");
	sim::set_comm(child, "kid");
	sim::set_page_faults(child, 1, 2);
	sim::set_mm_pages(child, {.total_vm = 10, .file = 0, .anon = 0, .shmem = 0, .swap = 0});
	sim::set_creds(child, {.euid = 600, .egid = 700});
	// The user id comes from the objective credentials, the group from the
	// subjective ones.
	sim::set_real_creds(child, {.euid = 601, .egid = 701});
	pid_namespace *ns = sim::new_pid_ns(nullptr);
	task_struct *reaper = sim::create_task(4500, 4500);
	sim::set_start_time(reaper, 987654321);
	sim::set_child_reaper(ns, reaper);
	sim::set_pid_ns(child, ns, 7, 7);

	written w = fork_event();
	EXPECT_EQ(w.snum("res"), 0);
	EXPECT_EQ(w.str("exe"), "/bin/worker\0"s);
	EXPECT_EQ(w.str("args"), "-v\0input\0"s);
	EXPECT_EQ(w.snum("tid"), 5001);
	EXPECT_EQ(w.snum("pid"), 5001);
	EXPECT_EQ(w.snum("ptid"), PID);
	EXPECT_EQ(w.str("cwd"), "");
	EXPECT_EQ(w.snum("fdlimit"), 2048);
	EXPECT_EQ(w.num("pgft_maj"), 1u);
	EXPECT_EQ(w.num("pgft_min"), 2u);
	EXPECT_EQ(w.num("vm_size"), 40u);
	EXPECT_EQ(w.str("comm"), "kid\0"s);
	EXPECT_EQ(w.str("cgroups"), "cpuset=/parent\0"s);
	EXPECT_EQ(w.num("uid"), 601u);
	EXPECT_EQ(w.num("gid"), 700u);
	EXPECT_EQ(w.snum("vtid"), 7);
	EXPECT_EQ(w.snum("vpid"), 7);
	EXPECT_EQ(w.num("pidns_init_start_ts"), 987654321u);
	EXPECT_EQ(w.num("flags"), PPM_CL_CHILD_IN_PIDNS);
}

TEST_F(ForkTracepoint, ArgumentBytesAreTheParentsAtTheChildsAddresses)
{
	// The child's descriptor names an area the parent has mapped; the
	// child's own (fresh) memory has nothing there.
	sim::map_user_bytes(task, 0x7e0000000000, "sh\0-c\0", 6);
	child = sim::create_task(5001, 5001);
	sim::set_parent(child, task);
	sim::set_arg_area(child, 0x7e0000000000, 0x7e0000000006);
	written w = fork_event();
	EXPECT_EQ(w.str("exe"), "sh\0"s);
	EXPECT_EQ(w.str("args"), "-c\0"s);
}

TEST_F(ForkTracepoint, DropsAndMissingChild)
{
	make_child(5001, 5001);
	child->has_mm = false;
	written w = run(f_sched_prog_fork, [&] {
		filler_args a = args_for(PROC_EV_CLONE_X);
		a.fork_child = child;
		return a;
	}());
	EXPECT_EQ(w.rc, PPM_ERR_SCHEMA);
	EXPECT_TRUE(log_has("dravik: 'f_sched_prog_fork' drop, mm=NULL"));

	child->has_mm = true;
	child->mm->desc.arg_end = 0;
	filler_args a = args_for(PROC_EV_CLONE_X);
	a.fork_child = child;
	EXPECT_EQ(run(f_sched_prog_fork, a).rc, PPM_ERR_SCHEMA);
	EXPECT_TRUE(log_has("dravik: 'f_sched_prog_fork' drop, mm->arg_end=NULL"));

	filler_args none = args_for(PROC_EV_CLONE_X);
	EXPECT_EQ(run(f_sched_prog_fork, none).values.size(), 0u);
}

}  // namespace
}  // namespace proc_test
