// Task state read from /proc, lazily and once per event: the kernel layer's
// questions about tasks, credentials, pid namespaces, thread groups and
// memory descriptors, as the live backend answers them.
//
// Stand-ins, for what a real kernel knows and user space cannot see:
// - the child-subreaper flags answer false;
// - a task's start time has the clock-tick precision of /proc (10 ms);
// - real_parent is the parent process's leader (the kernel's is the thread
//   that created it);
// - the descriptor table is the process's: threads share one, processes do
//   not (CLONE_FILES between processes is not seen);
// - ids and namespace levels are those seen from dravik's own pid namespace,
//   which is the initial one when dravik runs on the host.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "driver/kernel/binfmts.h"
#include "driver/kernel/common/shared_memory.h"
#include "driver/kernel/cpumask.h"
#include "driver/kernel/cred.h"
#include "driver/kernel/live/live.h"
#include "driver/kernel/live/live_task.h"
#include "driver/kernel/mm.h"
#include "driver/kernel/mm_exe.h"
#include "driver/kernel/percpu.h"
#include "driver/kernel/pid_namespace.h"
#include "driver/kernel/sched_signal.h"

struct user_namespace {
	u64 ino = 0;
	s32 sample_tid = 0;  // a task in it, whose uid_map and gid_map tell its mapping
};

struct pid_namespace {
	u64 ino = 0;
	u32 level = 0;
	s32 sample_tid = 0;
};

struct files_struct {
	int unused = 0;
};

// Credentials, as /proc/TID/status shows them at this event.
struct cred {
	u32 uid[4] = {};
	u32 gid[4] = {};
	u64 cap_inh = 0, cap_prm = 0, cap_eff = 0;
	struct user_namespace *ns = nullptr;
};

struct user_namespace init_user_ns;
struct pid_namespace init_pid_ns;
task_struct init_task;  // the swapper: pid 0, its own parent

namespace live {
namespace {

std::mutex g_lock;
std::map<s32, task_struct *> g_listed;
std::map<s32, std::unique_ptr<task_struct>> g_shadows;
std::map<u64, std::unique_ptr<user_namespace>> g_user_ns;
std::map<u64, std::unique_ptr<pid_namespace>> g_pid_ns;
std::map<s32, std::unique_ptr<cred>> g_creds;
std::map<s32, std::unique_ptr<files_struct>> g_files;

}  // namespace

ssize_t read_file(const char *path, char *buf, size_t size) noexcept
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	size_t len = 0;
	while (len + 1 < size) {
		ssize_t n = read(fd, buf + len, size - 1 - len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		len += static_cast<size_t>(n);
	}
	close(fd);
	buf[len] = '\0';
	return static_cast<ssize_t>(len);
}

namespace {

u64 ns_inode(s32 tid, const char *which) noexcept
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/ns/%s", tid, which);
	struct stat st;
	return stat(path, &st) == 0 ? st.st_ino : 0;
}

template <size_t N>
u32 parse_ids(const char *p, s32 (&out)[N]) noexcept
{
	u32 n = 0;
	char *end;
	while (n < N) {
		long v = strtol(p, &end, 10);
		if (end == p)
			break;
		out[n++] = static_cast<s32>(v);
		p = end;
	}
	return n;
}

}  // namespace

// Outside an event nothing is cached: the answer is read into storage of
// the calling thread's own, so that a consumer's control command never
// writes a cache the tracer reads.
const proc_stat &stat_of(const task_struct *t) noexcept
{
	if (event_serial() == 0) {
		thread_local proc_stat fresh;
		fresh = proc_stat{};
		read_proc_stat(t->pid, fresh);
		return fresh;
	}
	auto *m = const_cast<task_struct *>(t);
	if (!m->stat.valid()) {
		proc_stat s;
		// The tracer's own records keep the file open while they are
		// listed: one event, one read.
		read_proc_stat(t->pid, s, m->traced ? &m->stat_fd : nullptr);
		m->stat.set(s);
	}
	return m->stat.value;
}

