// `dravik capture`: the system calls and process activity of real programs,
// recorded by the driver over the live backend and read back through its
// devices like any consumer reads them.
//
//   dravik capture [options] -- CMD [ARGS...]   runs CMD and follows it and
//                                               every task it creates
//   dravik capture [options] -p PID             follows a running process and
//                                               its threads until dravik is
//                                               interrupted or it ends, then
//                                               lets it go
//
// Two threads: this one is the tracer (ptrace answers only the thread that
// attached), a second one is the consumer: it opens, configures and reads
// the devices, so that events are decoded and written while the traced
// program runs on. The consumer hands events out in timestamp order up to
// the tracer's quiescent time, before which every event is complete, so
// records of several CPUs' rings never come out of order.
//
// The command runs as it would without dravik: its standard streams are
// dravik's own, its signals reach it, and its wait status becomes dravik's:
// the same exit code, or death by the same signal.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "driver/kernel/live/live.h"
#include "driver/kernel/live/syscall_xlat.h"
#include "driver/kernel/live/tracer.h"
#include "driver/kernel/printk.h"
#include "driver/src/main/ppm_record.h"
#include "tools/dravik/commands.h"
#include "userspace/capture_file.h"
#include "userspace/consumer.h"
#include "userspace/event_decoder.h"
#include "userspace/event_format.h"

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILURE_TO_START = 127;

// The tracepoints the live backend has; the two page-fault slots are not
// among them.
constexpr u32 DEFAULT_SLOTS[] = {TP_SLOT_SYS_ENTER,     TP_SLOT_SYS_EXIT,        TP_SLOT_SCHED_PROCESS_EXIT,
				 TP_SLOT_SCHED_SWITCH,  TP_SLOT_SIGNAL_DELIVER,  TP_SLOT_SCHED_PROC_FORK,
				 TP_SLOT_SCHED_PROC_EXEC};

struct capture_options {
	std::vector<std::string> command;
	int pid = 0;
	std::string output;
	std::string capture_file;
	bool json = false;
	std::string syscalls;
	bool skip_failed = false;
	u32 snaplen = 0;
	bool snaplen_given = false;
	bool dyn_snaplen = false;
	u32 sample = 1;
	u64 buffer = 0;
	bool buffer_given = false;
	std::string tracepoints;
	bool stats = false;
};

// What the options resolve to.
struct capture_plan {
	bool all_syscalls = true;
	std::vector<u32> syscalls;  // AArch64 numbers
	std::vector<u32> slots;
};

std::vector<std::string> split_list(const std::string &list, char sep = ',')
{
	std::vector<std::string> out;
	size_t start = 0;
	while (start <= list.size()) {
		size_t end = list.find(sep, start);
		if (end == std::string::npos)
			end = list.size();
		std::string item = list.substr(start, end - start);
		if (!item.empty())
			out.push_back(item);
		start = end + 1;
	}
	return out;
}

// Resolves the options; an error text when one of them names nothing.
std::optional<std::string> make_plan(const capture_options &o, capture_plan &plan)
{
	if (!o.syscalls.empty()) {
		plan.all_syscalls = false;
		for (const std::string &name : split_list(o.syscalls)) {
			s32 nr = -1;
			char *end = nullptr;
			long v = std::strtol(name.c_str(), &end, 10);
			if (end && *end == '\0' && v >= 0 && v <= static_cast<long>(PPM_MAX_SYSCALL_NR))
				nr = static_cast<s32>(v);
			else
				nr = live::a64_syscall_number(name.c_str());
			if (nr < 0 || nr > static_cast<s32>(PPM_MAX_SYSCALL_NR))
				return fmt::format("unknown system call '{}'", name);
			plan.syscalls.push_back(static_cast<u32>(nr));
		}
		if (plan.syscalls.empty())
			return std::string("--syscalls names no system call");
	}
	if (o.tracepoints.empty()) {
		plan.slots.assign(std::begin(DEFAULT_SLOTS), std::end(DEFAULT_SLOTS));
	} else {
		for (const std::string &name : split_list(o.tracepoints)) {
			u32 slot = TP_SLOT_COUNT;
			for (u32 s = 0; s < TP_SLOT_COUNT; ++s)
				if (name == kmod_prog_names[s])
					slot = s;
			if (slot == TP_SLOT_COUNT)
				return fmt::format("unknown tracepoint '{}'", name);
			plan.slots.push_back(slot);
		}
	}
	return std::nullopt;
}

