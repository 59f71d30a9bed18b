// The tracer's wait loop: ptrace stops in, tracepoint calls out.
#include "driver/kernel/live/tracer.h"
#include "driver/kernel/printk.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <elf.h>
#include <linux/sched.h>
#include <sys/user.h>

#include <dirent.h>

#include "driver/kernel/live/live.h"
#include "driver/kernel/live/syscall_xlat_table.h"
#include "driver/kernel/rcu.h"

extern char **environ;

namespace live {

tracepoint_hooks &hooks() noexcept
{
	static tracepoint_hooks h;
	return h;
}

int status_exit_code(int st) noexcept
{
	if (WIFEXITED(st))
		return WEXITSTATUS(st);
	if (WIFSIGNALED(st))
		return 128 + WTERMSIG(st);
	return 0;
}

namespace {

constexpr u32 ARCH_X86_64 = 0xc000003e;   // AUDIT_ARCH_X86_64
constexpr u32 ARCH_AARCH64 = 0xc00000b7;  // AUDIT_ARCH_AARCH64
constexpr u64 X32_SYSCALL_BIT = 0x40000000;
constexpr u64 PSR_MODE32_BIT = 0x10;  // pstate of a task in 32-bit mode
constexpr u32 SECCOMP_TRACE_DATA = 0x4452;
constexpr s32 A64_EXECVE = 221, A64_EXECVEAT = 281, A64_CLONE = 220, A64_CLONE3 = 435;
constexpr int AT_FDCWD_V = -100;
constexpr unsigned AT_EMPTY_PATH_V = 0x1000;

#if defined(__x86_64__)
constexpr u32 HOST_ARCH = ARCH_X86_64;
#elif defined(__aarch64__)
constexpr u32 HOST_ARCH = ARCH_AARCH64;
#else
#error "the live backend runs on x86_64 and AArch64 hosts"
#endif

u64 read_task_memory(void *ctx, void *to, user_addr_t from, u64 n)
{
	auto *t = static_cast<task_struct *>(ctx);
	struct iovec local{to, n}, remote{reinterpret_cast<void *>(from), n};
	ssize_t got = process_vm_readv(t->pid, &local, 1, &remote, 1, 0);
	return got < 0 ? n : n - static_cast<u64>(got);
}

// A NUL-terminated string of the task's memory, at most size - 1 bytes.
bool read_task_string(const task_struct *t, user_addr_t addr, char *buf, size_t size)
{
	size_t len = 0;
	while (len + 1 < size) {
		size_t chunk = std::min<size_t>(PAGE_SIZE - ((addr + len) & (PAGE_SIZE - 1)), size - 1 - len);
		struct iovec local{buf + len, chunk}, remote{reinterpret_cast<void *>(addr + len), chunk};
		ssize_t got = process_vm_readv(t->pid, &local, 1, &remote, 1, 0);
		if (got <= 0)
			break;
		void *nul = memchr(buf + len, '\0', static_cast<size_t>(got));
		if (nul)
			return true;
		len += static_cast<size_t>(got);
	}
	buf[len] = '\0';
	return len > 0;
}

// Field `key` ("Tgid:") of /proc/TID/status as text, or empty.
std::string proc_status_field(pid_t tid, const char *key)
{
	char path[64], buf[4096];
	snprintf(path, sizeof path, "/proc/%d/status", tid);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return {};
	ssize_t n = read(fd, buf, sizeof buf - 1);
	close(fd);
	if (n <= 0)
		return {};
	buf[n] = '\0';
	size_t klen = strlen(key);
	for (char *line = buf; line && *line;) {
		char *next = strchr(line, '\n');
		if (next)
			*next++ = '\0';
		if (strncmp(line, key, klen) == 0) {
			line += klen;
			while (*line == ' ' || *line == '\t')
				++line;
			return line;
		}
		line = next;
	}
	return {};
}

// Signals the kernel would have discarded when sent, had no tracer been
// there: those the process ignores, and those whose default is to ignore
// them and that it does not catch. A traced task gets them queued (so that
// its tracer sees them) and the kernel drops them at delivery.
bool ignored_without_tracer(pid_t tid, int sig)
{
	if (sig < 1 || sig > 64)
		return false;
	u64 bit = 1ULL << (sig - 1);
	u64 ign = strtoull(proc_status_field(tid, "SigIgn:").c_str(), nullptr, 16);
	if (ign & bit)
		return true;
	bool default_ignore = sig == SIGCHLD || sig == SIGURG || sig == SIGWINCH || sig == SIGCONT;
	if (!default_ignore)
		return false;
	u64 cgt = strtoull(proc_status_field(tid, "SigCgt:").c_str(), nullptr, 16);
	return !(cgt & bit);
}

bool is_stop_signal(int sig) { return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

std::string search_path(const std::string &name)
{
	if (name.find('/') != std::string::npos)
		return name;
	const char *path = getenv("PATH");
	std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
	size_t start = 0;
	while (start <= dirs.size()) {
		size_t end = dirs.find(':', start);
		if (end == std::string::npos)
			end = dirs.size();
		std::string dir = dirs.substr(start, end - start);
		std::string cand = (dir.empty() ? "." : dir) + "/" + name;
		struct stat st;
		if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0)
			return cand;
		start = end + 1;
	}
	return name;
}

void write_all(int fd, const char *s)
{
	size_t len = strlen(s);
	while (len) {
		ssize_t n = write(fd, s, len);
		if (n <= 0)
			return;
		s += n;
		len -= static_cast<size_t>(n);
	}
}

}  // namespace

struct tracer::impl {
	tracer_options opts;
	std::map<pid_t, std::unique_ptr<task_struct>> tasks;
	pid_t root = -1;
	int root_status = 0;
	bool seccomp = false;  // the traced tasks run under our filter
	std::atomic<bool> detach_requested{false};
	bool detaching = false;
	std::atomic<u64> quiescent{0};