const proc_status &status_of(const task_struct *t) noexcept
{
	if (event_serial() == 0) {
		thread_local proc_status fresh;
		fresh = proc_status{};
		read_proc_status(t->pid, fresh);
		return fresh;
	}
	auto *m = const_cast<task_struct *>(t);
	if (!m->status.valid()) {
		proc_status s;
		read_proc_status(t->pid, s);
		m->status.set(s);
	}
	return m->status.value;
}

bool read_proc_stat(s32 tid, proc_stat &out, int *stat_fd) noexcept
{
	char path[64], buf[2048];
	if (stat_fd) {
		// One read from the start of a file kept open: /proc makes the
		// whole line at once.
		if (*stat_fd < 0) {
			snprintf(path, sizeof path, "/proc/%d/stat", tid);
			*stat_fd = open(path, O_RDONLY | O_CLOEXEC);
		}
		ssize_t n = *stat_fd < 0 ? -1 : pread(*stat_fd, buf, sizeof buf - 1, 0);
		if (n <= 0)
			return false;
		buf[n] = '\0';
	} else {
		snprintf(path, sizeof path, "/proc/%d/stat", tid);
		if (read_file(path, buf, sizeof buf) <= 0)
			return false;
	}
	// comm (field 2) may hold spaces and parentheses: fields are counted
	// from the last ')'.
	char *p = strrchr(buf, ')');
	char *open_paren = strchr(buf, '(');
	if (!p || !open_paren || open_paren > p)
		return false;
	size_t comm_len = std::min<size_t>(static_cast<size_t>(p - open_paren - 1), sizeof out.comm - 1);
	memcpy(out.comm, open_paren + 1, comm_len);
	out.comm[comm_len] = '\0';
	unsigned long long f[52] = {};
	int field = 3;
	p += 2;
	while (*p && field < 52) {
		if (field == 3) {
			++p;  // the state letter
		} else {
			f[field] = strtoull(p, &p, 10);
		}
		while (*p == ' ')
			++p;
		++field;
	}
	out.ok = true;
	out.tty_nr = static_cast<u32>(f[7]);
	out.flags = static_cast<u32>(f[9]);
	out.min_flt = f[10];
	out.maj_flt = f[12];
	out.utime = f[14];
	out.stime = f[15];
	out.start_ticks = f[22];
	out.processor = field > 39 ? static_cast<int>(f[39]) : -1;
	out.arg_start = f[48];
	out.arg_end = f[49];
	out.env_start = f[50];
	out.env_end = f[51];
	return true;
}

bool read_proc_status(s32 tid, proc_status &out) noexcept
{
	char path[64], buf[8192];
	snprintf(path, sizeof path, "/proc/%d/status", tid);
	if (read_file(path, buf, sizeof buf) <= 0)
		return false;
	out.ok = true;
	for (char *line = buf; line && *line;) {
		char *next = strchr(line, '\n');
		if (next)
			*next++ = '\0';
		char *v = strchr(line, ':');
		if (v) {
			*v++ = '\0';
			if (!strcmp(line, "Tgid"))
				out.tgid = atoi(v);
			else if (!strcmp(line, "PPid"))
				out.ppid = atoi(v);
			else if (!strcmp(line, "Uid") || !strcmp(line, "Gid")) {
				u32 *ids = line[0] == 'U' ? out.uid : out.gid;
				for (int i = 0; i < 4; ++i)
					ids[i] = static_cast<u32>(strtoul(v, &v, 10));
			} else if (!strcmp(line, "CapInh"))
				out.cap_inh = strtoull(v, nullptr, 16);
			else if (!strcmp(line, "CapPrm"))
				out.cap_prm = strtoull(v, nullptr, 16);
			else if (!strcmp(line, "CapEff"))
				out.cap_eff = strtoull(v, nullptr, 16);
			else if (!strcmp(line, "NStgid"))
				out.levels = parse_ids(v, out.ns_tgid);
			else if (!strcmp(line, "NSpid"))
				parse_ids(v, out.ns_pid);
			else if (!strcmp(line, "NSpgid"))
				parse_ids(v, out.ns_pgid);
			else if (!strcmp(line, "VmSize"))
				out.vm_size_kb = strtoul(v, nullptr, 10);
			else if (!strcmp(line, "RssAnon"))
				out.rss_anon_kb = strtoul(v, nullptr, 10);
			else if (!strcmp(line, "RssFile"))
				out.rss_file_kb = strtoul(v, nullptr, 10);
			else if (!strcmp(line, "RssShmem"))
				out.rss_shmem_kb = strtoul(v, nullptr, 10);
			else if (!strcmp(line, "VmSwap"))
				out.vm_swap_kb = strtoul(v, nullptr, 10);
		}
		line = next;
	}
	return true;
}

