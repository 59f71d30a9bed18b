// The live backend's current task, CPUs, clock, user memory and log.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "driver/kernel/live/live.h"
#include "driver/kernel/live/live_task.h"

namespace live {
namespace {

// The event being dispatched is the tracer thread's own: every other thread
// (a consumer's control commands) sees no event and caches nothing, so it
// never shares a per-event answer with the tracer.
thread_local u64 t_serial = 0;
std::atomic<u64> g_next_serial{1};
std::atomic<bool> g_echo{false};
std::atomic<log_sink> g_sink{nullptr};
std::atomic<u64> g_logged[8];

thread_local task_struct *t_current = nullptr;
thread_local int t_pagefault_disabled = 0;

}  // namespace

task_struct *this_thread_task() noexcept
{
	// One record per thread of the dravik process, made on first use.
	thread_local task_struct self = [] {
		task_struct t;
		t.pid = static_cast<s32>(syscall(SYS_gettid));
		t.tgid = static_cast<s32>(getpid());
		t.self = true;
		t.announced = true;
		return t;
	}();
	return &self;
}

namespace {

// Copies between this process and task `pid` page by page: each page is its
// own remote iovec, and the kernel never splits an iovec in a partial
// transfer, so the copy ends exactly at the first page it cannot reach.
template <bool ToUser>
u64 copy_remote(pid_t pid, user_addr_t addr, u8 *host, u64 len) noexcept
{
	constexpr int kMaxIov = 64;
	u64 done = 0;
	while (done < len) {
		struct iovec local{host + done, 0};
		struct iovec remote[kMaxIov];
		int n = 0;
		u64 planned = 0;
		while (n < kMaxIov && done + planned < len) {
			u64 a = addr + done + planned;
			u64 chunk = std::min(PAGE_SIZE - (a & (PAGE_SIZE - 1)), len - done - planned);
			remote[n].iov_base = reinterpret_cast<void *>(a);
			remote[n].iov_len = chunk;
			planned += chunk;
			++n;
		}
		local.iov_len = planned;
		ssize_t got = ToUser ? process_vm_writev(pid, &local, 1, remote, n, 0)
				     : process_vm_readv(pid, &local, 1, remote, n, 0);
		if (got <= 0)
			break;
		done += static_cast<u64>(got);
		if (static_cast<u64>(got) < planned)
			break;
	}
	return len - done;
}

}  // namespace

u64 event_serial() noexcept { return t_serial; }

u64 begin_event() noexcept
{
	t_serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
	return t_serial;
}

void end_event() noexcept
{
	t_serial = 0;
	release_event_files();
}

void set_current(task_struct *task) noexcept { t_current = task; }

task_struct *swap_current(task_struct *task) noexcept
{
	task_struct *before = t_current;
	t_current = task;
	return before;
}

void echo_log(bool on) noexcept { g_echo.store(on, std::memory_order_relaxed); }
void set_log_sink(log_sink sink) noexcept { g_sink.store(sink, std::memory_order_release); }

u64 log_lines_logged(int level) noexcept
{
	return level >= 0 && level < 8 ? g_logged[level].load(std::memory_order_relaxed) : 0;
}

int task_last_cpu(s32 tid) noexcept
{
	char path[64], buf[1024];
	snprintf(path, sizeof path, "/proc/%d/stat", tid);
	if (read_file(path, buf, sizeof buf) <= 0)
		return -1;
	// comm (field 2) may hold spaces and parentheses: count fields from
	// the last ')'. "processor" is field 39, the 37th after it.
	const char *p = strrchr(buf, ')');
	if (!p)
		return -1;
	int field = 2;
	while (*p && field < 39) {
		if (*p == ' ')
			++field;
		++p;
	}
	if (field != 39)
		return -1;
	return atoi(p);
}

}  // namespace live

// ---- the kernel layer, as the live backend answers it ----

task_struct *get_current() { return live::t_current ? live::t_current : live::this_thread_task(); }

