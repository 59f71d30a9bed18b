// f_sys_procexit_e: the exit status split into its parts, and the thread
// that will adopt the exiting task's children.
#include <csignal>

#include "tests/ppm_fillers/proc_test_support.h"

namespace proc_test {
namespace {

// Fires the exit filler for a chosen task and checks how the exit code is split and which thread
// is named as reaper. exit_event hands the task over in the record's sched_prev field, and the
// test without a task leaves that field unset. ReaperSearch builds a family tree on top of this
// fixture. Each of its rows rebuilds the tree, changes it through a small function and then
// compares a single number, reaper_tid.
class ProcExit : public ProcFillerTest {
protected:
	written exit_event(task_struct *t)
	{
		filler_args a = args_for(PROC_EV_PROCEXIT_E);
		a.sched_prev = reinterpret_cast<u64>(t);
		return run_ok(f_sys_procexit_e, a);
	}
};

TEST_F(ProcExit, ExitCodeSplit)
{
	struct {
		const char *name;
		// Bits 8 to 15 hold the exit value, bit 7 the core mark and the low 7 bits the signal. For
		// -1 all bits are set: ret is 255, core is 1, and the low bits read 0x7F, which is no
		// signal.
		int code;
		s64 ret;
		u64 sig;
		u64 core;
	} cases[] = {
		{"exit_0", 0, 0, 0, 0},
		{"exit_3", 3 << 8, 3, 0, 0},
		{"exit_255", 255 << 8, 255, 0, 0},
		{"sigsegv_with_core", 0x80 | SIGSEGV, 0, SIGSEGV, 1},
		{"sigkill", SIGKILL, 0, SIGKILL, 0},
		{"realtime_signal_64", 64, 0, 64, 0},
		// 0x7F in the low bits is the stopped marker, not a signal.
		{"stopped_marker", (SIGSTOP << 8) | 0x7F, SIGSTOP, 0, 0},
		{"negative_code", -1, 255, 0, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Each row overwrites the code on the same task, so no reset is needed between rows.
		sim::set_exit_code(task, c.code);
		written w = exit_event(task);
		EXPECT_EQ(w.snum("status"), c.code);
		EXPECT_EQ(w.snum("ret"), c.ret);
		EXPECT_EQ(w.num("sig"), c.sig);
		EXPECT_EQ(w.num("core"), c.core);
	}
}

TEST_F(ProcExit, NoTaskWritesNothing)
{
	filler_args a = args_for(PROC_EV_PROCEXIT_E);
	// Uses run, not run_ok, because the filler is expected to fail, and to do so before it writes
	// its first parameter.
	written w = run(f_sys_procexit_e, a);
	EXPECT_EQ(w.rc, PPM_ERR_NO_ROOM);
	EXPECT_TRUE(w.values.empty());
}

// A process tree for the reaper search:
//   init (1, reaper of the initial namespace)
//     sub (300): marked is_child_subreaper, threads 300 and 301
//       mid (400): not marked
//         task (4242): exiting, threads 4242 and 4243, one child
// plus a container namespace whose reaper is cinit (600).
class ReaperSearch : public ProcExit {
public:
	// The cases' set-up functions arrange the tree through these.
	using ProcExit::task;
	task_struct *init = nullptr, *sub = nullptr, *sub_thread = nullptr, *mid = nullptr;
	task_struct *thread = nullptr, *kid = nullptr;

	void SetUp() override
	{
		// Must come first: it makes the task that the rest of the tree is attached to.
		ProcExit::SetUp();
		init = get_current_init();
		sim::set_child_reaper(&init_pid_ns, init);
		sub = sim::create_task(300, 300);
		sim::set_parent(sub, init);
		sub_thread = sim::create_task(301, 300);
		sim::add_thread(sub, sub_thread);
		mid = sim::create_task(400, 400);
		sim::set_parent(mid, sub);
		sim::set_parent(task, mid);
		thread = sim::create_task(4243, PID);
		sim::add_thread(task, thread);
		// Without a child there is nobody to adopt and the search answers 0 at once, so the other
		// rows depend on this one.
		kid = sim::create_task(5000, 5000);
		sim::set_parent(kid, task);
		// The leader is marked as exiting so that the search for a live thread in its own group
		// passes over it and finds 4243.
		sim::set_exiting(task);
	}

	// Makes a new task on each call, so it should run once per set-up. Its parent is init_task,
	// where the walk up the ancestors ends.
	task_struct *get_current_init()
	{
		task_struct *t = sim::create_task(1, 1);
		sim::set_parent(t, &init_task);
		return t;
	}
};

TEST_F(ReaperSearch, EveryBranch)
{
	struct {
		const char *name;
		void (*setup)(ReaperSearch &);
		// 0 stands for no reaper. The search tries a live thread of the group first, then a marked
		// ancestor, then the reaper of the task's namespace.
		s64 reaper;
	} cases[] = {
		{"no_children", [](ReaperSearch &r) { sim::clear_children(r.task); }, 0},
		{"live_thread_of_the_group", [](ReaperSearch &) {}, 4243},
		{"first_live_thread_has_pid_0_goes_on_to_the_namespace",
		 [](ReaperSearch &r) { r.thread->pid = 0; }, 1},
		{"no_live_thread_namespace_reaper", [](ReaperSearch &r) { sim::set_exiting(r.thread); }, 1},
		{"no_live_thread_and_the_task_is_the_reaper",
		 [](ReaperSearch &r) {
			 sim::set_exiting(r.thread);
			 // The task cannot adopt its own children, so being the namespace reaper itself leaves
			 // no one.
			 sim::set_child_reaper(&init_pid_ns, r.task);
		 },
		 0},
		{"subreaper_ancestor",
		 [](ReaperSearch &r) {
			 sim::set_exiting(r.thread);
			 // The second argument marks a task as a subreaper, the third says that it has one
			 // above it. The exiting task needs the latter or its ancestors are not searched.
			 sim::set_subreaper(r.task, false, true);
			 sim::set_subreaper(r.sub, true, false);
		 },
		 300},
		{"subreaper_leader_exiting_gives_its_live_thread",
		 [](ReaperSearch &r) {
			 sim::set_exiting(r.thread);
			 sim::set_subreaper(r.task, false, true);
			 sim::set_subreaper(r.sub, true, false);
			 // Being marked belongs to the process, not to one thread: with leader 300 exiting,
			 // its thread 301 is the answer.
			 sim::set_exiting(r.sub);
		 },
		 301},
		{"subreaper_without_live_thread_goes_to_the_namespace_reaper",
		 [](ReaperSearch &r) {
			 sim::set_exiting(r.thread);
			 sim::set_subreaper(r.task, false, true);
			 sim::set_subreaper(r.sub, true, false);
			 sim::set_exiting(r.sub);
			 sim::set_exiting(r.sub_thread);
		 },
		 1},
		{"subreaper_whose_live_thread_has_pid_0_is_passed_over",
		 [](ReaperSearch &r) {
			 sim::set_exiting(r.thread);
			 sim::set_subreaper(r.task, false, true);
			 sim::set_subreaper(r.sub, true, false);
			 sim::set_subreaper(r.mid, true, false);
			 // mid is nearer than sub and marked, but a pid of 0 cannot be reported, so the walk
			 // goes on to 300.
			 r.mid->pid = 0;
		 },
		 300},
		{"nearest_subreaper_wins",
		 [](ReaperSearch &r) {
			 sim::set_exiting(r.thread);
			 sim::set_subreaper(r.task, false, true);
			 sim::set_subreaper(r.sub, true, false);
			 sim::set_subreaper(r.mid, true, false);
		 },
		 400},
		{"marked_ancestor_ignored_without_has_child_subreaper",
		 [](ReaperSearch &r) {
			 sim::set_exiting(r.thread);
			 sim::set_subreaper(r.sub, true, false);
		 },
		 1},
		{"walk_stops_at_another_pid_level",
		 [](ReaperSearch &r) {
			 // The task and mid live in a container; sub is outside it.
			 pid_namespace *ns = sim::new_pid_ns(nullptr);
			 task_struct *cinit = sim::create_task(600, 600);
			 sim::set_pid_ns(cinit, ns, 1, 1);
			 sim::set_child_reaper(ns, cinit);
			 sim::set_pid_ns(r.mid, ns, 2, 2);
			 sim::set_pid_ns(r.task, ns, 3, 3);
			 // The thread moves along with its leader: thread id 4 in group 3 inside the
			 // namespace.
			 sim::set_pid_ns(r.thread, ns, 4, 3);
			 sim::set_exiting(r.thread);
			 sim::set_subreaper(r.task, false, true);
			 // sub is marked but sits one pid level above the task, so the walk ends before it.
			 // The answer is 600, cinit's global id, not its id 1 inside the container.
			 sim::set_subreaper(r.sub, true, false);
		 },
		 600},
		{"walk_stops_at_init_task",
		 [](ReaperSearch &r) {
			 sim::set_exiting(r.thread);
			 sim::set_subreaper(r.task, false, true);
			 // init_task ends the walk before its mark is looked at, so the namespace reaper is
			 // still the answer.
			 sim::set_subreaper(&init_task, true, false);
		 },
		 1},
		{"no_namespace_reaper", [](ReaperSearch &r) {
			 sim::set_exiting(r.thread);
			 sim::set_child_reaper(&init_pid_ns, nullptr);
		 },
		 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Builds a new tree for each row, since the rows leave tasks exiting, renumbered or moved
		// to another namespace.
		SetUp();
		c.setup(*this);
		EXPECT_EQ(exit_event(task).snum("reaper_tid"), c.reaper);
	}
}

}  // namespace
}  // namespace proc_test
