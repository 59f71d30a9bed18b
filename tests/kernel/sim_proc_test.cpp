// The sim's process state as copy_process() would build it: what a new
// task inherits from its parent, and what a thread shares with its group.
#include <gtest/gtest.h>

#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_proc.h"
#include "driver/kernel/tty.h"

namespace {

class SimProc : public ::testing::Test {
protected:
	task_struct *parent = nullptr;

	void SetUp() override
	{
		sim::reset();
		parent = sim::create_task(10, 10);
		sim::set_creds(parent, {.uid = 5, .euid = 6, .gid = 7, .egid = 8});
		sim::set_comm(parent, "parent");
		sim::set_loginuid(parent, 1000);
		sim::set_rlimit(parent, RLIMIT_NOFILE, 321);
		sim::set_cgroup(parent, 4, "/mem");
		sim::set_tty(parent, 136, 0, 1);
		sim::set_subreaper(parent, true, false);
	}

	// A task made the way the sim's fork makes one: real_parent set, no
	// process state yet.
	task_struct *spawn(s32 tid, s32 tgid)
	{
		task_struct *t = sim::create_task(tid, tgid);
		t->real_parent = parent;
		return t;
	}
};

TEST_F(SimProc, NewProcessInheritsButHasItsOwnSignalRecord)
{
	task_struct *child = spawn(11, 11);
	EXPECT_EQ(from_kuid(&init_user_ns, cred_euid(task_cred_rcu(child))), 6u);
	char comm[TASK_COMM_LEN];
	EXPECT_STREQ(get_task_comm(comm, child), "parent");
	EXPECT_EQ(audit_get_loginuid(child).val, 1000u);
	EXPECT_EQ(task_rlimit(child, RLIMIT_NOFILE), 321u);
	EXPECT_NE(task_css(child, 4), nullptr);
	struct tty_struct *tty = nullptr;
	EXPECT_TRUE(signal_tty_nofault(child, &tty));
	EXPECT_NE(tty, nullptr);
	// Its parent marked itself a subreaper: the child has one above it.
	EXPECT_FALSE(signal_is_child_subreaper(child));
	EXPECT_TRUE(signal_has_child_subreaper(child));
	EXPECT_TRUE(task_has_children(parent));
	EXPECT_EQ(thread_group_first(child), child);
	EXPECT_EQ(thread_group_next(child, child), nullptr);
	// Its own record: a later change of the parent's limits is not its.
	sim::set_rlimit(parent, RLIMIT_NOFILE, 99);
	EXPECT_EQ(task_rlimit(child, RLIMIT_NOFILE), 321u);
}

TEST_F(SimProc, ThreadSharesTheGroupsSignalRecord)
{
	task_struct *thread = spawn(12, 10);
	EXPECT_EQ(thread_group_first(parent), parent);
	EXPECT_EQ(thread_group_next(parent, parent), thread);
	EXPECT_EQ(thread_group_next(parent, thread), nullptr);
	sim::set_rlimit(parent, RLIMIT_NOFILE, 77);
	EXPECT_EQ(task_rlimit(thread, RLIMIT_NOFILE), 77u);
	EXPECT_TRUE(signal_is_child_subreaper(thread));
}

TEST_F(SimProc, PidNumbersByNamespace)
{
	pid_namespace *ns = sim::new_pid_ns(nullptr);
	pid_namespace *inner = sim::new_pid_ns(ns);
	EXPECT_EQ(inner->level, 2u);
	sim::set_pid_ns_for_children(parent, ns);
	task_struct *child = spawn(11, 11);
	EXPECT_EQ(task_active_pid_ns(child), ns);
	sim::set_pid_ns(child, ns, 1, 1);
	EXPECT_EQ(__task_pid_nr_ns(child, PIDTYPE_PID, &init_pid_ns), 11);
	EXPECT_EQ(__task_pid_nr_ns(child, PIDTYPE_PID, nullptr), 1);
	EXPECT_EQ(__task_pid_nr_ns(child, PIDTYPE_TGID, ns), 1);
	EXPECT_EQ(__task_pid_nr_ns(child, PIDTYPE_PID, inner), 0);
	EXPECT_EQ(task_pid_level(child), 1u);
}

}  // namespace
