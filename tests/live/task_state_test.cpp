// Task state as the live backend answers the kernel layer: probes attached
// through the tracepoint registry read a real task's ids, parent, command
// name, credentials, limits, namespaces and memory at its exec.
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "driver/kernel/binfmts.h"
#include "driver/kernel/cred.h"
#include "driver/kernel/kernel.h"
#include "driver/kernel/live/tracer.h"
#include "driver/kernel/mm.h"
#include "driver/kernel/mm_exe.h"
#include "driver/kernel/pid_namespace.h"
#include "driver/kernel/sched_signal.h"
#include "driver/kernel/tracepoint.h"

namespace {

// The callback captures nothing, so the name and the result travel through priv. The walk doesn't
// stop at a match, and a name that isn't registered leaves nullptr.
struct tracepoint *find_tracepoint(const char *name)
{
	struct query {
		const char *name;
		struct tracepoint *found;
	} q{name, nullptr};
	for_each_kernel_tracepoint(
		[](struct tracepoint *tp, void *priv) {
			auto *q = static_cast<query *>(priv);
			if (!strcmp(tracepoint_name(tp), q->name))
				q->found = tp;
		},
		&q);
	return q.found;
}

// Two empty probes at different addresses, so the registry can tell them apart by function
// pointer.
void noop_exit(void *, pt_regs *, long) {}
void other_exit(void *, pt_regs *, long) {}

TEST(LiveTracepoints, RegistryOfTheSeven)
{
	for (const char *name : {"sys_enter", "sys_exit", "sched_process_exit", "sched_switch", "signal_deliver",
				 "sched_process_fork", "sched_process_exec"})
		EXPECT_NE(find_tracepoint(name), nullptr) << name;
	EXPECT_EQ(find_tracepoint("page_fault_user"), nullptr);

	struct tracepoint *tp = find_tracepoint("sys_exit");
	int data = 0;
	ASSERT_EQ(tracepoint_probe_register(tp, reinterpret_cast<void *>(&noop_exit), &data), 0);
	// A tracepoint holds one probe: adding the same one again gives -EEXIST, a different one
	// -EBUSY. Removing a probe that isn't attached gives -ENOENT and leaves noop_exit in place, so
	// its own removal still returns 0.
	EXPECT_EQ(tracepoint_probe_register(tp, reinterpret_cast<void *>(&noop_exit), &data), -EEXIST);
	EXPECT_EQ(tracepoint_probe_register(tp, reinterpret_cast<void *>(&other_exit), &data), -EBUSY);
	EXPECT_EQ(tracepoint_probe_unregister(tp, reinterpret_cast<void *>(&other_exit), &data), -ENOENT);
	EXPECT_EQ(tracepoint_probe_unregister(tp, reinterpret_cast<void *>(&noop_exit), &data), 0);
	synchronize_srcu(&tracepoint_srcu);  // nothing in flight: returns
	// The registry fills the same hook slot that other tests set directly, so unregistering must
	// leave it null.
	EXPECT_EQ(live::hooks().sys_exit.probe.load(), nullptr);
}

// Several defaults are values the test doesn't expect (level 99, children true, exit_code -1), so
// a field no probe wrote shows up as a failure.
struct exec_facts {
	bool seen = false;
	s32 pid = 0, tgid = 0, parent = 0, ns_pid = 0, ns_tgid = 0, first_thread = 0;
	u32 level = 99, flags = 0, euid = 0, egid = 0;
	u64 cap_eff = 0;
	unsigned long nofile = 0, total_vm = 0;
	std::string comm, filename, args;
	bool children = true, has_mm = false;
	int exit_code = -1;
};

// Shared by both probes, which are registered with null data, and read by the test once run() has
// returned.
exec_facts g_facts;

// Copies each answer out while the task is at its exec, because the checks run after it has
// exited. A later exec would overwrite these facts.
void on_exec(void *, task_struct *p, s32, linux_binprm *bprm)
{
	exec_facts &f = g_facts;
	f.seen = true;
	f.pid = task_pid_nr(p);
	f.tgid = task_tgid_nr(p);
	f.parent = task_pid_nr(task_real_parent(p));
	f.ns_pid = __task_pid_nr_ns(p, PIDTYPE_PID, nullptr);
	f.ns_tgid = __task_pid_nr_ns(p, PIDTYPE_TGID, &init_pid_ns);
	f.level = task_pid_level(p);
	f.flags = task_flags(p);
	f.first_thread = task_pid_nr(thread_group_first(p));
	f.children = task_has_children(p);
	char comm[TASK_COMM_LEN];
	f.comm = get_task_comm(comm, p);
	f.filename = binprm_filename(bprm);
	f.nofile = task_rlimit(p, RLIMIT_NOFILE);
	// These are the current task's credentials, not looked up through p. The reference is held
	// until put_cred, so the ids and capabilities are read before it.
	const struct cred *c = get_current_cred();
	f.euid = from_kuid(&init_user_ns, cred_euid(c));
	f.egid = from_kgid(&init_user_ns, cred_egid(c));
	f.cap_eff = cred_cap_effective(c);
	put_cred(c);
	mm_struct *mm = task_mm(p);
	f.has_mm = mm != nullptr;
	if (mm) {
		f.total_vm = mm_total_vm(mm);
		user_addr_t start, end;
		mm_arg_area(mm, &start, &end);
		// A reversed area or one of 4096 bytes or more gives an empty buffer, which bounds the
		// allocation. The copy returns the bytes left uncopied, so only 0 means the whole area was
		// read.
		std::string buf(end > start && end - start < 4096 ? end - start : 0, '\0');
		if (raw_copy_from_user(buf.data(), start, buf.size()) == 0)
			f.args = buf;
	}
}

void on_exit(void *, task_struct *p) { g_facts.exit_code = task_exit_code(p); }

TEST(LiveTaskState, AnsweredFromTheRealTask)
{
	struct tracepoint *exec = find_tracepoint("sched_process_exec");
	struct tracepoint *exit = find_tracepoint("sched_process_exit");
	ASSERT_EQ(tracepoint_probe_register(exec, reinterpret_cast<void *>(&on_exec), nullptr), 0);
	ASSERT_EQ(tracepoint_probe_register(exit, reinterpret_cast<void *>(&on_exit), nullptr), 0);
	g_facts = {};
	live::tracer tr;
	pid_t pid = tr.spawn({DRAVIK_LIVE_CHILD, "exit", "7", "--leaf"});
	ASSERT_GT(pid, 0);
	int status = tr.run();
	// Detached before the checks below, since a failing ASSERT returns at once and would leave the
	// probes attached for later tests.
	tracepoint_probe_unregister(exec, reinterpret_cast<void *>(&on_exec), nullptr);
	tracepoint_probe_unregister(exit, reinterpret_cast<void *>(&on_exit), nullptr);
	ASSERT_TRUE(WIFEXITED(status));

	const exec_facts &f = g_facts;
	ASSERT_TRUE(f.seen);
	EXPECT_EQ(f.pid, pid);
	EXPECT_EQ(f.tgid, pid);
	EXPECT_EQ(f.parent, getpid());
	EXPECT_EQ(f.ns_pid, pid);  // the tests run in the initial pid namespace
	EXPECT_EQ(f.ns_tgid, pid);
	EXPECT_EQ(f.level, 0u);
	EXPECT_EQ(f.flags & PF_KTHREAD, 0u);
	EXPECT_EQ(f.first_thread, pid);
	EXPECT_FALSE(f.children);
	// The kernel keeps 15 characters and a NUL, so the name is cut to "dravik_live_chi".
	EXPECT_EQ(f.comm, std::string("dravik_live_child").substr(0, TASK_COMM_LEN - 1));
	EXPECT_EQ(f.filename, DRAVIK_LIVE_CHILD);
	// Each argument ends in a NUL, the last included. The NULs are added as chars because a C
	// string literal would be cut at the first one.
	EXPECT_EQ(f.args, std::string(DRAVIK_LIVE_CHILD) + '\0' + "exit" + '\0' + "7" + '\0' + "--leaf" + '\0');
	struct rlimit nofile;
	getrlimit(RLIMIT_NOFILE, &nofile);
	EXPECT_EQ(f.nofile, nofile.rlim_cur);
	EXPECT_EQ(f.euid, geteuid());
	EXPECT_EQ(f.egid, getegid());
	EXPECT_TRUE(f.has_mm);
	EXPECT_GT(f.total_vm, 0u);
	// Wait status layout: the exit value sits in the second byte, so 7 becomes 0x700, with no
	// signal in the low byte.
	EXPECT_EQ(f.exit_code, 7 << 8);
}

}  // namespace