void list_task(task_struct *task) noexcept
{
	std::lock_guard g(g_lock);
	try {
		g_listed[task->pid] = task;
	} catch (...) {
	}
}

void unlist_task(task_struct *task) noexcept
{
	if (task->stat_fd >= 0) {
		close(task->stat_fd);
		task->stat_fd = -1;
	}
	std::lock_guard g(g_lock);
	auto it = g_listed.find(task->pid);
	if (it != g_listed.end() && it->second == task)
		g_listed.erase(it);
}

task_struct *task_for_tid(s32 tid) noexcept
{
	if (tid <= 0)
		return &init_task;
	std::lock_guard g(g_lock);
	auto it = g_listed.find(tid);
	if (it != g_listed.end())
		return it->second;
	try {
		auto &slot = g_shadows[tid];
		if (!slot) {
			slot = std::make_unique<task_struct>();
			slot->pid = tid;
			proc_status s;
			slot->tgid = read_proc_status(tid, s) && s.tgid ? s.tgid : tid;
			slot->announced = true;
		}
		return slot.get();
	} catch (...) {
		return &init_task;
	}
}

namespace {

// A namespace inode of a task, read once per event.
u64 cached_ns_inode(const task_struct *t, event_cache<u64> task_struct::*slot, const char *which) noexcept
{
	auto *m = const_cast<task_struct *>(t);
	if (event_serial() == 0)
		return ns_inode(t->pid, which);
	event_cache<u64> &c = m->*slot;
	if (!c.valid())
		c.set(ns_inode(t->pid, which));
	return c.value;
}

user_namespace *user_ns_of(const task_struct *t) noexcept
{
	const s32 tid = t->pid;
	u64 ino = cached_ns_inode(t, &task_struct::user_ns_ino, "user");
	// dravik's own namespace stands for the initial one (the task of pid 1
	// may not let itself be looked at).
	static const u64 init_ino = ns_inode(static_cast<s32>(getpid()), "user");
	if (!ino || ino == init_ino)
		return &init_user_ns;
	std::lock_guard g(g_lock);
	try {
		auto &slot = g_user_ns[ino];
		if (!slot) {
			slot = std::make_unique<user_namespace>();
			slot->ino = ino;
			slot->sample_tid = tid;
		}
		return slot.get();
	} catch (...) {
		return &init_user_ns;
	}
}

pid_namespace *pid_ns_by_inode(u64 ino, u32 level, s32 tid) noexcept
{
	// Level 0 is dravik's own namespace, which stands for the initial one:
	// /proc numbers every task from there.
	if (!ino || level == 0)
		return &init_pid_ns;
	std::lock_guard g(g_lock);
	try {
		auto &slot = g_pid_ns[ino];
		if (!slot) {
			slot = std::make_unique<pid_namespace>();
			slot->ino = ino;
			slot->level = level;
			slot->sample_tid = tid;
		}
		return slot.get();
	} catch (...) {
		return &init_pid_ns;
	}
}

// The id `id` has inside user namespace `ns`, from a map file of a task in
// it ("inside outside count" lines); (u32)-1 when unmapped.
u32 map_id(const user_namespace *ns, const char *file, u32 id) noexcept
{
	if (ns == &init_user_ns)
		return id;
	char path[64], buf[4096];
	snprintf(path, sizeof path, "/proc/%d/%s", ns->sample_tid, file);
	if (read_file(path, buf, sizeof buf) <= 0)
		return 0xFFFFFFFFu;
	char *p = buf;
	for (;;) {
		char *end;
		unsigned long inside = strtoul(p, &end, 10);
		if (end == p)
			break;
		unsigned long outside = strtoul(end, &p, 10);
		unsigned long count = strtoul(p, &p, 10);
		if (id >= outside && id - outside < count)
			return static_cast<u32>(inside + (id - outside));
	}
	return 0xFFFFFFFFu;
}

cred *cred_of(const task_struct *t) noexcept
{
	const proc_status &s = status_of(t);
	std::lock_guard g(g_lock);
	try {
		auto &slot = g_creds[t->pid];
		if (!slot)
			slot = std::make_unique<cred>();
		memcpy(slot->uid, s.uid, sizeof s.uid);
		memcpy(slot->gid, s.gid, sizeof s.gid);
		slot->cap_inh = s.cap_inh;
		slot->cap_prm = s.cap_prm;
		slot->cap_eff = s.cap_eff;
		return slot.get();
	} catch (...) {
		return nullptr;
	}
}

// The threads of a process, from /proc/TGID/task, in directory order: read
// by the first step of a walk over them (thread_group_first) and kept for
// its next steps, so that one walk reads the directory once.
struct thread_list {
	s32 tgid = 0;
	std::vector<s32> tids;
};

thread_list &walked_threads()
{
	thread_local thread_list list;
	return list;
}

const std::vector<s32> &threads_of(s32 tgid, bool fresh)
{
	thread_list &l = walked_threads();
	if (!fresh && l.tgid == tgid)
		return l.tids;
	l.tgid = tgid;
	l.tids.clear();
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/task", tgid);
	DIR *d = opendir(path);
	if (!d)
		return l.tids;
	while (struct dirent *e = readdir(d)) {
		s32 tid = atoi(e->d_name);
		if (tid > 0)
			l.tids.push_back(tid);
	}
	closedir(d);
	return l.tids;
}

unsigned int parse_cpu_list(const char *path, bool *mask) noexcept
{
	char buf[1024];
	if (read_file(path, buf, sizeof buf) <= 0)
		return 0;
	unsigned int top = 0;
	for (char *p = buf; *p && *p != '\n';) {
		char *end;
		unsigned long a = strtoul(p, &end, 10), b = a;
		if (end == p)
			break;
		if (*end == '-')
			b = strtoul(end + 1, &end, 10);
		for (unsigned long c = a; c <= b && c < NR_CPUS; ++c) {
			if (mask)
				mask[c] = true;
			top = static_cast<unsigned int>(c + 1);
		}
		p = *end == ',' ? end + 1 : end;
	}
	return top;
}

}  // namespace
}  // namespace live