	std::vector<int> host_syscalls() const;
	int build_filter(std::vector<sock_filter> &out) const;
	long ptrace_options(bool spawned) const;

	task_struct *find(pid_t tid)
	{
		auto it = tasks.find(tid);
		return it == tasks.end() ? nullptr : it->second.get();
	}
	task_struct *add(pid_t tid)
	{
		auto &slot = tasks[tid];
		if (!slot) {
			slot = std::make_unique<task_struct>();
			slot->pid = tid;
			slot->tgid = tid;
			slot->traced = true;
			list_task(slot.get());
		}
		return slot.get();
	}

	void resume(task_struct *t, int sig);
	void handle(pid_t tid, int status);
	void on_syscall_stop(task_struct *t, bool seccomp_stop);
	void on_entry(task_struct *t, long nr, const u64 args[6], u32 arch, u64 ip, u64 sp);
	void follow_untraced_child(task_struct *t, const u64 args[6]);
	void on_exit(task_struct *t, s64 rval);
	void on_fork(task_struct *parent, pid_t child_tid);
	void on_exec(task_struct *t, pid_t former);
	void on_first_stop(task_struct *t);
	void fire_exit(task_struct *t, int status);
	void detach(task_struct *t, int sig);
	void start_detach();
};

namespace {

// Calls the probe attached to `slot`, if any, as one event in the context
// of `cur`.
template <typename Fn, typename... Args>
void fire(tracepoint_hooks::slot &slot, task_struct *cur, Args... args)
{
	probe_call_begin();
	void *probe = slot.probe.load(std::memory_order_seq_cst);
	if (probe) {
		void *data = slot.data.load(std::memory_order_acquire);
		begin_event();
		set_current(cur);
		rcu_read_lock();
		reinterpret_cast<Fn>(probe)(data, args...);
		rcu_read_unlock();
		set_current(nullptr);
		end_event();
	}
	probe_call_end();
}

}  // namespace

std::vector<int> tracer::impl::host_syscalls() const
{
	std::vector<int> out;
	auto wanted = [&](s32 a64) { return opts.all_syscalls || (a64 >= 0 && a64 < 512 && opts.syscalls.test(a64)); };
	for (int nr = 0; nr < XLAT_HOST_TABLE_SIZE; ++nr) {
		const xlat_row &r = g_xlat_rows[nr];
		if (r.kind == XLAT_NONE)
			continue;
		// The exec calls always stop: the exec tracepoint needs the path
		// before the old program's memory is gone. So do clone and
		// clone3, whose CLONE_UNTRACED the tracer takes out (see
		// follow_untraced_child).
		const bool clones = !strcmp(r.name, "clone") || !strcmp(r.name, "clone3");
		if (wanted(r.a64_nr) || r.a64_nr == A64_EXECVE || r.a64_nr == A64_EXECVEAT || clones)
			out.push_back(nr);
	}
	for (int nr = XLAT_HOST_TABLE_SIZE; nr < 512; ++nr)
		if (nr >= 424 && wanted(nr))
			out.push_back(nr);
	return out;
}

int tracer::impl::build_filter(std::vector<sock_filter> &out) const
{
	scmp_filter_ctx ctx = seccomp_init(opts.all_syscalls ? SCMP_ACT_TRACE(SECCOMP_TRACE_DATA) : SCMP_ACT_ALLOW);
	if (!ctx)
		return -ENOMEM;
	// Calls in 32-bit mode are never recorded: let them run.
	int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW);
	if (rc == 0 && !opts.all_syscalls) {
		for (int nr : host_syscalls()) {
			rc = seccomp_rule_add(ctx, SCMP_ACT_TRACE(SECCOMP_TRACE_DATA), nr, 0);
			if (rc != 0)
				break;
		}
	}
	int fd = -1;
	if (rc == 0) {
		fd = memfd_create("dravik-seccomp", MFD_CLOEXEC);
		rc = fd < 0 ? -errno : seccomp_export_bpf(ctx, fd);
	}
	seccomp_release(ctx);
	if (rc == 0) {
		off_t len = lseek(fd, 0, SEEK_END);
		if (len <= 0 || len % sizeof(sock_filter) != 0) {
			rc = -EINVAL;
		} else {
			out.resize(static_cast<size_t>(len) / sizeof(sock_filter));
			if (pread(fd, out.data(), static_cast<size_t>(len), 0) != len)
				rc = -EIO;
		}
	}
	if (fd >= 0)
		close(fd);
	return rc;
}

