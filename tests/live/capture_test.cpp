// dravik capture from the outside: real programs (tests/live/live_child.cpp)
// run under the dravik tool, whose capture files are read back with the
// consumer library. What is checked is what the traced program really did,
// as the test sees it for itself: ids, arguments, environment, executable,
// exit status, signals and the adopter of an orphan.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/schema/ppm_schema_tables.h"
#include "userspace/capture_file.h"
#include "userspace/event_decoder.h"

namespace {

const std::string k_dravik = std::string(DRAVIK_BINARY_DIR) + "/tools/dravik/dravik";
const std::string k_child = DRAVIK_LIVE_CHILD;

// One event of a capture, its values by parameter name: integers in `num`,
// strings and byte buffers (as they are) in `str`; empty parameters in
// neither.
struct event {
	std::string name;
	bool enter = false;
	s64 tid = 0;
	u64 ts = 0;
	std::map<std::string, s64> num;
	std::map<std::string, std::string> str;

	bool has(const std::string &p) const { return num.count(p) || str.count(p); }
	// A parameter that must be there; a missing one fails the test.
	s64 n(const std::string &p) const
	{
		auto it = num.find(p);
		if (it != num.end())
			return it->second;
		ADD_FAILURE() << name << " has no integer " << p;
		return -999999;
	}
	std::string s(const std::string &p) const
	{
		auto it = str.find(p);
		if (it != str.end())
			return it->second;
		ADD_FAILURE() << name << " has no string " << p;
		return "<missing>";
	}
};

struct run_result {
	pid_t pid = -1;
	int status = -1;  // wait status of dravik
	std::string out, err;
};

class scratch_dir {
public:
	scratch_dir()
	{
		char tmpl[] = "/tmp/dravik-capture-XXXXXX";
		path_ = mkdtemp(tmpl);
	}
	~scratch_dir() { std::filesystem::remove_all(path_); }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

std::string slurp(const std::string &path)
{
	std::ifstream in(path);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);)
		out.push_back(l);
	return out;
}

// Starts dravik with `args`, its standard output and error into files of
// `dir`; returns its pid.
pid_t start_dravik(const std::vector<std::string> &args, const scratch_dir &dir)
{
	const std::string out = dir / "stdout", err = dir / "stderr";
	pid_t pid = fork();
	if (pid == 0) {
		int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(o, 1);
		dup2(e, 2);
		std::vector<char *> argv{const_cast<char *>(k_dravik.c_str())};
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(k_dravik.c_str(), argv.data());
		_exit(126);
	}
	return pid;
}

run_result finish_dravik(pid_t pid, const scratch_dir &dir)
{
	run_result r;
	r.pid = pid;
	while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
	}
	r.out = slurp(dir / "stdout");
	r.err = slurp(dir / "stderr");
	return r;
}

run_result run_dravik(const std::vector<std::string> &args, const scratch_dir &dir)
{
	return finish_dravik(start_dravik(args, dir), dir);
}

std::vector<event> read_capture(const std::string &path)
{
	std::vector<event> out;
	dravik::CaptureReader reader(path);
	EXPECT_TRUE(reader.header_ok());
	for (;;) {
		dravik::CaptureRead r = reader.next();
		if (r.status != dravik::CaptureStatus::record) {
			EXPECT_EQ(r.status, dravik::CaptureStatus::end) << r.error;
			break;
		}
		auto ev = dravik::decode_event(r.bytes, 0);
		if (!ev) {
			ADD_FAILURE() << ev.error();
			continue;
		}
		event e;
		e.name = std::string(ev->name());
		e.enter = ev->is_enter();
		e.tid = ev->tid;
		e.ts = ev->ts;
		for (const dravik::DecodedParam &p : ev->params()) {
			const std::string name(p.name());
			if (auto *v = std::get_if<s64>(&p.value))
				e.num[name] = *v;
			else if (auto *u = std::get_if<u64>(&p.value))
				e.num[name] = static_cast<s64>(*u);
			else if (auto *s = std::get_if<std::string_view>(&p.value))
				e.str[name] = std::string(*s);
			else if (auto *b = std::get_if<std::span<const u8>>(&p.value))
				e.str[name] = std::string(b->begin(), b->end());
		}
		out.push_back(std::move(e));
	}
	return out;
}