// ---- sched.h ----

bool test_tsk_thread_flag(const task_struct *tsk, int flag) { return flag == TIF_32BIT && tsk->compat; }

u32 task_flags(const task_struct *tsk)
{
	// A traced task is never a kernel thread: those cannot be traced.
	if (tsk == &init_task)
		return PF_KTHREAD;
	u32 flags = live::stat_of(tsk).flags & ~PF_KTHREAD;
	// The tracer reports an exit at the task's exit stop, where the kernel
	// has not yet marked it exiting; its exit tracepoint comes after.
	if (tsk->exited)
		flags |= PF_EXITING;
	return flags;
}

pt_regs *task_pt_regs(task_struct *tsk) { return &tsk->regs; }

task_struct *task_real_parent(const task_struct *tsk)
{
	if (tsk == &init_task || tsk->pid == 1)
		return &init_task;
	const live::proc_status &s = live::status_of(tsk);
	return s.ok ? live::task_for_tid(s.ppid) : &init_task;
}

unsigned long task_maj_flt(const task_struct *tsk) { return live::stat_of(tsk).maj_flt; }
unsigned long task_min_flt(const task_struct *tsk) { return live::stat_of(tsk).min_flt; }

mm_struct *task_mm(const task_struct *tsk)
{
	if (tsk == &init_task)
		return nullptr;
	return &live::task_for_tid(tsk->tgid)->mm;
}

// ---- mm.h, mm_exe.h ----

long get_mm_counter(const mm_struct *mm, int member)
{
	const live::proc_status &s = live::status_of(mm->owner);
	unsigned long kb = member == MM_FILEPAGES ? s.rss_file_kb
			 : member == MM_ANONPAGES ? s.rss_anon_kb
			 : member == MM_SWAPENTS  ? s.vm_swap_kb
			 : member == MM_SHMEMPAGES ? s.rss_shmem_kb
						   : 0;
	return static_cast<long>(kb / (PAGE_SIZE / 1024));
}