long tracer::impl::ptrace_options(bool spawned) const
{
	long o = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
		 PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT;
	if (spawned)
		o |= PTRACE_O_EXITKILL;  // a command started here does not outlive dravik
	if (seccomp)
		o |= PTRACE_O_TRACESECCOMP;
	return o;
}

tracer::tracer(tracer_options opts) : d_(std::make_unique<impl>())
{
	d_->opts = opts;
}

tracer::~tracer()
{
	// Whatever is still traced is let go (an attached process) or, for a
	// command started here, killed by PTRACE_O_EXITKILL when we close.
	for (auto &[tid, t] : d_->tasks) {
		ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
		unlist_task(t.get());
	}
}

std::vector<int> tracer::traced_host_syscalls() const { return d_->host_syscalls(); }

u64 tracer::quiescent_ns() const noexcept { return d_->quiescent.load(std::memory_order_acquire); }

int tracer::spawn(const std::vector<std::string> &argv)
{
	if (argv.empty())
		return -EINVAL;
	std::vector<sock_filter> filter;
	d_->seccomp = !d_->opts.no_seccomp;
	if (d_->seccomp) {
		int rc = d_->build_filter(filter);
		if (rc < 0)
			return rc;
	}
	// Everything the child needs is prepared here: after fork it only makes
	// system calls.
	std::string path = search_path(argv[0]);
	std::vector<char *> cargv;
	for (const std::string &a : argv)
		cargv.push_back(const_cast<char *>(a.c_str()));
	cargv.push_back(nullptr);
	std::string fail_msg = "dravik: cannot run " + argv[0] + ": ";
	struct sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};

	int sync[2];
	if (pipe2(sync, O_CLOEXEC) < 0)
		return -errno;
	pid_t pid = fork();
	if (pid < 0) {
		int e = errno;
		close(sync[0]);
		close(sync[1]);
		return -e;
	}
	if (pid == 0) {
		close(sync[1]);
		char c;
		ssize_t n;
		while ((n = read(sync[0], &c, 1)) < 0 && errno == EINTR) {
		}
		if (n != 1)
			_exit(127);  // the tracer gave up on us
		if (!filter.empty()) {
			if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
				// Without CAP_SYS_ADMIN a filter needs no_new_privs;
				// being traced already keeps exec from raising
				// privileges, so this changes nothing for the program.
				if (errno != EACCES || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
				    syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
					write_all(2, "dravik: cannot install the seccomp filter\n");
					_exit(127);
				}
			}
		}
		execve(path.c_str(), cargv.data(), environ);
		int e = errno;
		write_all(2, fail_msg.c_str());
		write_all(2, strerror(e));
		write_all(2, "\n");
		_exit(e == ENOENT ? 127 : 126);
	}
	close(sync[0]);
	if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void *>(d_->ptrace_options(true))) != 0) {
		int e = errno;
		close(sync[1]);  // the child reads EOF and leaves
		waitpid(pid, nullptr, 0);
		return -e;
	}
	task_struct *t = d_->add(pid);
	t->announced = true;
	d_->root = pid;
	if (write(sync[1], "x", 1) != 1) {
		int e = errno;
		close(sync[1]);
		return -e;
	}
	close(sync[1]);
	return pid;
}