bool wants(const capture_plan &plan, u32 slot)
{
	return std::find(plan.slots.begin(), plan.slots.end(), slot) != plan.slots.end();
}

// Whether argv[0] names a program the tracer can run, searched in PATH as
// exec does; the reason when it does not.
bool find_program(const std::string &name, int *err)
{
	auto runnable = [](const std::string &p, int *why) {
		struct stat st;
		if (stat(p.c_str(), &st) != 0) {
			*why = errno;
			return false;
		}
		if (S_ISDIR(st.st_mode) || access(p.c_str(), X_OK) != 0) {
			*why = EACCES;
			return false;
		}
		return true;
	};
	if (name.find('/') != std::string::npos)
		return runnable(name, err);
	const char *path = getenv("PATH");
	*err = ENOENT;
	for (const std::string &dir : split_list(path ? path : "/usr/local/bin:/usr/bin:/bin", ':')) {
		int why = 0;
		if (runnable(dir + "/" + name, &why))
			return true;
		// As exec reports it: a program found but not runnable wins over
		// the directories that lack it.
		if (why == EACCES)
			*err = EACCES;
	}
	return false;
}

// One line of dravik's own to standard error. Standard error may be a pipe
// whose reader has gone: the line is lost then, and nothing else happens.
void note(const std::string &what)
{
	const std::string line = "dravik capture: " + what + "\n";
	[[maybe_unused]] ssize_t n = write(STDERR_FILENO, line.data(), line.size());
}

// ---- the driver's log ----

// Lines the driver logs while the capture runs are kept, not mixed into the
// events: the setup's last error explains a refused setting, and the rest
// are counted and listed with --stats.
struct driver_log {
	std::mutex lock;
	std::map<std::string, u64> errors;  // text -> times logged
	std::string last_error;
	u64 total_errors = 0;
};

driver_log &log_state()
{
	static driver_log l;
	return l;
}

void log_sink(int level, const char *text)
{
	if (level > LOGLEVEL_ERR)
		return;
	driver_log &l = log_state();
	std::lock_guard g(l.lock);
	try {
		++l.errors[text];
	} catch (...) {
	}
	l.last_error = text;
	++l.total_errors;
}

// ---- output ----

// Whole lines into one file descriptor, in large writes: the traced program
// may share it (standard error), and a line is never split between two
// writes.
class line_writer {
public:
	explicit line_writer(int fd) : fd_(fd) {}
	void add(const std::string &line)
	{
		if (err_)
			return;  // the reader has gone: the lines go nowhere
		buf_ += line;
		buf_ += '\n';
		if (buf_.size() >= 1 << 16)
			flush();
	}
	// 0, or the error number of the first write that failed.
	int flush()
	{
		size_t done = 0;
		while (!err_ && done < buf_.size()) {
			ssize_t n = write(fd_, buf_.data() + done, buf_.size() - done);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				err_ = n < 0 ? errno : EIO;
			else
				done += static_cast<size_t>(n);
		}
		buf_.clear();
		return err_;
	}

private:
	int fd_;
	std::string buf_;
	int err_ = 0;
};

// ---- the consumer thread ----

struct session {
	session(const capture_options &o, const capture_plan &p) : opts(o), plan(p) {}

	const capture_options &opts;
	const capture_plan &plan;