unsigned long mm_total_vm(const mm_struct *mm) { return live::status_of(mm->owner).vm_size_kb / (PAGE_SIZE / 1024); }

void mm_arg_area(const mm_struct *mm, user_addr_t *start, user_addr_t *end)
{
	const live::proc_stat &s = live::stat_of(mm->owner);
	*start = s.arg_start;
	*end = s.arg_end;
}

void mm_env_area(const mm_struct *mm, user_addr_t *start, user_addr_t *end)
{
	const live::proc_stat &s = live::stat_of(mm->owner);
	*start = s.env_start;
	*end = s.env_end;
}

// vmalloc memory is shared memory, so that remap_pfn_range can map the same
// pages into a consumer's address space (common/shared_memory.cpp).
void *vmalloc(unsigned long size) { return kshared::alloc(size); }
void vfree(const void *addr)
{
	if (addr)
		kshared::release(addr);
}
void *kmalloc(size_t size, gfp_t) { return malloc(size); }
void kfree(const void *addr) { free(const_cast<void *>(addr)); }

unsigned long __get_free_pages(gfp_t, unsigned int order)
{
	return reinterpret_cast<unsigned long>(aligned_alloc(PAGE_SIZE, PAGE_SIZE << order));
}

void free_pages(unsigned long addr, unsigned int) { free(reinterpret_cast<void *>(addr)); }

// ---- cpumask.h, percpu.h: the host's CPUs ----

unsigned int nr_cpu_ids()
{
	static const unsigned int n = [] {
		unsigned int top = live::parse_cpu_list("/sys/devices/system/cpu/possible", nullptr);
		if (!top) {
			long c = sysconf(_SC_NPROCESSORS_CONF);
			top = c > 0 ? static_cast<unsigned int>(c) : 1;
		}
		return top < NR_CPUS ? top : NR_CPUS;
	}();
	return n;
}

bool cpu_possible(unsigned int cpu)
{
	static bool mask[NR_CPUS];
	static const bool read = (live::parse_cpu_list("/sys/devices/system/cpu/possible", mask), true);
	(void)read;
	return cpu < nr_cpu_ids() && (mask[cpu] || !mask[0]);
}

bool cpu_online(unsigned int cpu)
{
	// Online CPUs change at any time: read afresh (control path only).
	bool mask[NR_CPUS] = {};
	if (!live::parse_cpu_list("/sys/devices/system/cpu/online", mask))
		return cpu_possible(cpu);
	return cpu < NR_CPUS && mask[cpu];
}

unsigned int num_possible_cpus()
{
	unsigned int n = 0;
	for (unsigned int c = 0; c < nr_cpu_ids(); ++c)
		n += cpu_possible(c);
	return n;
}

unsigned int num_online_cpus()
{
	bool mask[NR_CPUS] = {};
	live::parse_cpu_list("/sys/devices/system/cpu/online", mask);
	unsigned int n = 0;
	for (bool b : mask)
		n += b;
	return n;
}

void *__alloc_percpu(size_t size, size_t)
{
	size_t bytes = percpu_stride(size) * nr_cpu_ids();
	void *p = aligned_alloc(PERCPU_STRIDE_ALIGN, bytes);
	if (p)
		memset(p, 0, bytes);
	return p;
}

void free_percpu(void *ptr) { free(ptr); }

// ---- binfmts.h ----

const char *binprm_filename(const struct linux_binprm *bprm) { return bprm->filename; }

// ---- sched_signal.h ----

int task_exit_code(const task_struct *tsk) { return tsk->exit_code; }

task_struct *thread_group_first(const task_struct *tsk)
{
	try {
		const std::vector<s32> &t = live::threads_of(tsk->tgid, true);
		return t.empty() ? nullptr : live::task_for_tid(t.front());
	} catch (...) {
		return nullptr;
	}
}

task_struct *thread_group_next(const task_struct *tsk, const task_struct *thread)
{
	try {
		const std::vector<s32> &t = live::threads_of(tsk->tgid, false);
		for (size_t i = 0; i + 1 < t.size(); ++i)
			if (t[i] == thread->pid)
				return live::task_for_tid(t[i + 1]);
	} catch (...) {
	}
	return nullptr;
}