int tracer::attach(pid_t pid)
{
	d_->seccomp = false;
	char dir[64];
	snprintf(dir, sizeof dir, "/proc/%d/task", pid);
	// Threads may appear while we attach: go over the list until a pass
	// finds no thread we do not have.
	bool any = false;
	for (int pass = 0; pass < 100; ++pass) {
		DIR *d = opendir(dir);
		if (!d)
			return any ? 0 : -ESRCH;
		bool added = false;
		while (struct dirent *e = readdir(d)) {
			pid_t tid = static_cast<pid_t>(atoi(e->d_name));
			if (tid <= 0 || d_->find(tid))
				continue;
			if (ptrace(PTRACE_SEIZE, tid, nullptr, reinterpret_cast<void *>(d_->ptrace_options(false))) != 0) {
				if (errno == EPERM && !any) {
					closedir(d);
					return -EPERM;
				}
				continue;  // gone meanwhile, or already ours by auto-attach
			}
			// Stop it once, so that it can be switched to stopping at
			// system calls.
			ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
			task_struct *t = d_->add(tid);
			t->tgid = pid;
			t->announced = true;
			t->recording = true;
			any = added = true;
		}
		closedir(d);
		if (!added)
			break;
	}
	return any ? 0 : -ESRCH;
}

void tracer::request_detach() noexcept { d_->detach_requested.store(true, std::memory_order_relaxed); }

void tracer::impl::resume(task_struct *t, int sig)
{
	// Under our seccomp filter a call stops at its seccomp stop, and only
	// then does the tracer ask for its exit stop; otherwise every call
	// stops at entry and exit.
	int req = (!seccomp || t->in_syscall) ? PTRACE_SYSCALL : PTRACE_CONT;
	ptrace(static_cast<enum __ptrace_request>(req), t->pid, nullptr, reinterpret_cast<void *>(static_cast<long>(sig)));
}

void tracer::impl::detach(task_struct *t, int sig)
{
	ptrace(PTRACE_DETACH, t->pid, nullptr, reinterpret_cast<void *>(static_cast<long>(sig)));
	unlist_task(t);
	tasks.erase(t->pid);
}

void tracer::impl::start_detach()
{
	detaching = true;
	for (auto &[tid, t] : tasks)
		ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
}

void tracer::impl::fire_exit(task_struct *t, int status)
{
	if (t->exited)
		return;
	t->exited = true;
	t->exit_code = status;
	if (!t->recording || !t->announced)
		return;
	fire<sched_process_exit_probe_t>(hooks().sched_process_exit, t, t);
}

