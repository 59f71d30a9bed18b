// A process's life through the probes and the recording engine: a shell
// forks, the child executes a program and exits, a failed exec on the way;
// the records as a consumer reads them.
#include <sched.h>

#include <optional>

#include "driver/kernel/sim/sim_proc.h"
#include "tests/main/engine_test_support.h"

namespace engine_test {
namespace {

using namespace std::string_literals;

class ProcessLife : public engine_fixture {
protected:
	void SetUp() override
	{
		engine_fixture::SetUp();
		probes.emplace();
		sim::set_comm(task, "sh");
		sim::set_args(task, {"/bin/sh", "-c", "true"});
		sim::set_env(task, {"PATH=/bin"});
		sim::set_rlimit(task, RLIMIT_NOFILE, 4096);
		sim::set_cgroup(task, 0, "/");
		sim::set_cgroup(task, 1, "/user.slice");
		sim::set_exe_file(task, sim::new_exe_file({.path = "/bin/sh", .inode = {.ino = 10}}));
	}
	void TearDown() override
	{
		probes.reset();
		engine_fixture::TearDown();
	}
	std::optional<attached_probes> probes;
};

TEST_F(ProcessLife, ForkExecAndExit)
{
	task_struct *child = sim::fork(task, 4321, 4321);
	auto recs = read_ring(consumer, 0, true);
	ASSERT_EQ(types_of(recs), (std::vector<u16>{EV_CLONE_X, EV_CLONE_X}));
	// The child's side, from the fork tracepoint.
	const record &fork = recs[0];
	EXPECT_EQ(fork.hdr.tid, 4321u);
	EXPECT_EQ(fork.s(0), 0);
	EXPECT_EQ(param(fork, "exe"), "/bin/sh\0"s);
	EXPECT_EQ(param(fork, "args"), "-c\0true\0"s);
	EXPECT_EQ(num(fork, "tid"), 4321u);
	EXPECT_EQ(num(fork, "ptid"), 100u);
	EXPECT_EQ(num(fork, "fdlimit"), 4096u);
	EXPECT_EQ(param(fork, "comm"), "sh\0"s);
	EXPECT_EQ(param(fork, "cgroups"), "cpuset=/\0cpu=/user.slice\0"s);
	EXPECT_EQ(num(fork, "flags"), 0u);
	// The parent's side, from its system call exit.
	const record &parent = recs[1];
	EXPECT_EQ(parent.hdr.tid, 100u);
	EXPECT_EQ(parent.s(0), 4321);
	EXPECT_EQ(param(parent, "exe"), "/bin/sh\0"s);

	// The child fails one exec, then runs /bin/true.
	sim::map_user_bytes(child, 0x400000, "/bin/nope", 10);
	sim::syscall(child, sim::NR_EXECVE, {0x400000, 0, 0}, -ENOENT);
	sim::set_args(child, {"/bin/true"});
	sim::set_env(child, {"PATH=/bin", "X=1"});
	sim::set_comm(child, "true");
	sim::set_exe_file(child, sim::new_exe_file({.path = "/bin/true", .inode = {.ino = 11}}));
	sim::exec(child, sim::new_binprm("/bin/true"));
	recs = read_ring(consumer, 0, true);
	ASSERT_EQ(types_of(recs), (std::vector<u16>{EV_EXECVE_X, EV_EXECVE_X}));
	const record &failed = recs[0];
	EXPECT_EQ(failed.s(0), -ENOENT);
	EXPECT_EQ(param(failed, "filename"), "/bin/nope\0"s);
	EXPECT_EQ(param(failed, "trusted_exepath"), "/bin/sh\0"s);
	const record &exec = recs[1];
	EXPECT_EQ(exec.hdr.tid, 4321u);
	EXPECT_EQ(exec.s(0), 0);
	EXPECT_EQ(param(exec, "exe"), "/bin/true\0"s);
	EXPECT_EQ(param(exec, "args"), "");
	EXPECT_EQ(param(exec, "env"), "PATH=/bin\0X=1\0"s);
	EXPECT_EQ(param(exec, "comm"), "true\0"s);
	EXPECT_EQ(num(exec, "exe_ino"), 11u);
	EXPECT_EQ(param(exec, "trusted_exepath"), "/bin/true\0"s);
	EXPECT_EQ(param(exec, "filename"), "/bin/true\0"s);

	sim::exit_task(child, 3 << 8);
	recs = read_ring(consumer, 0, true);
	ASSERT_EQ(types_of(recs), (std::vector<u16>{EV_PROCEXIT_E}));
	EXPECT_EQ(recs[0].s(0), 0x300);
	EXPECT_EQ(recs[0].s(1), 3);
	EXPECT_EQ(num(recs[0], "reaper_tid"), 0u);
	EXPECT_EQ(sim::held_file_refs(), 0);
	EXPECT_EQ(sim::held_cred_refs(), 0);
}

TEST_F(ProcessLife, DroppedProcessEventsAreCountedAsDropsNotAsLackOfRoom)
{
	// A program without an argument area: both sides of the fork are
	// dropped and logged.
	sim::set_arg_area(task, 0, 0);
	sim::fork(task, 4321, 4321);
	EXPECT_EQ(types_of(read_ring(consumer)), (std::vector<u16>{}));
	EXPECT_TRUE(log_has("dravik: 'f_sched_prog_fork' drop, mm->arg_end=NULL"));
	EXPECT_TRUE(log_has("dravik: f_proc_startupdate drop, mm->arg_end=NULL"));
	EXPECT_EQ(status_of(consumer).dr_buf, 2u);
	EXPECT_EQ(status_of(consumer).dr_buf_clone_fork_x, 0u);
}

}  // namespace
}  // namespace engine_test