bool task_has_children(const task_struct *tsk)
{
	char path[96], buf[64];
	snprintf(path, sizeof path, "/proc/%d/task/%d/children", tsk->tgid, tsk->pid);
	return live::read_file(path, buf, sizeof buf) > 0;
}

bool signal_is_child_subreaper(const task_struct *) { return false; }
bool signal_has_child_subreaper(const task_struct *) { return false; }

unsigned long task_rlimit(const task_struct *tsk, unsigned int limit)
{
	struct rlimit r;
	if (prlimit(tsk->tgid, static_cast<__rlimit_resource>(limit), nullptr, &r) != 0)
		return RLIM_INFINITY;
	return r.rlim_cur;
}

char *__get_task_comm(char *buf, size_t buf_size, const task_struct *tsk)
{
	// The stat line the event reads anyway carries the name.
	const live::proc_stat &st = live::stat_of(tsk);
	const char *comm = st.ok ? st.comm : "";
	if (buf_size) {
		strncpy(buf, comm, buf_size - 1);
		buf[buf_size - 1] = '\0';
	}
	return buf;
}

u64 task_start_time(const task_struct *tsk)
{
	static const long hz = sysconf(_SC_CLK_TCK);
	return live::stat_of(tsk).start_ticks * (1000000000ULL / static_cast<u64>(hz > 0 ? hz : 100));
}

struct files_struct *task_files(const task_struct *tsk)
{
	std::lock_guard g(live::g_lock);
	try {
		auto &slot = live::g_files[tsk->tgid];
		if (!slot)
			slot = std::make_unique<files_struct>();
		return slot.get();
	} catch (...) {
		return nullptr;
	}
}

// ---- cred.h ----

u32 from_kuid(const struct user_namespace *ns, kuid_t kuid) { return live::map_id(ns, "uid_map", kuid.val); }
u32 from_kgid(const struct user_namespace *ns, kgid_t kgid) { return live::map_id(ns, "gid_map", kgid.val); }

const struct cred *get_current_cred() { return task_cred_rcu(get_current()); }
void put_cred(const struct cred *) {}

const struct cred *task_cred_rcu(const task_struct *tsk)
{
	cred *c = live::cred_of(tsk);
	if (c)
		c->ns = live::user_ns_of(tsk);
	return c;
}

const struct cred *task_real_cred_rcu(const task_struct *tsk) { return task_cred_rcu(tsk); }

kuid_t cred_euid(const struct cred *cred) { return {cred ? cred->uid[1] : 0xFFFFFFFFu}; }
kgid_t cred_egid(const struct cred *cred) { return {cred ? cred->gid[1] : 0xFFFFFFFFu}; }
struct user_namespace *cred_user_ns(const struct cred *cred) { return cred && cred->ns ? cred->ns : &init_user_ns; }
kernel_cap_t cred_cap_inheritable(const struct cred *cred) { return cred ? cred->cap_inh : 0; }
kernel_cap_t cred_cap_permitted(const struct cred *cred) { return cred ? cred->cap_prm : 0; }
kernel_cap_t cred_cap_effective(const struct cred *cred) { return cred ? cred->cap_eff : 0; }

kuid_t audit_get_loginuid(const task_struct *tsk)
{
	char path[64], buf[32];
	snprintf(path, sizeof path, "/proc/%d/loginuid", tsk->pid);
	if (live::read_file(path, buf, sizeof buf) <= 0)
		return INVALID_UID;
	return {static_cast<u32>(strtoul(buf, nullptr, 10))};
}

// ---- pid_namespace.h ----

struct pid_namespace *task_active_pid_ns(const task_struct *tsk)
{
	const live::proc_status &s = live::status_of(tsk);
	if (!s.ok)
		return nullptr;
	u32 level = s.levels ? s.levels - 1 : 0;
	return live::pid_ns_by_inode(live::cached_ns_inode(tsk, &task_struct::pid_ns_ino, "pid"), level, tsk->pid);
}

