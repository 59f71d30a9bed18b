// The tracer over real processes: which tracepoints fire, in which order,
// for which task, with which translated numbers, and how the program ends.
// The traced program is tests/live/live_child.cpp.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "driver/kernel/kernel.h"
#include "driver/kernel/live/live_task.h"
#include "driver/kernel/live/tracer.h"

namespace {

enum kind { ENTER, EXIT, PEXIT, SIG, FORK, EXEC };

struct ev {
	ev(kind k_, s32 tid_, long nr_ = 0, s64 ret_ = 0) : k(k_), tid(tid_), nr(nr_), ret(ret_) {}
	kind k;
	s32 tid;
	long nr;  // system call number (AArch64), signal, or child tid
	s64 ret;
	u64 args[6] = {};
	int code = 0;       // wait status at exit; si_code of a signal
	std::string text;   // exec path, or user memory a probe read
	s32 tgid = 0;
	int cpu = 0;
};

std::vector<ev> g_events;

// What the probes read of user memory, per AArch64 call number.
std::string read_user_string(user_addr_t a)
{
	char buf[256] = {};
	u64 left = raw_copy_from_user(buf, a, sizeof buf - 1);
	buf[sizeof buf - 1 - left] = '\0';
	return buf;
}

void on_enter(void *, pt_regs *regs, long id)
{
	task_struct *t = get_current();
	ev e{ENTER, task_pid_nr(t), id};
	memcpy(e.args, regs->regs, sizeof e.args);
	g_events.push_back(e);
}

void on_exit(void *, pt_regs *regs, long ret)
{
	task_struct *t = get_current();
	ev e{EXIT, task_pid_nr(t), regs->syscallno, ret};
	e.args[0] = regs->orig_x0;
	for (int i = 1; i < 6; ++i)
		e.args[i] = regs->regs[i];
	e.tgid = task_tgid_nr(t);
	e.cpu = smp_processor_id();
	if (e.nr == 56)  // openat: the path
		e.text = read_user_string(e.args[1]);
	if (e.nr == 73 && e.args[2]) {  // ppoll: the timespec
		s64 ts[2] = {};
		if (raw_copy_from_user(ts, e.args[2], sizeof ts) == 0)
			e.text = std::to_string(ts[0]) + "." + std::to_string(ts[1]);
	}
	if (e.nr == 64 && static_cast<s32>(e.args[0]) == -1) {  // write(-1, two pages)
		std::vector<u8> buf(2 * PAGE_SIZE, 0xaa);
		pagefault_disable();
		u64 left = raw_copy_from_user(buf.data(), e.args[1], buf.size());
		pagefault_enable();
		bool pattern = true;
		for (u64 i = 0; i < PAGE_SIZE; ++i)
			pattern = pattern && buf[i] == static_cast<u8>(i * 7);
		bool rest_untouched = std::all_of(buf.begin() + PAGE_SIZE, buf.end(), [](u8 b) { return b == 0xaa; });
		u8 one = 1;
		e.text = "left=" + std::to_string(left) + " pattern=" + std::to_string(pattern) +
			 " rest=" + std::to_string(rest_untouched) +
			 " write_refused=" + std::to_string(copy_to_user(e.args[1], &one, 1) == 1);
	}
	g_events.push_back(e);
}

void on_process_exit(void *, task_struct *p)
{
	ev e{PEXIT, task_pid_nr(p)};
	e.code = p->exit_code;
	e.tgid = task_tgid_nr(p);
	g_events.push_back(e);
}

void on_signal(void *, int sig, kernel_siginfo *info, k_sigaction *)
{
	ev e{SIG, task_pid_nr(get_current()), sig};
	e.code = info ? info->si_code : 999;
	e.ret = info ? info->_sifields._kill._pid : 0;
	g_events.push_back(e);
}

void on_fork(void *, task_struct *parent, task_struct *child)
{
	ev e{FORK, task_pid_nr(parent), task_pid_nr(child)};
	e.tgid = task_tgid_nr(child);
	EXPECT_EQ(get_current(), parent);
	g_events.push_back(e);
}

void on_exec(void *, task_struct *p, s32 old_pid, linux_binprm *bprm)
{
	ev e{EXEC, task_pid_nr(p), old_pid};
	e.text = bprm->filename;
	g_events.push_back(e);
}

void attach_all()
{
	auto &h = live::hooks();
	h.sys_enter.probe = reinterpret_cast<void *>(&on_enter);
	h.sys_exit.probe = reinterpret_cast<void *>(&on_exit);
	h.sched_process_exit.probe = reinterpret_cast<void *>(&on_process_exit);
	h.signal_deliver.probe = reinterpret_cast<void *>(&on_signal);
	h.sched_process_fork.probe = reinterpret_cast<void *>(&on_fork);
	h.sched_process_exec.probe = reinterpret_cast<void *>(&on_exec);
}

struct run_result {
	int status = -1;
	pid_t pid = -1;
	std::vector<ev> events;
};

run_result run_child(std::vector<std::string> args, live::tracer_options opts = {})
{
	g_events.clear();
	attach_all();
	args.insert(args.begin(), DRAVIK_LIVE_CHILD);
	live::tracer tr(opts);
	run_result r;
	r.pid = tr.spawn(args);
	EXPECT_GT(r.pid, 0);
	if (r.pid > 0)
		r.status = tr.run();
	r.events = g_events;
	for (auto *slot : {&live::hooks().sys_enter, &live::hooks().sys_exit, &live::hooks().sched_process_exit,
			   &live::hooks().signal_deliver, &live::hooks().sched_process_fork, &live::hooks().sched_process_exec})
		slot->probe = nullptr;
	return r;
}

const ev *find(const std::vector<ev> &evs, kind k, s32 tid, long nr = -1, size_t *at = nullptr)
{
	for (size_t i = 0; i < evs.size(); ++i)
		if (evs[i].k == k && evs[i].tid == tid && (nr < 0 || evs[i].nr == nr)) {
			if (at)
				*at = i;
			return &evs[i];
		}
	return nullptr;
}

class LiveTracer : public ::testing::TestWithParam<bool> {
protected:
	live::tracer_options opts() const
	{
		live::tracer_options o;
		o.no_seccomp = GetParam();
		return o;
	}
};

INSTANTIATE_TEST_SUITE_P(Modes, LiveTracer, ::testing::Values(false, true),
			 [](const auto &info) { return info.param ? "EveryCallStops" : "SeccompFilter"; });

TEST_P(LiveTracer, ExitStatusPassesThrough)
{
	struct {
		std::vector<std::string> args;
		bool exited;
		int value;
	} cases[] = {
		{{"exit", "0"}, true, 0},
		{{"exit", "7"}, true, 7},
		{{"segv"}, false, SIGSEGV},
		{{"kill"}, false, SIGKILL},
	};
	for (const auto &c : cases) {
		run_result r = run_child(c.args, opts());
		std::string what = c.args[0];
		ASSERT_EQ(WIFEXITED(r.status), c.exited) << what;
		EXPECT_EQ(c.exited ? WEXITSTATUS(r.status) : WTERMSIG(r.status), c.value) << what;
		EXPECT_EQ(live::status_exit_code(r.status), c.exited ? c.value : 128 + c.value) << what;
		// The exit tracepoint saw the same status, once, last for the task.
		const ev *pexit = find(r.events, PEXIT, r.pid);
		ASSERT_NE(pexit, nullptr) << what;
		EXPECT_EQ(pexit->code & 0xff7f, r.status & 0xff7f) << what;
		EXPECT_EQ(std::count_if(r.events.begin(), r.events.end(),
					[&](const ev &e) { return e.k == PEXIT && e.tid == r.pid; }),
			  1)
			<< what;
		for (const ev &e : r.events) {
			if (e.tid == r.pid) {
				EXPECT_LE(&e - r.events.data(), pexit - r.events.data()) << what;
			}
		}
	}
}

TEST_P(LiveTracer, ForkExecSignalAndExitInOrder)
{
	run_result r = run_child({"exit", "7"}, opts());
	ASSERT_TRUE(WIFEXITED(r.status));
	ASSERT_EQ(WEXITSTATUS(r.status), 7);
	const auto &evs = r.events;

	// The command is recorded from its exec call on: that call's entry
	// (when its entry stop was seen), then the exec.
	ASSERT_FALSE(evs.empty());
	size_t first = evs.front().k == ENTER && evs.front().nr == 221 ? 1 : 0;
	ASSERT_GT(evs.size(), first);
	EXPECT_EQ(evs[first].k, EXEC);
	EXPECT_EQ(evs[first].tid, r.pid);
	EXPECT_EQ(evs[first].text, DRAVIK_LIVE_CHILD);

	size_t fork_at = 0, child_exec_at = 0, child_exit_at = 0;
	const ev *fork = find(evs, FORK, r.pid, -1, &fork_at);
	ASSERT_NE(fork, nullptr);
	s32 child = static_cast<s32>(fork->nr);
	EXPECT_EQ(fork->tgid, child);  // a process of its own

	// Nothing of the child comes before its creation; it returns from clone
	// with 0, then runs exec, then exits with 0.
	for (size_t i = 0; i < fork_at; ++i)
		EXPECT_NE(evs[i].tid, child);
	const ev *ret0 = find(evs, EXIT, child);
	ASSERT_NE(ret0, nullptr);
	EXPECT_EQ(ret0->nr, 220);  // clone, as AArch64 numbers it
	EXPECT_EQ(ret0->ret, 0);
	const ev *cexec = find(evs, EXEC, child, -1, &child_exec_at);
	ASSERT_NE(cexec, nullptr);
	EXPECT_EQ(cexec->text, DRAVIK_LIVE_CHILD);
	const ev *cexit = find(evs, PEXIT, child, -1, &child_exit_at);
	ASSERT_NE(cexit, nullptr);
	EXPECT_EQ(cexit->code, 0);
	EXPECT_LT(fork_at, child_exec_at);
	EXPECT_LT(child_exec_at, child_exit_at);

	// The parent's side of clone returns the child's id.
	bool parent_clone = false;
	for (const ev &e : evs)
		parent_clone = parent_clone || (e.k == EXIT && e.tid == r.pid && e.nr == 220 && e.ret == child);
	EXPECT_TRUE(parent_clone);

	// Calls without events of their own, by their AArch64 numbers.
	EXPECT_NE(find(evs, EXIT, r.pid, 173), nullptr);  // getppid
	EXPECT_NE(find(evs, EXIT, r.pid, 124), nullptr);  // sched_yield
	EXPECT_NE(find(evs, EXIT, r.pid, 260), nullptr);  // wait4

	// The signal it sent itself, with the sender's id, exactly once.
	const ev *sig = find(evs, SIG, r.pid, SIGUSR1);
	ASSERT_NE(sig, nullptr);
	EXPECT_EQ(sig->code, SI_USER);
	EXPECT_EQ(sig->ret, r.pid);
	EXPECT_EQ(std::count_if(evs.begin(), evs.end(), [](const ev &e) { return e.k == SIG; }), 1);

	// Every system call stop answers for its own task, on a real CPU.
	long ncpu = sysconf(_SC_NPROCESSORS_CONF);
	for (const ev &e : evs) {
		if (e.k != EXIT)
			continue;
		EXPECT_TRUE(e.tid == r.pid || e.tid == child);
		EXPECT_EQ(e.tgid, e.tid);
		EXPECT_GE(e.cpu, 0);
		EXPECT_LT(e.cpu, ncpu);
	}

	const ev *pexit = find(evs, PEXIT, r.pid);
	ASSERT_NE(pexit, nullptr);
	EXPECT_EQ(pexit->code, 7 << 8);
	EXPECT_EQ(&evs.back(), pexit);
}

TEST_P(LiveTracer, ThreadsAreFollowed)
{
	run_result r = run_child({"threads"}, opts());
	ASSERT_TRUE(WIFEXITED(r.status));
	const ev *fork = find(r.events, FORK, r.pid);
	ASSERT_NE(fork, nullptr);
	s32 thread = static_cast<s32>(fork->nr);
	EXPECT_NE(thread, r.pid);
	EXPECT_EQ(fork->tgid, r.pid);  // same thread group
	const ev *call = find(r.events, EXIT, thread, 173);
	ASSERT_NE(call, nullptr);
	EXPECT_EQ(call->tgid, r.pid);
	EXPECT_NE(find(r.events, PEXIT, thread), nullptr);
}

#if defined(__x86_64__)
TEST_P(LiveTracer, HostCallsArriveAsTheirAArch64Counterparts)
{
	run_result r = run_child({"legacy", "/tmp"}, opts());
	ASSERT_TRUE(WIFEXITED(r.status));
	EXPECT_EQ(WEXITSTATUS(r.status), 0);
	const auto &evs = r.events;

	// open → openat at AT_FDCWD, with the AArch64 flag bits.
	auto is_open = [&](const ev &e) { return e.k == EXIT && e.nr == 56 && e.text == "/tmp"; };
	auto open_it = std::find_if(evs.begin(), evs.end(), is_open);
	ASSERT_NE(open_it, evs.end());
	const ev *open = &*open_it;
	EXPECT_EQ(static_cast<s64>(open->args[0]), -100);
	EXPECT_EQ(open->args[2], 040000u | 0100000u | O_CLOEXEC);
	EXPECT_GE(open->ret, 0);
	// The same call at entry, before the kernel acted.
	auto open_e = std::find_if(evs.begin(), open_it, [&](const ev &e) {
		return e.k == ENTER && e.nr == 56 && e.args[1] == open->args[1];
	});
	ASSERT_NE(open_e, open_it);
	EXPECT_EQ(open_e->args[2], open->args[2]);

	const ev *dup = find(evs, EXIT, r.pid, 24);  // dup2 → dup3
	ASSERT_NE(dup, nullptr);
	EXPECT_EQ(dup->args[1], 50u);
	EXPECT_EQ(dup->args[2], 0u);
	EXPECT_EQ(dup->ret, 50);

	EXPECT_NE(find(evs, EXIT, r.pid, 59), nullptr);  // pipe → pipe2

	const ev *poll = find(evs, EXIT, r.pid, 73);  // poll → ppoll
	ASSERT_NE(poll, nullptr);
	EXPECT_EQ(poll->text, "1.500000000");
	EXPECT_EQ(poll->args[4], 8u);

	// fcntl with open flags in both directions.
	bool setfl = false, getfl = false;
	for (const ev &e : evs) {
		if (e.k != EXIT || e.nr != 25)
			continue;
		if (e.args[1] == F_SETFL)
			setfl = e.args[2] == (0200000u | O_NONBLOCK);
		if (e.args[1] == F_GETFL) {
			// The descriptor's O_DIRECTORY and O_NOFOLLOW, and the
			// O_LARGEFILE the kernel adds on 64-bit, at their AArch64
			// places; no O_DIRECT (x86_64's bit for O_DIRECTORY).
			getfl = (e.ret & 0740000) == (040000 | 0100000 | 0400000);
		}
	}
	EXPECT_TRUE(setfl);
	EXPECT_TRUE(getfl);

	// fork → clone with SIGCHLD, and the child is followed.
	const ev *fork = find(evs, FORK, r.pid);
	ASSERT_NE(fork, nullptr);
	bool clone_exit = false;
	for (const ev &e : evs)
		clone_exit = clone_exit || (e.k == EXIT && e.tid == r.pid && e.nr == 220 && e.args[0] == SIGCHLD &&
					    e.ret == fork->nr);
	EXPECT_TRUE(clone_exit);
	const ev *cexit = find(evs, PEXIT, static_cast<s32>(fork->nr));
	ASSERT_NE(cexit, nullptr);
	EXPECT_EQ(cexit->code, 3 << 8);
}
#endif

TEST_P(LiveTracer, UserMemoryStopsAtTheFirstMissingPage)
{
	run_result r = run_child({"memory"}, opts());
	ASSERT_TRUE(WIFEXITED(r.status));
	const ev *w = find(r.events, EXIT, r.pid, 64);
	ASSERT_NE(w, nullptr);
	EXPECT_EQ(w->ret, -EBADF);
	EXPECT_EQ(w->text, "left=4096 pattern=1 rest=1 write_refused=1");
}

TEST_P(LiveTracer, SignalsTheProcessIgnoresAreNotDelivered)
{
	run_result r = run_child({"ignored"}, opts());
	ASSERT_TRUE(WIFEXITED(r.status));
	EXPECT_EQ(WEXITSTATUS(r.status), 0);
	std::vector<long> sigs;
	for (const ev &e : r.events)
		if (e.k == SIG)
			sigs.push_back(e.nr);
	EXPECT_EQ(sigs, std::vector<long>{SIGUSR1});
}

live::tracer *g_attached = nullptr;
int g_beats = 0;

void count_beats(void *, pt_regs *regs, long)
{
	if (regs->syscallno == 173 && ++g_beats == 20)
		g_attached->request_detach();
}

TEST(LiveTracerAttach, FollowsARunningProcessAndLetsItGo)
{
	pid_t pid = fork();
	if (pid == 0) {
		execl(DRAVIK_LIVE_CHILD, DRAVIK_LIVE_CHILD, "beat", static_cast<char *>(nullptr));
		_exit(127);
	}
	ASSERT_GT(pid, 0);
	usleep(50000);
	live::tracer tr;
	g_attached = &tr;
	g_beats = 0;
	live::hooks().sys_exit.probe = reinterpret_cast<void *>(&count_beats);
	ASSERT_EQ(tr.attach(pid), 0);
	EXPECT_EQ(tr.run(), 0);
	live::hooks().sys_exit.probe = nullptr;
	EXPECT_GE(g_beats, 20);
	// Let go, it runs on as if never traced, and ends as it would have.
	int st = 0;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	ASSERT_TRUE(WIFEXITED(st));
	EXPECT_EQ(WEXITSTATUS(st), 5);
}

TEST_P(LiveTracer, ChildrenMadeUntracedAreFollowed)
{
	// Under the seccomp filter an untraced child could make no filtered
	// call (they would fail with ENOSYS): it is followed instead.
	run_result r = run_child({"untraced"}, opts());
	ASSERT_TRUE(WIFEXITED(r.status));
	EXPECT_EQ(WEXITSTATUS(r.status), 0);
	std::vector<s32> children;
	for (const ev &e : r.events)
		if (e.k == FORK && e.tid == r.pid)
			children.push_back(static_cast<s32>(e.nr));
	ASSERT_EQ(children.size(), 2u);
	for (s32 c : children) {
		EXPECT_NE(find(r.events, EXIT, c, 173), nullptr) << c;
		const ev *pexit = find(r.events, PEXIT, c);
		ASSERT_NE(pexit, nullptr) << c;
		EXPECT_EQ(pexit->code, 4 << 8);
	}
}

TEST(LiveTracerFilter, OnlyWantedCallsStop)
{
	live::tracer_options o;
	o.all_syscalls = false;
	o.syscalls.set(173);  // getppid
	live::tracer probe(o);
	std::vector<int> host = probe.traced_host_syscalls();
	auto has = [&](int nr) { return std::find(host.begin(), host.end(), nr) != host.end(); };
#if defined(__x86_64__)
	EXPECT_TRUE(has(110));   // getppid
	EXPECT_TRUE(has(59));    // execve: the exec tracepoint needs its path
	EXPECT_TRUE(has(322));   // execveat
	EXPECT_TRUE(has(56));    // clone, whose CLONE_UNTRACED is taken out
	EXPECT_TRUE(has(435));   // clone3
	EXPECT_FALSE(has(1));    // write
	EXPECT_FALSE(has(57));   // fork: no flags
	EXPECT_EQ(host.size(), 5u);
#endif

	run_result r = run_child({"exit", "0"}, o);
	ASSERT_TRUE(WIFEXITED(r.status));
	std::vector<long> seen;
	for (const ev &e : r.events)
		if (e.k == EXIT && std::find(seen.begin(), seen.end(), e.nr) == seen.end())
			seen.push_back(e.nr);
	std::sort(seen.begin(), seen.end());
	// getppid, and the clone and exec calls, which always stop (an exec's
	// exit is that of a successful exec: returning 0, which the driver
	// leaves to the exec tracepoint).
	EXPECT_EQ(seen, (std::vector<long>{173, 220, 221}));
	for (const ev &e : r.events) {
		if (e.k == EXIT && e.nr == 221) {
			EXPECT_EQ(e.ret, 0);
		}
	}
	EXPECT_NE(find(r.events, FORK, r.pid), nullptr);
}

}  // namespace