// The exit events of generic system calls of `tid` with native number `nr`.
std::vector<const event *> generic_calls(const std::vector<event> &evs, s64 tid, s64 nr)
{
	std::vector<const event *> out;
	for (const event &e : evs)
		if (e.name == "syscall" && !e.enter && e.tid == tid && e.num.count("nativeID") && e.n("nativeID") == nr)
			out.push_back(&e);
	return out;
}

const event *first(const std::vector<event> &evs, const std::string &name, s64 tid, size_t *at = nullptr)
{
	for (size_t i = 0; i < evs.size(); ++i)
		if (evs[i].name == name && evs[i].tid == tid) {
			if (at)
				*at = i;
			return &evs[i];
		}
	return nullptr;
}

std::string joined(std::initializer_list<const char *> parts)
{
	std::string s;
	for (const char *p : parts) {
		s += p;
		s += '\0';
	}
	return s;
}

constexpr s64 A64_GETPPID = 173, A64_SCHED_YIELD = 124;

TEST(Capture, TheCommandsExitStatusOrSignalBecomesDravikS)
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
		scratch_dir dir;
		std::vector<std::string> args{"capture", "-o", "/dev/null", "--", k_child};
		args.insert(args.end(), c.args.begin(), c.args.end());
		run_result r = run_dravik(args, dir);
		const std::string what = c.args.front();
		ASSERT_EQ(WIFEXITED(r.status), c.exited) << what << ": " << r.err;
		EXPECT_EQ(c.exited ? WEXITSTATUS(r.status) : WTERMSIG(r.status), c.value) << what;
		// dravik's own death by the signal leaves no core of dravik.
		if (!c.exited) {
			EXPECT_FALSE(WCOREDUMP(r.status)) << what;
		}
	}
}