// Every task a traced program creates is followed, as the kernel's
// tracepoints see every task. CLONE_UNTRACED would keep the child from the
// tracer, and under the seccomp filter it would be worse: the child inherits
// the filter and no tracer, so every call the filter sends to a tracer would
// fail with ENOSYS, exit included, and the child would spin. The flag is
// taken out of the call at its entry stop. clone has it in its first
// argument; clone3 in the flags word of its argument record, which is
// rewritten in the program's memory.
void tracer::impl::follow_untraced_child(task_struct *t, const u64 args[6])
{
	constexpr u64 UNTRACED = CLONE_UNTRACED;
	// The AArch64 view's flags: a host fork or vfork is a clone there too,
	// never with the flag, and its host registers are left alone.
	if (t->call.nr == A64_CLONE && (t->call.args[0] & UNTRACED)) {
#if defined(__x86_64__)
		struct user_regs_struct regs;
		if (ptrace(PTRACE_GETREGS, t->pid, nullptr, &regs) == 0) {
			regs.rdi &= ~UNTRACED;
			ptrace(PTRACE_SETREGS, t->pid, nullptr, &regs);
		}
#elif defined(__aarch64__)
		struct user_pt_regs regs;
		struct iovec io{&regs, sizeof regs};
		if (ptrace(PTRACE_GETREGSET, t->pid, reinterpret_cast<void *>(NT_PRSTATUS), &io) == 0) {
			regs.regs[0] &= ~UNTRACED;
			ptrace(PTRACE_SETREGSET, t->pid, reinterpret_cast<void *>(NT_PRSTATUS), &io);
		}
#endif
	} else if (t->call.nr == A64_CLONE3 && args[0]) {
		u64 flags = 0;
		struct iovec local{&flags, sizeof flags}, remote{reinterpret_cast<void *>(args[0]), sizeof flags};
		if (process_vm_readv(t->pid, &local, 1, &remote, 1, 0) == sizeof flags && (flags & UNTRACED)) {
			flags &= ~UNTRACED;
			process_vm_writev(t->pid, &local, 1, &remote, 1, 0);
		}
	}
}

void tracer::impl::on_entry(task_struct *t, long nr, const u64 args[6], u32 arch, u64 ip, u64 sp)
{
	t->in_syscall = true;
	t->compat = arch != HOST_ARCH || (arch == ARCH_X86_64 && (static_cast<u64>(nr) & X32_SYSCALL_BIT));
	if (t->compat) {
		// Not recorded; the number is the host's own, the driver drops
		// the call on the 32-bit test before looking at it.
		t->call = a64_syscall{};
		t->call.nr = static_cast<s32>(nr);
		memcpy(t->call.args, args, sizeof t->call.args);
	} else {
		t->call = xlat_host_syscall(nr, args, read_task_memory, t);
		follow_untraced_child(t, args);
	}
	pt_regs &r = t->regs;
	r = pt_regs{};
#if defined(__aarch64__)
	struct iovec io{&r, sizeof(u64) * 34};  // regs[31], sp, pc, pstate
	ptrace(PTRACE_GETREGSET, t->pid, reinterpret_cast<void *>(NT_PRSTATUS), &io);
#endif
	for (int i = 0; i < 6; ++i)
		r.regs[i] = t->call.args[i];
	r.orig_x0 = t->call.args[0];
	r.syscallno = t->call.nr;
	r.sp = sp;
	r.pc = ip;
	r.pstate = t->compat ? PSR_MODE32_BIT : 0;

	// The exec tracepoint's program record: the path, while it can still
	// be read.
	if (!t->compat && (t->call.nr == A64_EXECVE || t->call.nr == A64_EXECVEAT)) {
		t->bprm = linux_binprm{};
		t->bprm_seen = false;
		bool at = t->call.nr == A64_EXECVEAT;
		user_addr_t name = at ? t->call.args[1] : t->call.args[0];
		int dirfd = at ? static_cast<int>(t->call.args[0]) : AT_FDCWD_V;
		char path[PATH_MAX];
		if (!read_task_string(t, name, path, sizeof path))
			path[0] = '\0';
		char *out = t->bprm.filename;
		const size_t room = sizeof t->bprm.filename;
		int n;
		if (dirfd == AT_FDCWD_V || path[0] == '/')
			n = snprintf(out, room, "%s", path);
		else if (path[0] == '\0' && (t->call.args[4] & AT_EMPTY_PATH_V))
			n = snprintf(out, room, "/dev/fd/%d", dirfd);
		else
			// The kernel's formatter: cutting a path too long to exist is
			// meant here, and it does not warn about it at every level.
			n = ksnprintf(out, room, "/dev/fd/%d/%s", dirfd, path);
		// A name longer than a path can be is cut, as the call itself
		// fails with ENAMETOOLONG then.
		if (n < 0)
			out[0] = '\0';
		t->bprm_seen = true;
		// A started command is recorded from its exec on.
		if (t->pid == root)
			t->recording = true;
	}
	if (!t->recording)
		return;
	fire<sys_enter_probe_t>(hooks().sys_enter, t, &t->regs, static_cast<long>(t->call.nr));
}