s32 __task_pid_nr_ns(const task_struct *tsk, enum pid_type type, struct pid_namespace *ns)
{
	const live::proc_status &s = live::status_of(tsk);
	if (!s.ok || !s.levels)
		return 0;
	u32 level = ns ? ns->level : s.levels - 1;
	if (level >= s.levels)
		return 0;
	switch (type) {
	case PIDTYPE_PID:
		return s.ns_pid[level];
	case PIDTYPE_TGID:
		return s.ns_tgid[level];
	case PIDTYPE_PGID:
		return s.ns_pgid[level];
	default:
		return 0;
	}
}

u32 task_pid_level(const task_struct *tsk)
{
	const live::proc_status &s = live::status_of(tsk);
	return s.levels ? s.levels - 1 : 0;
}

task_struct *pid_ns_child_reaper(const struct pid_namespace *ns)
{
	if (ns == &init_pid_ns)
		return live::task_for_tid(1);
	// The task that is 1 in `ns`: up from a task of it, by parents.
	s32 tid = ns->sample_tid;
	for (int i = 0; i < 64 && tid > 1; ++i) {
		live::proc_status s;
		if (!live::read_proc_status(tid, s))
			break;
		if (ns->level < s.levels && s.ns_pid[ns->level] == 1)
			return live::task_for_tid(tid);
		tid = s.ppid;
	}
	return nullptr;
}

struct pid_namespace *task_pid_ns_for_children(const task_struct *tsk)
{
	u64 ino = live::ns_inode(tsk->pid, "pid_for_children");
	if (!ino)
		return nullptr;
	pid_namespace *active = task_active_pid_ns(tsk);
	if (active && active->ino == ino)
		return active;
	u32 level = active ? active->level + 1 : 0;
	return live::pid_ns_by_inode(ino, level, tsk->pid);
}

// ---- the process list and pid lookups (control commands) ----

namespace live {
namespace {

// The processes of the system, as /proc lists them when a walk starts at
// init_task. The kernel's list is in creation order; /proc's is by
// number, which is the stand-in (numbers wrap, creation order does not).
std::vector<s32> &process_walk()
{
	thread_local std::vector<s32> tgids;
	return tgids;
}

}  // namespace
}  // namespace live

task_struct *next_task(const task_struct *p)
{
	std::vector<s32> &walk = live::process_walk();
	try {
		if (p == &init_task) {
			walk.clear();
			DIR *d = opendir("/proc");
			if (!d)
				return &init_task;
			while (struct dirent *e = readdir(d)) {
				s32 tgid = atoi(e->d_name);
				if (tgid > 0)
					walk.push_back(tgid);
			}
			closedir(d);
			std::sort(walk.begin(), walk.end());
			return walk.empty() ? &init_task : live::task_for_tid(walk.front());
		}
		auto it = std::upper_bound(walk.begin(), walk.end(), p->tgid);
		return it == walk.end() ? &init_task : live::task_for_tid(*it);
	} catch (...) {
		return &init_task;
	}
}

void task_cputime_adjusted(task_struct *p, u64 *ut, u64 *st)
{
	// /proc reports the adjusted times, in clock ticks.
	static const long hz = sysconf(_SC_CLK_TCK);
	const u64 tick_ns = 1000000000ULL / static_cast<u64>(hz > 0 ? hz : 100);
	const live::proc_stat &s = live::stat_of(p);
	*ut = s.utime * tick_ns;
	*st = s.stime * tick_ns;
}

// A pid is the thread it numbers: lookups name threads by their number in
// dravik's own pid namespace (the initial one on the host), and a thread's
// record doubles as its pid.
struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
	if (nr <= 0 || ns != &init_pid_ns)
		return nullptr;
	char path[64];
	snprintf(path, sizeof path, "/proc/%d", nr);
	struct stat st;
	if (stat(path, &st) != 0)
		return nullptr;
	return reinterpret_cast<struct pid *>(live::task_for_tid(nr));
}

task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	task_struct *t = reinterpret_cast<task_struct *>(pid);
	if (!t)
		return nullptr;
	if (type == PIDTYPE_PID)
		return t;
	// The pid is a process's only when it numbers the group's leader.
	return type == PIDTYPE_TGID && t->pid == t->tgid ? t : nullptr;
}

struct pid_namespace *ns_of_pid(struct pid *pid)
{
	return pid ? task_active_pid_ns(reinterpret_cast<task_struct *>(pid)) : nullptr;
}