TEST(Capture, EventsOfAProcessItsChildAndAnOrphan)
{
	scratch_dir dir;
	const std::string file = dir / "capture.dvk";
	run_result r = run_dravik({"capture", "-w", file, "--stats", "--", k_child, "capture", "7"}, dir);
	ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
	ASSERT_EQ(WEXITSTATUS(r.status), 7) << r.err;
	const std::vector<event> evs = read_capture(file);
	ASSERT_FALSE(evs.empty());

	// In timestamp order, from the command's exec on.
	for (size_t i = 1; i < evs.size(); ++i)
		EXPECT_LE(evs[i - 1].ts, evs[i].ts) << "event " << i;
	const event &exec = evs.front();
	ASSERT_EQ(exec.name, "execve");
	const s64 root = exec.tid;
	EXPECT_EQ(exec.n("res"), 0);
	EXPECT_EQ(exec.n("pid"), root);
	EXPECT_EQ(exec.n("ptid"), r.pid);  // dravik started it
	EXPECT_EQ(exec.s("exe"), k_child);
	EXPECT_EQ(exec.s("args"), joined({"capture", "7"}));
	EXPECT_EQ(exec.s("filename"), k_child);
	struct stat st;
	ASSERT_EQ(stat(k_child.c_str(), &st), 0);
	EXPECT_EQ(exec.n("exe_ino"), static_cast<s64>(st.st_ino));
	EXPECT_EQ(exec.n("exe_ino_mtime"), static_cast<s64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
	EXPECT_EQ(exec.s("trusted_exepath"), std::filesystem::canonical(k_child).string());
	EXPECT_EQ(exec.n("uid"), static_cast<s64>(geteuid()));
	EXPECT_EQ(exec.n("gid"), static_cast<s64>(getegid()));
	EXPECT_EQ(exec.s("comm"), std::filesystem::path(k_child).filename().string().substr(0, 15));

	// Calls without events of their own, numbered as AArch64 numbers them,
	// with their machine-independent code.
	for (s64 nr : {A64_GETPPID, A64_SCHED_YIELD}) {
		auto calls = generic_calls(evs, root, nr);
		ASSERT_EQ(calls.size(), 1u) << nr;
		EXPECT_EQ(calls[0]->n("ID"), static_cast<s64>(g_syscall_table[nr].syscall_code)) << nr;
	}

	// The child's fork event: its own ids and the facts it inherited.
	size_t fork_at = 0;
	const event *fork = nullptr;
	for (size_t i = 0; i < evs.size() && !fork; ++i)
		if (evs[i].name == "clone" && evs[i].tid != root && evs[i].n("res") == 0) {
			fork = &evs[i];
			fork_at = i;
		}
	ASSERT_NE(fork, nullptr);
	const s64 child = fork->tid;
	EXPECT_EQ(fork->n("pid"), child);
	EXPECT_EQ(fork->n("ptid"), root);
	EXPECT_EQ(fork->s("exe"), k_child);
	EXPECT_EQ(fork->s("args"), joined({"capture", "7"}));
	struct rlimit nofile;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &nofile), 0);
	EXPECT_EQ(fork->n("fdlimit"), static_cast<s64>(nofile.rlim_cur));
	for (size_t i = 0; i < fork_at; ++i)
		EXPECT_NE(evs[i].tid, child) << "event " << i << " of the child before its fork";
	// The parent's side of the call returns the child.
	bool parent_side = false;
	for (const event &e : evs)
		parent_side = parent_side || (e.name == "clone" && e.tid == root && e.n("res") == child);
	EXPECT_TRUE(parent_side);

	// The child's exec: the arguments and the environment it was given.
	size_t cexec_at = 0;
	const event *cexec = first(evs, "execve", child, &cexec_at);
	ASSERT_NE(cexec, nullptr);
	EXPECT_GT(cexec_at, fork_at);
	EXPECT_EQ(cexec->s("args"), joined({"leaf", "two words", "x"}));
	EXPECT_EQ(cexec->s("env"), joined({"DRAVIK_TEST=capture", "EMPTY="}));
	EXPECT_EQ(cexec->n("ptid"), root);

	// The child leaves an orphan; its exit names the adopter, who is the
	// orphan's parent the next time it asks.
	const event *cexit = first(evs, "procexit", child);
	ASSERT_NE(cexit, nullptr);
	EXPECT_EQ(cexit->n("status"), 0);
	const event *orphan_fork = nullptr;
	for (const event &e : evs)
		if (e.name == "clone" && e.n("res") == 0 && e.n("ptid") == child)
			orphan_fork = &e;
	ASSERT_NE(orphan_fork, nullptr);
	const event *named = first(evs, "kill", orphan_fork->tid);
	ASSERT_NE(named, nullptr);
	EXPECT_EQ(named->n("sig"), 0);
	const s64 adopter = named->n("pid");
	if (adopter != 1)
		GTEST_SKIP() << "a child subreaper (" << adopter << ") adopts orphans here, which user space cannot see";
	EXPECT_EQ(cexit->n("reaper_tid"), adopter);

	// The signals: SIGTERM the command sent itself, SIGCHLD from its child.
	std::map<s64, s64> senders;
	for (const event &e : evs)
		if (e.name == "signaldeliver") {
			EXPECT_EQ(e.n("dpid"), root);
			senders[e.n("sig")] = e.n("spid");
		}
	EXPECT_EQ(senders, (std::map<s64, s64>{{SIGTERM, root}, {SIGCHLD, child}}));

	// Its exit comes last of its events, with its status.
	size_t exit_at = 0;
	const event *pexit = first(evs, "procexit", root, &exit_at);
	ASSERT_NE(pexit, nullptr);
	EXPECT_EQ(pexit->n("status"), 7 << 8);
	EXPECT_EQ(pexit->n("ret"), 7);
	for (size_t i = exit_at + 1; i < evs.size(); ++i)
		EXPECT_NE(evs[i].tid, root);

	// --stats: every event the rings counted is in the file or a drop.
	std::map<std::string, s64> total;
	for (const std::string &l : lines_of(r.err)) {
		if (l.rfind("dravik capture: all CPUs: ", 0) != 0)
			continue;
		std::istringstream words(l.substr(26));
		for (std::string w; words >> w;)
			total[w.substr(0, w.find('='))] = std::atoll(w.c_str() + w.find('=') + 1);
	}
	ASSERT_TRUE(total.count("evt")) << r.err;
	EXPECT_GE(total["evt"], static_cast<s64>(evs.size()) + total["dr_buf"] + total["dr_pf"]);
}