s32 task_pid_nr(const task_struct *task) { return task->pid; }
s32 task_tgid_nr(const task_struct *task) { return task->tgid; }

int smp_processor_id()
{
	task_struct *t = get_current();
	if (t->self) {
		int cpu = sched_getcpu();
		return cpu < 0 ? 0 : cpu;
	}
	// A traced thread is stopped while the driver works for it: the CPU it
	// ran on last is the one the kernel would have been running it on.
	if (!t->cpu.valid()) {
		const live::proc_stat &st = live::stat_of(t);
		int cpu = st.ok ? st.processor : -1;
		t->cpu.set(cpu < 0 ? (t->cpu.value < 0 ? 0 : t->cpu.value) : cpu);
	}
	return t->cpu.value;
}

u64 ktime_get_with_offset(enum tk_offsets offs)
{
	clockid_t id = offs == TK_OFFS_BOOT ? CLOCK_BOOTTIME : offs == TK_OFFS_TAI ? CLOCK_TAI : CLOCK_REALTIME;
	struct timespec ts;
	clock_gettime(id, &ts);
	return static_cast<u64>(ts.tv_sec) * 1000000000ULL + static_cast<u64>(ts.tv_nsec);
}

// A traced task's memory is never paged in on the driver's behalf anyway
// (the copy goes through the kernel's remote-access path, which fails on a
// page that is not there instead of faulting it in for a read that would
// sleep); the nesting count is kept for symmetry with the kernel.
void pagefault_disable() { ++live::t_pagefault_disabled; }
void pagefault_enable() { --live::t_pagefault_disabled; }

u64 raw_copy_from_user(void *to, user_addr_t from, u64 n)
{
	if (n == 0)
		return 0;
	task_struct *t = get_current();
	u8 *dst = static_cast<u8 *>(to);
	if (t->self)
		return live::copy_remote<false>(t->tgid, from, dst, n);
	// Memory the AArch64 call would have had and the host call did not
	// (see user_patch) comes first; the task's own memory fills the rest.
	const live::a64_syscall &call = t->call;
	for (u8 i = 0; i < call.npatches; ++i) {
		const live::user_patch &p = call.patches[i];
		if (from >= p.addr && from < p.addr + p.len) {
			u64 off = from - p.addr;
			u64 take = std::min<u64>(n, p.len - off);
			memcpy(dst, p.bytes + off, take);
			return take == n ? 0 : raw_copy_from_user(dst + take, from + take, n - take);
		}
	}
	u64 end = from + n;
	for (u8 i = 0; i < call.npatches; ++i) {
		const live::user_patch &p = call.patches[i];
		if (p.addr > from && p.addr < end) {
			// Copy up to the patch, then from the patch on.
			u64 head = p.addr - from;
			u64 left = live::copy_remote<false>(t->pid, from, dst, head);
			if (left)
				return left + (n - head);
			return raw_copy_from_user(dst + head, p.addr, n - head);
		}
	}
	return live::copy_remote<false>(t->pid, from, dst, n);
}

u64 copy_to_user(user_addr_t to, const void *from, u64 n)
{
	if (!access_ok(to, n))
		return n;
	task_struct *t = get_current();
	// The driver writes only to its consumers (control commands), which
	// are threads of this process. A write aimed at a traced task is
	// refused: the traced program must run as it would without dravik.
	if (!t->self)
		return n;
	return live::copy_remote<true>(t->tgid, to, static_cast<u8 *>(const_cast<void *>(from)), n);
}

void kernel_log_line(int level, const char *text)
{
	if (level >= 0 && level < 8)
		live::g_logged[level].fetch_add(1, std::memory_order_relaxed);
	if (live::log_sink sink = live::g_sink.load(std::memory_order_acquire)) {
		sink(level, text);
		return;
	}
	if (level <= LOGLEVEL_ERR || live::g_echo.load(std::memory_order_relaxed))
		fprintf(stderr, "<%d>%s\n", level, text);
}