	std::mutex lock;
	std::condition_variable cv;
	enum class phase { setting_up, ready, failed, started, start_failed } state = phase::setting_up;
	std::string error;
	const live::tracer *tracer = nullptr;
	std::atomic<bool> done{false};

	int text_fd = -1;  // -1: no text output
	bool output_failed = false;
	std::string output_error;

	void set(phase p)
	{
		std::lock_guard g(lock);
		state = p;
		cv.notify_all();
	}
};

// A record held back because an older one may still be on its way.
struct held_record {
	u64 ts;
	u64 seq;
	u32 cpu;
	std::vector<u8> bytes;
	bool operator>(const held_record &o) const { return ts != o.ts ? ts > o.ts : seq > o.seq; }
};

class event_sink {
public:
	event_sink(session &s, std::unique_ptr<dravik::CaptureWriter> w)
		: s_(s), writer_(std::move(w))
	{
		if (s.text_fd >= 0)
			text_ = std::make_unique<line_writer>(s.text_fd);
	}

	void emit(u32 cpu, std::span<const u8> bytes)
	{
		if (writer_) {
			try {
				writer_->write(bytes);
			} catch (const std::exception &e) {
				fail(e.what());
				writer_.reset();
			}
		}
		if (!text_)
			return;
		auto ev = dravik::decode_event(bytes, cpu);
		if (!ev) {
			text_->add(fmt::format("# CPU {}: a record that does not decode: {}", cpu, ev.error()));
			return;
		}
		text_->add(s_.opts.json ? dravik::event_to_json(*ev).dump() : dravik::format_event_text(*ev));
	}

	void flush()
	{
		if (text_) {
			if (int err = text_->flush())
				fail("cannot write the events: " + std::string(strerror(err)));
		}
	}

	void finish()
	{
		flush();
		if (writer_) {
			try {
				writer_->close();
			} catch (const std::exception &e) {
				fail(e.what());
			}
		}
	}

private:
	void fail(const std::string &why)
	{
		if (!s_.output_failed)
			s_.output_error = why;
		s_.output_failed = true;
	}

	session &s_;
	std::unique_ptr<dravik::CaptureWriter> writer_;
	std::unique_ptr<line_writer> text_;
};

// Everything the rings hold up to `fence`, oldest first. Returns the
// records handed out.
u64 drain(dravik::Consumer &c, event_sink &out, u64 fence,
	  std::priority_queue<held_record, std::vector<held_record>, std::greater<>> &held, u64 &seq)
{
	u64 n = 0;
	auto emit_held = [&] {
		const held_record &h = held.top();
		out.emit(h.cpu, h.bytes);
		held.pop();
		++n;
	};
	for (;;) {
		auto ev = c.next();
		if (!ev)
			break;
		while (!held.empty() && held.top().ts <= ev->ts && held.top().ts <= fence)
			emit_held();
		if (ev->ts <= fence && (held.empty() || ev->ts < held.top().ts)) {
			out.emit(ev->cpu, ev->bytes);
			++n;
			continue;
		}
		held.push({ev->ts, seq++, ev->cpu, std::vector<u8>(ev->bytes.begin(), ev->bytes.end())});
		// Every ring's front is younger than the fence now: what comes
		// next may not be complete yet.
		if (ev->ts > fence)
			break;
	}
	while (!held.empty() && held.top().ts <= fence)
		emit_held();
	return n;
}