TEST(Capture, AProgramRunFromAMemoryFileIsToldApart)
{
	constexpr s64 EXE_FROM_MEMFD = 0x4;
	scratch_dir dir;
	const std::string file = dir / "capture.dvk";
	run_result r = run_dravik({"capture", "-w", file, "-e", "getppid", "--", k_child, "memfd"}, dir);
	ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
	std::vector<event> execs;
	for (const event &e : read_capture(file))
		if (e.name == "execve")
			execs.push_back(e);
	ASSERT_EQ(execs.size(), 2u);
	EXPECT_EQ(execs[0].n("flags") & EXE_FROM_MEMFD, 0);
	EXPECT_EQ(execs[1].n("flags") & EXE_FROM_MEMFD, EXE_FROM_MEMFD);
	EXPECT_EQ(execs[1].s("trusted_exepath"), "/memfd:dravik (deleted)");
	// fexecve runs the descriptor's file, named as the kernel names it.
	EXPECT_EQ(execs[1].s("filename").rfind("/dev/fd/", 0), 0u) << execs[1].s("filename");
	EXPECT_EQ(execs[1].s("args"), joined({"exit", "0", "--leaf"}));
}

TEST(Capture, CallsLeftOutStopNothingAndRecordNothing)
{
	scratch_dir dir;
	const std::string file = dir / "capture.dvk";
	run_result r = run_dravik({"capture", "-w", file, "-e", "getppid", "--", k_child, "capture", "3"}, dir);
	ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
	ASSERT_EQ(WEXITSTATUS(r.status), 3);
	const std::vector<event> evs = read_capture(file);
	ASSERT_FALSE(evs.empty());
	const s64 root = evs.front().tid;
	EXPECT_EQ(generic_calls(evs, root, A64_GETPPID).size(), 1u);
	EXPECT_TRUE(generic_calls(evs, root, A64_SCHED_YIELD).empty());
	// What remains are the process events, and a new task's return from
	// clone, which its fork event stands for.
	for (const event &e : evs) {
		if (e.name == "syscall") {
			EXPECT_EQ(e.n("nativeID"), A64_GETPPID);
		} else if (e.name == "clone") {
			EXPECT_EQ(e.n("res"), 0);
		} else {
			EXPECT_TRUE(e.name == "execve" || e.name == "procexit" || e.name == "signaldeliver") << e.name;
		}
	}
}

TEST(Capture, TheProgramKeepsItsStreamsAndEventsGoWhereTold)
{
	scratch_dir dir;
	// By default events go to standard error; the program's output is its
	// own.
	run_result plain = run_dravik({"capture", "--", "/bin/echo", "hello", "--not-an-option"}, dir);
	ASSERT_TRUE(WIFEXITED(plain.status) && WEXITSTATUS(plain.status) == 0) << plain.err;
	EXPECT_EQ(plain.out, "hello --not-an-option\n");
	EXPECT_NE(plain.err.find(" < execve res=0 "), std::string::npos) << plain.err;

	const std::string json = dir / "events.json";
	run_result to_file = run_dravik({"capture", "--json", "-o", json, "--", "/bin/echo", "hi"}, dir);
	ASSERT_TRUE(WIFEXITED(to_file.status) && WEXITSTATUS(to_file.status) == 0) << to_file.err;
	EXPECT_EQ(to_file.out, "hi\n");
	EXPECT_EQ(to_file.err.find(" < "), std::string::npos) << to_file.err;
	const auto lines = lines_of(slurp(json));
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(nlohmann::json::parse(lines.front()).at("name"), "execve");
	for (const std::string &l : lines)
		EXPECT_TRUE(nlohmann::json::parse(l).contains("params")) << l;

	// A capture file, printed by dravik read as dravik capture prints it.
	const std::string file = dir / "capture.dvk";
	run_result cap = run_dravik({"capture", "-w", file, "--", "/bin/echo", "hi"}, dir);
	ASSERT_TRUE(WIFEXITED(cap.status) && WEXITSTATUS(cap.status) == 0) << cap.err;
	EXPECT_EQ(cap.err.find(" < "), std::string::npos) << cap.err;
	run_result read = run_dravik({"read", file}, dir);
	ASSERT_TRUE(WIFEXITED(read.status) && WEXITSTATUS(read.status) == 0) << read.err;
	const auto text = lines_of(read.out);
	ASSERT_EQ(text.size(), read_capture(file).size());
	EXPECT_NE(text.front().find(" < execve res=0 "), std::string::npos) << text.front();
}