void tracer::impl::on_exit(task_struct *t, s64 rval)
{
	if (!t->in_syscall)
		return;  // attached in the middle of this call: its entry is unknown
	t->in_syscall = false;
	s64 ret = t->compat ? rval : xlat_result(t->call, rval);
	t->regs.regs[0] = static_cast<u64>(ret);
	if (t->recording)
		fire<sys_exit_probe_t>(hooks().sys_exit, t, &t->regs, static_cast<long>(ret));
	t->call.npatches = 0;
}

void tracer::impl::on_syscall_stop(task_struct *t, bool seccomp_stop)
{
	struct __ptrace_syscall_info info;
	memset(&info, 0, sizeof info);
	if (ptrace(PTRACE_GET_SYSCALL_INFO, t->pid, reinterpret_cast<void *>(sizeof info), &info) <= 0)
		return;
	if (seccomp_stop || info.op == PTRACE_SYSCALL_INFO_SECCOMP) {
		u64 args[6];
		memcpy(args, info.seccomp.args, sizeof args);
		on_entry(t, static_cast<long>(info.seccomp.nr), args, info.arch, info.instruction_pointer,
			 info.stack_pointer);
	} else if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
		u64 args[6];
		memcpy(args, info.entry.args, sizeof args);
		on_entry(t, static_cast<long>(info.entry.nr), args, info.arch, info.instruction_pointer,
			 info.stack_pointer);
	} else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
		on_exit(t, info.exit.rval);
	}
}

void tracer::impl::on_fork(task_struct *parent, pid_t child_tid)
{
	task_struct *c = add(child_tid);
	std::string tgid = proc_status_field(child_tid, "Tgid:");
	c->tgid = tgid.empty() ? child_tid : atoi(tgid.c_str());
	c->announced = true;
	c->recording = parent->recording;
	// The child returns from the same call with 0.
	c->call = parent->call;
	c->regs = parent->regs;
	c->regs.regs[0] = 0;
	c->compat = parent->compat;
	c->fork_return = parent->in_syscall;
	if (parent->recording)
		fire<sched_process_fork_probe_t>(hooks().sched_process_fork, parent, parent, c);
	if (c->held) {
		c->held = false;
		on_first_stop(c);
	}
}

void tracer::impl::on_first_stop(task_struct *t)
{
	if (t->fork_return) {
		t->fork_return = false;
		if (t->recording)
			fire<sys_exit_probe_t>(hooks().sys_exit, t, &t->regs, 0L);
	}
	if (detaching)
		detach(t, 0);
	else
		resume(t, 0);
}

void tracer::impl::on_exec(task_struct *t, pid_t former)
{
	if (former != t->pid) {
		// A thread other than the leader ran exec: the kernel killed
		// every other thread, the leader included, and the exec'ing
		// thread took the leader's id.
		auto it = tasks.find(former);
		if (it != tasks.end()) {
			fire_exit(t, SIGKILL);
			std::unique_ptr<task_struct> moved = std::move(it->second);
			unlist_task(moved.get());
			tasks.erase(it);
			unlist_task(t);
			moved->pid = t->pid;
			tasks[t->pid] = std::move(moved);
			t = tasks[t->pid].get();
			list_task(t);
		}
	}
	if (t->pid == root)
		t->recording = true;
	if (!t->bprm_seen) {
		char link[64];
		snprintf(link, sizeof link, "/proc/%d/exe", t->pid);
		ssize_t n = readlink(link, t->bprm.filename, sizeof t->bprm.filename - 1);
		t->bprm.filename[n > 0 ? n : 0] = '\0';
	}
	t->bprm_seen = false;
	if (t->recording)
		fire<sched_process_exec_probe_t>(hooks().sched_process_exec, t, t, static_cast<s32>(former), &t->bprm);
}