void print_stats(const std::vector<dravik::RingStats> &rings)
{
	dravik::RingStats total;
	std::string lines;
	auto line = [](const std::string &who, const dravik::RingStats &s) {
		return fmt::format(
			"{}: evt={} dr_buf={} dr_buf_clone_fork_x={} dr_buf_execve_x={} dr_buf_connect_e={} "
			"dr_buf_connect_x={} dr_buf_open_e={} dr_buf_open_x={} dr_buf_dir_file_x={} dr_buf_other_x={} "
			"dr_buf_close_exit={} dr_buf_proc_exit={} dr_pf={} pr={} cs={}\n",
			who, s.evt, s.dr_buf, s.dr_buf_clone_fork_x, s.dr_buf_execve_x, s.dr_buf_connect_e,
			s.dr_buf_connect_x, s.dr_buf_open_e, s.dr_buf_open_x, s.dr_buf_dir_file_x, s.dr_buf_other_x,
			s.dr_buf_close_exit, s.dr_buf_proc_exit, s.dr_pf, s.pr, s.cs);
	};
	for (const dravik::RingStats &s : rings) {
		total.evt += s.evt;
		total.dr_buf += s.dr_buf;
		total.dr_buf_clone_fork_x += s.dr_buf_clone_fork_x;
		total.dr_buf_execve_x += s.dr_buf_execve_x;
		total.dr_buf_connect_e += s.dr_buf_connect_e;
		total.dr_buf_connect_x += s.dr_buf_connect_x;
		total.dr_buf_open_e += s.dr_buf_open_e;
		total.dr_buf_open_x += s.dr_buf_open_x;
		total.dr_buf_dir_file_x += s.dr_buf_dir_file_x;
		total.dr_buf_other_x += s.dr_buf_other_x;
		total.dr_buf_close_exit += s.dr_buf_close_exit;
		total.dr_buf_proc_exit += s.dr_buf_proc_exit;
		total.dr_pf += s.dr_pf;
		total.pr += s.pr;
		total.cs += s.cs;
		if (s.evt || s.dropped() || s.cs)
			lines += line(fmt::format("dravik capture: CPU {}", s.cpu), s);
	}
	lines += line("dravik capture: all CPUs", total);
	driver_log &l = log_state();
	{
		std::lock_guard g(l.lock);
		for (const auto &[text, times] : l.errors)
			lines += fmt::format("dravik capture: driver error, {} time{}: {}\n", times, times == 1 ? "" : "s", text);
	}
	[[maybe_unused]] ssize_t n = write(STDERR_FILENO, lines.data(), lines.size());
}