TEST(Capture, AttachesToARunningProcessAndLetsItGo)
{
	pid_t beat = fork();
	if (beat == 0) {
		// Long enough for dravik to set up under a sanitizer too.
		execl(k_child.c_str(), k_child.c_str(), "beat", "1000", static_cast<char *>(nullptr));
		_exit(127);
	}
	ASSERT_GT(beat, 0);
	scratch_dir dir;
	const std::string file = dir / "capture.dvk";
	pid_t dravik = start_dravik({"capture", "--buffer", "1048576", "-w", file, "-p", std::to_string(beat)}, dir);
	// Attached once the kernel names dravik as the tracer.
	auto tracer_of = [beat] {
		std::ifstream in("/proc/" + std::to_string(beat) + "/status");
		for (std::string l; std::getline(in, l);)
			if (l.rfind("TracerPid:", 0) == 0)
				return std::atoi(l.c_str() + 10);
		return -1;
	};
	for (int i = 0; i < 400 && tracer_of() != dravik; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	ASSERT_EQ(tracer_of(), dravik);
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	kill(dravik, SIGINT);
	run_result r = finish_dravik(dravik, dir);
	ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
	EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
	EXPECT_EQ(tracer_of(), 0);

	// It runs on untraced and ends as it would have.
	int st = 0;
	ASSERT_EQ(waitpid(beat, &st, 0), beat);
	ASSERT_TRUE(WIFEXITED(st));
	EXPECT_EQ(WEXITSTATUS(st), 5);

	// Its calls while attached, and no exit: it was let go first.
	const std::vector<event> evs = read_capture(file);
	EXPECT_FALSE(generic_calls(evs, beat, A64_GETPPID).empty());
	for (const event &e : evs) {
		EXPECT_EQ(e.tid, beat);
		EXPECT_NE(e.name, "procexit");
	}
}

TEST(Capture, RefusedCommandLinesAreOneLineAndNonZero)
{
	const std::vector<std::vector<std::string>> cases = {
		{"capture"},
		{"capture", "--bogus", "--", "/bin/true"},
		{"capture", "/bin/echo", "-n", "x"},
		{"capture", "-p", "1", "--", "/bin/true"},
		{"capture", "-e", "no_such_call", "--", "/bin/true"},
		{"capture", "--tracepoints", "no_such_tracepoint", "--", "/bin/true"},
		{"capture", "--snaplen", "many", "--", "/bin/true"},
		{"capture", "--sample", "3", "--", "/bin/true"},
		{"capture", "--buffer", "1000", "--", "/bin/true"},
		{"capture", "-o", "/nonexistent/dir/out", "--", "/bin/true"},
		{"capture", "--", "/nonexistent/program"},
		{"capture", "--", "/etc/passwd"},
	};
	for (const auto &args : cases) {
		scratch_dir dir;
		run_result r = run_dravik(args, dir);
		std::string what;
		for (const std::string &a : args)
			what += a + " ";
		ASSERT_TRUE(WIFEXITED(r.status)) << what;
		EXPECT_NE(WEXITSTATUS(r.status), 0) << what;
		EXPECT_EQ(lines_of(r.err).size(), 1u) << what << "\n" << r.err;
		EXPECT_TRUE(r.out.empty()) << what;
	}
}

}  // namespace
