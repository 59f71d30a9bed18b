// The sim backend's tasks, CPUs, clock, user memory and log.
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>

#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_device.h"
#include "driver/kernel/sim/sim_task.h"

namespace sim {
namespace {

// One instance serves the whole program, and `lock` guards each of its fields. The list owns the
// tasks, so the raw pointers handed out stay good until reset() clears it.
struct sim_state {
	std::mutex lock;
	std::list<std::unique_ptr<task_struct>> tasks;
	std::vector<log_line> log;
	bool echo = false;
	task_struct *init_task = nullptr;
	std::vector<void (*)()> reset_hooks;
};

// Built on first use, so on_reset() also works from the initializer of a global in another source
// file, as sim_device.cpp calls it.
sim_state &state()
{
	static sim_state s;
	return s;
}

// Atomic because the clock is read and advanced without the state lock.
std::atomic<u64> g_realtime_ns{1'700'000'000'000'000'000ULL};

// Per host thread: which task "runs" here and on which CPU.
thread_local task_struct *t_current = nullptr;
thread_local int t_cpu = 0;
// A depth, not a flag: disable and enable calls may nest.
thread_local int t_pagefault_disabled = 0;
thread_local void (*t_interrupt_fn)(void *) = nullptr;
thread_local void *t_interrupt_arg = nullptr;

// The caller holds s.lock, which is not recursive.
task_struct *new_task_locked(sim_state &s, s32 tid, s32 tgid)
{
	auto t = std::make_unique<task_struct>();
	t->pid = tid;
	t->tgid = tgid;
	s.tasks.push_back(std::move(t));
	return s.tasks.back().get();
}

}  // namespace

// Null for an unmapped page. `page_addr` must be page-aligned, as the map's keys are.
const u8 *address_space::page(u64 page_addr) const
{
	auto it = pages.find(page_addr);
	return it == pages.end() ? nullptr : it->second->data();
}

u8 *address_space::page(u64 page_addr)
{
	auto it = pages.find(page_addr);
	return it == pages.end() ? nullptr : it->second->data();
}

void on_reset(void (*fn)())
{
	sim_state &s = state();
	std::lock_guard g(s.lock);
	s.reset_hooks.push_back(fn);
}

void reset()
{
	sim_state &s = state();
	std::vector<void (*)()> hooks;
	{
		std::lock_guard g(s.lock);
		// The hooks run from a copy with the lock released, since a hook that creates a task or
		// registers another hook takes the same lock.
		hooks = s.reset_hooks;
	}
	for (auto fn : hooks)
		fn();
	std::lock_guard g(s.lock);
	// Every task pointer handed out earlier dies here. Only the calling thread gets a new current
	// task below; another host thread must set its own before it goes on.
	s.tasks.clear();
	s.log.clear();
	s.echo = false;
	s.init_task = new_task_locked(s, 1, 1);
	t_current = s.init_task;
	t_cpu = 0;
	t_pagefault_disabled = 0;
	t_interrupt_fn = nullptr;
	g_realtime_ns = 1'700'000'000'000'000'000ULL;
}

task_struct *create_task(s32 tid, s32 tgid)
{
	sim_state &s = state();
	std::lock_guard g(s.lock);
	return new_task_locked(s, tid, tgid);
}

std::vector<task_struct *> tasks()
{
	sim_state &s = state();
	std::lock_guard g(s.lock);
	std::vector<task_struct *> out;
	for (auto &t : s.tasks)
		out.push_back(t.get());
	return out;
}

void set_current(task_struct *task) { t_current = task; }
void set_cpu(int cpu) { t_cpu = cpu; }

void map_user(task_struct *task, user_addr_t addr, u64 len)
{
	// Without this check an unaligned address would still map one page: for 0x1010 the loop starts
	// at 0x1000, which is below the end.
	if (len == 0)
		return;
	std::unique_lock g(task->mm->lock);
	// Rounds the start down to its page: 0x20 bytes at 0x1ff0 map the pages 0x1000 and 0x2000.
	for (u64 p = addr & ~(PAGE_SIZE - 1); p < addr + len; p += PAGE_SIZE) {
		auto &slot = task->mm->pages[p];
		// A page that is already mapped keeps its contents.
		if (!slot) {
			slot = std::make_unique<std::array<u8, PAGE_SIZE>>();
			slot->fill(0);
		}
	}
}

void unmap_user(task_struct *task, user_addr_t addr, u64 len)
{
	std::unique_lock g(task->mm->lock);
	// Whole pages go, including bytes of the first and last page that lie outside the range.
	for (u64 p = addr & ~(PAGE_SIZE - 1); p < addr + len; p += PAGE_SIZE)
		task->mm->pages.erase(p);
}

namespace {

// Copies between a task's pages and host memory, page by page, stopping at the
// first missing page. Returns the number of bytes not copied.
template <bool ToUser>
u64 copy_pages(const task_struct *task, user_addr_t addr, u8 *host, u64 len)
{
	u64 done = 0;
	while (done < len) {
		u64 a = addr + done;
		u64 page_addr = a & ~(PAGE_SIZE - 1);
		u64 off = a - page_addr;
		// Stops at the page's end or the range's: 0x20 bytes at 0x1ff0 are copied as 0x10 at
		// offset 0xff0, then 0x10 from page 0x2000.
		u64 chunk = std::min(PAGE_SIZE - off, len - done);
		if constexpr (ToUser) {
			u8 *pg = task->mm->page(page_addr);
			if (!pg)
				break;
			memcpy(pg + off, host + done, chunk);
		} else {
			const u8 *pg = static_cast<const address_space &>(*task->mm).page(page_addr);
			if (!pg)
				break;
			memcpy(host + done, pg + off, chunk);
		}
		done += chunk;
	}
	// What was copied before a missing page stays copied: in that example, with 0x2000 unmapped,
	// the result is 0x10.
	return len - done;
}

}  // namespace

bool poke_user(task_struct *task, user_addr_t addr, const void *src, u64 len)
{
	std::unique_lock g(task->mm->lock);
	// The cast only fits the shared template; this direction reads `src` and never writes it.
	return copy_pages<true>(task, addr, static_cast<u8 *>(const_cast<void *>(src)), len) == 0;
}

bool peek_user(const task_struct *task, user_addr_t addr, void *dst, u64 len)
{
	std::shared_lock g(task->mm->lock);
	return copy_pages<false>(task, addr, static_cast<u8 *>(dst), len) == 0;
}

void map_user_bytes(task_struct *task, user_addr_t addr, const void *src, u64 len)
{
	map_user(task, addr, len);
	poke_user(task, addr, src, len);
}

bool pagefaults_disabled() { return t_pagefault_disabled > 0; }

void set_interrupt(void (*fn)(void *), void *arg)
{
	t_interrupt_fn = fn;
	t_interrupt_arg = arg;
}

std::vector<log_line> log_lines()
{
	sim_state &s = state();
	std::lock_guard g(s.lock);
	return s.log;
}

void clear_log()
{
	sim_state &s = state();
	std::lock_guard g(s.lock);
	s.log.clear();
}

void echo_log(bool on)
{
	sim_state &s = state();
	std::lock_guard g(s.lock);
	s.echo = on;
}

void set_realtime_ns(u64 ns) { g_realtime_ns = ns; }
void advance_time_ns(u64 ns) { g_realtime_ns += ns; }

}  // namespace sim