void consumer_thread(session &s)
{
	// Signals for dravik are the tracer thread's: they interrupt its wait.
	sigset_t set;
	sigemptyset(&set);
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
		sigaddset(&set, sig);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);

	std::unique_ptr<dravik::Consumer> c;
	dravik::CaptureHeader header;
	try {
		dravik::ConsumerOptions co;
		if (s.opts.buffer_given)
			co.module_params = fmt::format("g_buffer_bytes_dim={}", s.opts.buffer);
		c = std::make_unique<dravik::Consumer>(co);
		// Each ring open reset the settings: they are made once all are open.
		if (s.plan.all_syscalls)
			c->enable_all_syscalls();
		else
			for (u32 nr : s.plan.syscalls)
				c->enable_syscall(nr);
		for (u32 slot : s.plan.slots)
			c->enable_tracepoint(slot);
		if (s.opts.skip_failed)
			c->set_skip_failed(true);
		if (s.opts.snaplen_given)
			c->set_snaplen(s.opts.snaplen);
		if (s.opts.dyn_snaplen)
			c->set_dynamic_snaplen(true);
		if (s.opts.sample > 1)
			c->enable_dropping(s.opts.sample);
		header.driver_version = c->driver_version();
		header.api_version = c->api_version();
		header.schema_version = c->schema_version();
		header.cpu_count = static_cast<u32>(c->cpus().size());
		header.ring_bytes = c->ring_bytes();
		header.start_ns = ktime_get_with_offset(TK_OFFS_REAL);
	} catch (const std::exception &e) {
		std::string why = e.what();
		driver_log &l = log_state();
		{
			std::lock_guard g(l.lock);
			if (!l.last_error.empty())
				why += " (" + l.last_error + ")";
		}
		c.reset();
		{
			std::lock_guard g(s.lock);
			s.error = why;
		}
		s.set(session::phase::failed);
		return;
	}
	{
		// The driver's lines from the setup are no errors of the capture.
		driver_log &l = log_state();
		std::lock_guard g(l.lock);
		l.errors.clear();
		l.total_errors = 0;
	}
	s.set(session::phase::ready);
	{
		std::unique_lock g(s.lock);
		s.cv.wait(g, [&] { return s.state == session::phase::started || s.state == session::phase::start_failed; });
		if (s.state == session::phase::start_failed)
			return;
	}

	// The capture file is made now that the command runs: a descriptor
	// open while it was started would have been inherited by it.
	std::unique_ptr<dravik::CaptureWriter> writer;
	if (!s.opts.capture_file.empty()) {
		try {
			writer = std::make_unique<dravik::CaptureWriter>(s.opts.capture_file, header);
		} catch (const std::exception &e) {
			s.output_failed = true;
			s.output_error = e.what();
		}
	}
	event_sink out(s, std::move(writer));
	std::priority_queue<held_record, std::vector<held_record>, std::greater<>> held;
	u64 seq = 0;
	int idle_ms = 1;
	for (;;) {
		// The tracer sets the fence to its largest value before `done`.
		const bool last = s.done.load(std::memory_order_acquire);
		const u64 fence = s.tracer->quiescent_ns();
		const u64 n = drain(*c, out, fence, held, seq);
		if (last && n == 0 && held.empty())
			break;
		if (n == 0) {
			out.flush();
			// The devices offer no wake-up: consumers poll, more slowly
			// while nothing comes.
			std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
			idle_ms = std::min(idle_ms * 2, 16);
		} else {
			idle_ms = 1;
		}
	}
	out.finish();
	const auto framing = c->framing_errors();
	for (const std::string &f : framing)
		note(f);
	if (s.opts.stats)
		print_stats(c->stats());
	c.reset();
}

// ---- signals ----

std::atomic<pid_t> g_child{0};
std::atomic<live::tracer *> g_attached{nullptr};
volatile sig_atomic_t g_pending_signal = 0;

// A started command gets the terminal's signals (SIGINT, SIGQUIT) from the
// terminal itself, and dravik stays until it ends; other signals sent to
// dravik are passed on to it. An attached process is let go, unharmed.
// Before either, the signal is kept, and dravik ends by it once the setup
// is undone.
void on_signal(int sig)
{
	if (live::tracer *t = g_attached.load()) {
		t->request_detach();
		return;
	}
	pid_t child = g_child.load();
	if (child > 0) {
		if (sig != SIGINT && sig != SIGQUIT)
			kill(child, sig);
		return;
	}
	g_pending_signal = sig;
}

void install_handlers()
{
	struct sigaction sa{};
	sa.sa_handler = &on_signal;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0;  // no SA_RESTART: the tracer's wait must see EINTR
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
		sigaction(sig, &sa, nullptr);
	// Events written to a pipe that closed are a failed write, reported
	// at the end; dravik does not die of it (and take the command along).
	// A handler, not SIG_IGN, which the command would inherit.
	sa.sa_handler = [](int) {};
	sigaction(SIGPIPE, &sa, nullptr);
}

// Ends dravik as the command ended: its exit code, or the same signal.
[[noreturn]] void end_like(int status)
{
	fflush(stdout);
	fflush(stderr);
	if (WIFSIGNALED(status)) {
		const int sig = WTERMSIG(status);
		// dravik's own death by the signal must not leave a core of dravik.
		struct rlimit none{0, 0};
		setrlimit(RLIMIT_CORE, &none);
		signal(sig, SIG_DFL);
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, sig);
		sigprocmask(SIG_UNBLOCK, &set, nullptr);
		kill(getpid(), sig);
		// A signal whose default is not to end (none is, after a death by
		// it) would return here.
		_exit(128 + sig);
	}
	_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