void tracer::impl::handle(pid_t tid, int status)
{
	task_struct *t = find(tid);
	if (WIFEXITED(status) || WIFSIGNALED(status)) {
		if (t) {
			fire_exit(t, status);
			unlist_task(t);
			tasks.erase(tid);
		}
		if (tid == root)
			root_status = status;
		return;
	}
	if (!WIFSTOPPED(status))
		return;
	if (!t) {
		// A new child may report before its parent's fork stop: it waits,
		// stopped, until the fork has been reported.
		t = add(tid);
	}
	int sig = WSTOPSIG(status);
	int event = status >> 16;
	if (!t->announced) {
		if (detaching)
			detach(t, 0);
		else
			t->held = true;
		return;
	}
	if (detaching && event != PTRACE_EVENT_STOP) {
		siginfo_t si;
		bool delivery = event == 0 && sig != (SIGTRAP | 0x80) && ptrace(PTRACE_GETSIGINFO, tid, nullptr, &si) == 0;
		detach(t, delivery ? sig : 0);
		return;
	}
	unsigned long msg = 0;
	switch (event) {
	case 0:
		if (sig == (SIGTRAP | 0x80)) {
			on_syscall_stop(t, false);
			break;
		}
		{
			siginfo_t si;
			if (ptrace(PTRACE_GETSIGINFO, tid, nullptr, &si) != 0) {
				resume(t, 0);
				return;
			}
			if (t->recording && hooks().signal_deliver.probe.load() && !ignored_without_tracer(tid, sig)) {
				// The first 48 bytes of the host's siginfo are the
				// kernel's siginfo on every 64-bit Linux.
				kernel_siginfo ksi;
				memcpy(&ksi, &si, sizeof ksi);
				fire<signal_deliver_probe_t>(hooks().signal_deliver, t, sig, &ksi,
							     static_cast<k_sigaction *>(nullptr));
			}
			resume(t, sig);
			return;
		}
	case PTRACE_EVENT_SECCOMP:
		on_syscall_stop(t, true);
		break;
	case PTRACE_EVENT_FORK:
	case PTRACE_EVENT_VFORK:
	case PTRACE_EVENT_CLONE:
		if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &msg) == 0)
			on_fork(t, static_cast<pid_t>(msg));
		break;
	case PTRACE_EVENT_EXEC:
		if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &msg) == 0)
			on_exec(t, static_cast<pid_t>(msg));
		t = find(tid);
		break;
	case PTRACE_EVENT_EXIT:
		if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &msg) == 0)
			fire_exit(t, static_cast<int>(msg));
		break;
	case PTRACE_EVENT_STOP:
		if (detaching) {
			detach(t, 0);
			return;
		}
		if (t->fork_return) {
			on_first_stop(t);
			return;
		}
		if (is_stop_signal(sig)) {
			// Group-stop: stay stopped until SIGCONT, as without us.
			t->group_stopped = true;
			ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);
			return;
		}
		t->group_stopped = false;
		break;
	default:
		break;
	}
	if (t)
		resume(t, 0);
}

int tracer::run()
{
	for (;;) {
		if (d_->tasks.empty())
			break;
		if (d_->detach_requested.load(std::memory_order_relaxed) && !d_->detaching) {
			// A command under our seccomp filter would fail every
			// filtered call once we are gone: it is followed to its end.
			if (d_->seccomp)
				d_->detach_requested.store(false);
			else
				d_->start_detach();
		}
		int status;
		pid_t tid = waitpid(-1, &status, __WALL);
		if (tid < 0) {
			if (errno == EINTR)
				continue;
			break;  // ECHILD: nothing of ours is left
		}
		d_->handle(tid, status);
		// Every record of this stop has been published (the store
		// releases them); later events get later timestamps.
		d_->quiescent.store(ktime_get_with_offset(TK_OFFS_REAL), std::memory_order_release);
	}
	d_->quiescent.store(~0ULL, std::memory_order_release);
	return d_->root_status;
}

}  // namespace live