// ---- the kernel layer, as the sim answers it ----

task_struct *get_current()
{
	// A host thread that never chose a task gets the initial one, created under the lock so that
	// threads arriving together share it.
	if (!sim::t_current) {
		sim::sim_state &s = sim::state();
		std::lock_guard g(s.lock);
		if (!s.init_task)
			s.init_task = sim::new_task_locked(s, 1, 1);
		sim::t_current = s.init_task;
	}
	return sim::t_current;
}

s32 task_pid_nr(const task_struct *task) { return task->pid; }
s32 task_tgid_nr(const task_struct *task) { return task->tgid; }

int smp_processor_id() { return sim::t_cpu; }

// The offset selector is ignored: each clock gives the same settable time.
u64 ktime_get_with_offset(enum tk_offsets) { return sim::g_realtime_ns.load(std::memory_order_relaxed); }

void pagefault_disable() { ++sim::t_pagefault_disabled; }
void pagefault_enable() { --sim::t_pagefault_disabled; }

u64 raw_copy_from_user(void *to, user_addr_t from, u64 n)
{
	// Comes before the length check, so an empty copy also triggers the interrupt, and before any
	// address-space lock is taken, so the handler can take it.
	if (sim::t_interrupt_fn) {
		// One shot: cleared first, so the handler may copy user memory too.
		void (*fn)(void *) = sim::t_interrupt_fn;
		sim::t_interrupt_fn = nullptr;
		fn(sim::t_interrupt_arg);
	}
	if (n == 0)
		return 0;
	const task_struct *task = get_current();
	// Host tasks bypass the simulated pages and their lock.
	if (task->host_memory)
		return sim::host_copy(to, from, n, false);
	std::shared_lock g(task->mm->lock);
	return sim::copy_pages<false>(task, from, static_cast<u8 *>(to), n);
}

u64 copy_to_user(user_addr_t to, const void *from, u64 n)
{
	// A refused range counts as wholly uncopied.
	if (!access_ok(to, n))
		return n;
	task_struct *task = get_current();
	if (task->host_memory)
		return sim::host_copy(const_cast<void *>(from), to, n, true);
	std::unique_lock g(task->mm->lock);
	return sim::copy_pages<true>(task, to, static_cast<u8 *>(const_cast<void *>(from)), n);
}

void kernel_log_line(int level, const char *text)
{
	sim::sim_state &s = sim::state();
	std::lock_guard g(s.lock);
	// The line is copied, so the caller may reuse its buffer.
	s.log.push_back({level, text});
	if (s.echo)
		fprintf(stderr, "<%d>%s\n", level, text);
}