int fail(const std::string &why, int code)
{
	note(why);
	return code;
}

int run_capture(capture_options &o, std::vector<std::string> command)
{
	if (command.empty() == (o.pid == 0))
		return fail(o.pid ? "-p and a command exclude each other" : "a command to run (after --) or -p PID is needed",
			    EXIT_USAGE);
	capture_plan plan;
	if (auto err = make_plan(o, plan))
		return fail(*err, EXIT_USAGE);
	if (o.sample == 0)
		return fail("--sample must be at least 1", EXIT_USAGE);

	if (!command.empty()) {
		int err = 0;
		if (!find_program(command.front(), &err))
			return fail(fmt::format("cannot run {}: {}", command.front(), strerror(err)), EXIT_FAILURE_TO_START);
	}

	session s(o, plan);
	// Text goes to standard error unless -o names a file, or -w alone asks
	// for a capture file instead.
	int text_fd = -1;
	if (!o.output.empty()) {
		text_fd = open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (text_fd < 0)
			return fail(fmt::format("cannot create {}: {}", o.output, strerror(errno)), 1);
	} else if (o.capture_file.empty()) {
		text_fd = STDERR_FILENO;
	}
	s.text_fd = text_fd;
	if (!o.capture_file.empty()) {
		// Made for real once the command runs (see consumer_thread); its
		// directory is checked now.
		int fd = open(o.capture_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
		if (fd < 0)
			return fail(fmt::format("cannot create {}: {}", o.capture_file, strerror(errno)), 1);
		close(fd);
	}

	install_handlers();
	live::set_log_sink(&log_sink);
	std::thread consumer([&s] { consumer_thread(s); });
	{
		std::unique_lock g(s.lock);
		s.cv.wait(g, [&] { return s.state != session::phase::setting_up; });
	}
	if (s.state == session::phase::failed) {
		consumer.join();
		return fail(s.error, 1);
	}

	// Only the calls the consumer wants stop the command (seccomp); the
	// exec calls always do.
	live::tracer_options topt;
	const bool calls = wants(plan, TP_SLOT_SYS_ENTER) || wants(plan, TP_SLOT_SYS_EXIT);
	topt.all_syscalls = calls && plan.all_syscalls;
	if (calls && !plan.all_syscalls)
		for (u32 nr : plan.syscalls)
			topt.syscalls.set(nr);
	live::tracer tracer(topt);
	s.tracer = &tracer;

	if (int sig = g_pending_signal) {
		// Interrupted while setting up: nothing was started.
		s.set(session::phase::start_failed);
		consumer.join();
		end_like(sig);
	}
	int rc;
	if (o.pid) {
		rc = tracer.attach(o.pid);
		if (rc == 0) {
			g_attached = &tracer;
			if (g_pending_signal)
				tracer.request_detach();
		}
	} else {
		rc = tracer.spawn(command);
		if (rc > 0) {
			g_child = rc;
			if (int sig = g_pending_signal; sig && sig != SIGINT && sig != SIGQUIT)
				kill(rc, sig);
		}
	}
	if (rc < 0) {
		s.set(session::phase::start_failed);
		consumer.join();
		if (o.pid)
			return fail(fmt::format("cannot attach to process {}: {}", o.pid, strerror(-rc)), 1);
		return fail(fmt::format("cannot run {}: {}", command.front(), strerror(-rc)), EXIT_FAILURE_TO_START);
	}
	s.set(session::phase::started);

	const int status = tracer.run();
	s.done.store(true, std::memory_order_release);
	consumer.join();
	live::set_log_sink(nullptr);
	if (text_fd > STDERR_FILENO)
		close(text_fd);

	if (s.output_failed)
		note(s.output_error);
	{
		driver_log &l = log_state();
		std::lock_guard g(l.lock);
		if (l.total_errors && !o.stats)
			note(fmt::format("the driver logged {} error{}; --stats lists them", l.total_errors,
					 l.total_errors == 1 ? "" : "s"));
	}
	if (o.pid)
		return s.output_failed ? 1 : 0;
	end_like(status);
}

}  // namespace

void register_capture_command(CLI::App &app)
{
	auto opts = std::make_shared<capture_options>();
	auto *cmd = app.add_subcommand(
		"capture", "Run a command (or follow a running process) and record its system calls and process events");
	cmd->add_option("-p,--pid", opts->pid, "Follow the running process PID and all its threads; let it go when "
					       "dravik is interrupted")
		->check(CLI::PositiveNumber)
		->type_name("PID");
	cmd->add_option("-o,--output", opts->output, "Write the events to FILE instead of standard error")->type_name("FILE");
	cmd->add_option("-w,--write", opts->capture_file,
			"Write the records to the capture FILE (dravik read prints it); without -o no text is written")
		->type_name("FILE");
	cmd->add_flag("--json", opts->json, "One JSON object per event and line");
	cmd->add_option("-e,--syscalls", opts->syscalls,
			"Record only these system calls: a comma-separated LIST of names (AArch64 names, or the "
			"host's, which name the AArch64 calls they become) or numbers")
		->type_name("LIST");
	cmd->add_flag("--skip-failed", opts->skip_failed, "Do not record the exit of failed system calls");
	auto *snaplen =
		cmd->add_option("--snaplen", opts->snaplen, "Bytes of I/O buffers to keep (default 80)")->type_name("N");
	cmd->add_flag("--dyn-snaplen", opts->dyn_snaplen, "Keep more bytes of recognised protocols");
	cmd->add_option("--sample", opts->sample,
			"Keep 1/RATIO of every second (a power of two up to 128), marking the gaps")
		->type_name("RATIO");
	auto *buffer = cmd->add_option("--buffer", opts->buffer,
			"Bytes of each CPU's ring: a power of two, a multiple of the page size, above 8192 (default: "
			"the driver's, 8 MiB)")
		->type_name("BYTES");
	cmd->add_option("--tracepoints", opts->tracepoints,
			"Record only these tracepoints: a comma-separated LIST of sys_enter, sys_exit, "
			"sched_process_exit, sched_switch, signal_deliver, sched_process_fork, sched_process_exec "
			"(default: all of them)")
		->type_name("LIST");
	cmd->add_flag("--stats", opts->stats, "Print the rings' counters (events, drops) and the driver's errors at the end");
	cmd->footer(
		"Usage: dravik capture [OPTIONS] -- CMD [ARGS...]\n"
		"       dravik capture [OPTIONS] -p PID\n"
		"Events go to standard error unless -o or -w say otherwise. The command's standard streams, signals\n"
		"and exit status are its own; dravik ends with its exit code, or by the same signal.\n"
		"sched_switch can be enabled but records nothing: context switches of a program are not visible\n"
		"from user space. Events whose parameters are not written yet are counted as drops (--stats).");
	cmd->add_option("command", opts->command, "The command to run and its arguments, after --");
	// Whatever the options do not take is left for the callback to judge:
	// after "--" every word is the command's, in order; without it a word
	// that looks like an option is one this command does not have.
	cmd->prefix_command();
	cmd->callback([opts, cmd, snaplen, buffer] {
		opts->snaplen_given = snaplen->count() > 0;
		opts->buffer_given = buffer->count() > 0;
		std::vector<std::string> rest = cmd->remaining();
		std::erase(rest, std::string("--"));
		if (!rest.empty()) {
			set_dravik_exit_code(fail(fmt::format("unknown option {} (a command's own options go after --: "
							      "dravik capture [OPTIONS] -- CMD [ARGS...])",
							      rest.front()),
						  EXIT_USAGE));
			return;
		}
		set_dravik_exit_code(run_capture(*opts, opts->command));
	});
}
