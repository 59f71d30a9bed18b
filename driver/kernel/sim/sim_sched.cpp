// The sim backend's task attributes, CPUs and tracepoints, and the events
// that fire them.
#include "driver/kernel/sim/sim_proc.h"
#include "driver/kernel/sim/sim_sched.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/kernel/cpumask.h"
#include "driver/kernel/rcu.h"
#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_task.h"

namespace {

constexpr unsigned int PROBES_PER_TRACEPOINT = 8;
constexpr unsigned int DEFAULT_CPUS = 4;

struct probe_entry {
	void *probe;
	void *data;
};

}  // namespace

struct tracepoint {
	const char *name;
	std::atomic<const probe_entry *> probes[PROBES_PER_TRACEPOINT];
};

namespace sim {
namespace {

// The seven the driver uses first, in tracepoint_id order, then others.
tracepoint g_tracepoints[] = {
	{"sys_enter", {}},
	{"sys_exit", {}},
	{"sched_process_exit", {}},
	{"sched_switch", {}},
	{"signal_deliver", {}},
	{"sched_process_fork", {}},
	{"sched_process_exec", {}},
	{"sched_wakeup", {}},
	{"irq_handler_entry", {}},
	{"sys_enter_openat", {}},
};
constexpr unsigned int N_TRACEPOINTS = sizeof g_tracepoints / sizeof g_tracepoints[0];

std::mutex g_probe_lock;  // attach and detach
std::vector<std::unique_ptr<probe_entry>> g_probe_entries;

std::atomic<bool> g_possible[NR_CPUS];
std::atomic<bool> g_online[NR_CPUS];
std::atomic<unsigned int> g_nr_cpu_ids{0};

void reset_sched()
{
	set_possible_cpus(DEFAULT_CPUS);
	std::lock_guard g(g_probe_lock);
	for (auto &tp : g_tracepoints)
		for (auto &slot : tp.probes)
			slot.store(nullptr);
	// Nothing may still be running a probe when the sim is reset.
	g_probe_entries.clear();
}

[[maybe_unused]] const bool g_registered = [] {
	set_possible_cpus(DEFAULT_CPUS);
	on_reset(reset_sched);
	return true;
}();

// Calls every probe attached to `id` as `P`, with the extra arguments.
template <typename P, typename... A>
void fire(tracepoint_id id, A... a)
{
	rcu_read_lock();
	for (auto &slot : g_tracepoints[id].probes) {
		const probe_entry *e = slot.load(std::memory_order_acquire);
		if (e)
			reinterpret_cast<P>(e->probe)(e->data, a...);
	}
	rcu_read_unlock();
}

// Makes `task` current on this thread until the end of the scope.
struct as_current {
	task_struct *saved;
	explicit as_current(task_struct *task) : saved(get_current()) { set_current(task); }
	~as_current() { set_current(saved); }
};

}  // namespace

task_struct *create_kernel_thread(s32 tid)
{
	task_struct *t = create_task(tid, tid);
	t->flags |= PF_KTHREAD;
	t->has_mm = false;
	return t;
}

void set_compat(task_struct *task, bool compat)
{
	if (compat)
		task->thread_flags |= 1UL << TIF_32BIT;
	else
		task->thread_flags &= ~(1UL << TIF_32BIT);
}

void set_page_faults(task_struct *task, unsigned long maj_flt, unsigned long min_flt)
{
	task->maj_flt = maj_flt;
	task->min_flt = min_flt;
}

void set_mm_pages(task_struct *task, const mm_pages &pages)
{
	mm_struct &d = task->mm->desc;
	d.total_vm = pages.total_vm;
	d.rss_stat[MM_FILEPAGES] = pages.file;
	d.rss_stat[MM_ANONPAGES] = pages.anon;
	d.rss_stat[MM_SHMEMPAGES] = pages.shmem;
	d.rss_stat[MM_SWAPENTS] = pages.swap;
}

void set_possible_cpus(unsigned int n)
{
	if (n > NR_CPUS)
		n = NR_CPUS;
	for (unsigned int c = 0; c < NR_CPUS; ++c) {
		g_possible[c].store(c < n);
		g_online[c].store(c < n);
	}
	g_nr_cpu_ids.store(n);
}

void set_cpu_online(unsigned int cpu, bool online)
{
	if (cpu < NR_CPUS && g_possible[cpu].load())
		g_online[cpu].store(online);
}

tracepoint *kernel_tracepoint(tracepoint_id id) { return id < TP_COUNT ? &g_tracepoints[id] : nullptr; }
unsigned int kernel_tracepoint_count() { return N_TRACEPOINTS; }
tracepoint *kernel_tracepoint_at(unsigned int index) { return index < N_TRACEPOINTS ? &g_tracepoints[index] : nullptr; }

int attach_probe(tracepoint *tp, void *probe, void *data)
{
	std::lock_guard g(g_probe_lock);
	std::atomic<const probe_entry *> *free_slot = nullptr;
	for (auto &slot : tp->probes) {
		const probe_entry *e = slot.load();
		if (e && e->probe == probe && e->data == data)
			return -EEXIST;
		if (!e && !free_slot)
			free_slot = &slot;
	}
	if (!free_slot)
		return -ENOMEM;
	g_probe_entries.push_back(std::make_unique<probe_entry>(probe_entry{probe, data}));
	free_slot->store(g_probe_entries.back().get(), std::memory_order_release);
	return 0;
}

int detach_probe(tracepoint *tp, void *probe, void *data)
{
	std::lock_guard g(g_probe_lock);
	for (auto &slot : tp->probes) {
		const probe_entry *e = slot.load();
		if (e && e->probe == probe && e->data == data) {
			slot.store(nullptr);
			return 0;
		}
	}
	return -ENOENT;
}

unsigned int attached_probes(const tracepoint *tp)
{
	unsigned int n = 0;
	for (auto &slot : tp->probes)
		n += slot.load() != nullptr;
	return n;
}

void syscall_enter(task_struct *task, long nr, const syscall_args &args)
{
	as_current cur(task);
	pt_regs &r = task->regs;
	for (int i = 0; i < 6; ++i)
		r.regs[i] = args[i];
	r.orig_x0 = args[0];
	r.syscallno = static_cast<s32>(nr);
	fire<sys_enter_probe_t>(TP_SYS_ENTER, &r, nr);
}

void syscall_exit(task_struct *task, s64 ret)
{
	as_current cur(task);
	pt_regs &r = task->regs;
	r.regs[0] = static_cast<u64>(ret);
	fire<sys_exit_probe_t>(TP_SYS_EXIT, &r, static_cast<long>(ret));
}

s64 syscall(task_struct *task, long nr, const syscall_args &args, s64 ret)
{
	syscall_enter(task, nr, args);
	syscall_exit(task, ret);
	return ret;
}

void context_switch(task_struct *prev, task_struct *next, bool preempt)
{
	set_current(prev);
	fire<sched_switch_probe_t>(TP_SCHED_SWITCH, preempt, prev, next);
	set_current(next);
}

void deliver_signal(task_struct *task, int sig, kernel_siginfo *info)
{
	as_current cur(task);
	fire<signal_deliver_probe_t>(TP_SIGNAL_DELIVER, sig, info, static_cast<k_sigaction *>(nullptr));
}

task_struct *fork(task_struct *parent, s32 child_tid, s32 child_tgid)
{
	syscall_enter(parent, NR_CLONE, {});
	task_struct *child = create_task(child_tid, child_tgid);
	child->thread_flags = parent->thread_flags;
	child->real_parent = parent;
	child->regs = parent->regs;
	if (child_tgid == child_tid) {
		std::shared_lock g(parent->mm->lock);
		for (const auto &[addr, page] : parent->mm->pages)
			child->mm->pages[addr] = std::make_unique<std::array<u8, PAGE_SIZE>>(*page);
		child->mm->desc = parent->mm->desc;
	} else {
		child->mm = parent->mm;
	}
	{
		as_current cur(parent);
		fire<sched_process_fork_probe_t>(TP_SCHED_PROCESS_FORK, parent, child);
	}
	syscall_exit(parent, child_tid);
	syscall_exit(child, 0);
	return child;
}

void exec(task_struct *task, linux_binprm *bprm)
{
	syscall_enter(task, NR_EXECVE, {});
	{
		as_current cur(task);
		fire<sched_process_exec_probe_t>(TP_SCHED_PROCESS_EXEC, task, task->pid, bprm);
	}
	syscall_exit(task, 0);
}

void exit_task(task_struct *task, int code)
{
	syscall_enter(task, NR_EXIT_GROUP, {static_cast<u64>(code)});
	as_current cur(task);
	task->exit_code = code;
	// As in the kernel, a task is marked exiting before its exit tracepoint.
	set_exiting(task);
	fire<sched_process_exit_probe_t>(TP_SCHED_PROCESS_EXIT, task);
}

}  // namespace sim

// ---- the kernel layer, as the sim answers it ----

const char *tracepoint_name(const tracepoint *tp) { return tp->name; }

unsigned int nr_cpu_ids() { return sim::g_nr_cpu_ids.load(std::memory_order_relaxed); }
bool cpu_possible(unsigned int cpu) { return cpu < NR_CPUS && sim::g_possible[cpu].load(std::memory_order_relaxed); }
bool cpu_online(unsigned int cpu) { return cpu < NR_CPUS && sim::g_online[cpu].load(std::memory_order_relaxed); }

unsigned int num_possible_cpus()
{
	unsigned int n = 0, cpu;
	for_each_possible_cpu(cpu)
		++n;
	return n;
}

unsigned int num_online_cpus()
{
	unsigned int n = 0, cpu;
	for_each_online_cpu(cpu)
		++n;
	return n;
}

bool test_tsk_thread_flag(const task_struct *tsk, int flag) { return (tsk->thread_flags >> flag) & 1UL; }
u32 task_flags(const task_struct *tsk) { return tsk->flags; }
pt_regs *task_pt_regs(task_struct *tsk) { return &tsk->regs; }
task_struct *task_real_parent(const task_struct *tsk) { return tsk->real_parent; }
unsigned long task_maj_flt(const task_struct *tsk) { return tsk->maj_flt; }
unsigned long task_min_flt(const task_struct *tsk) { return tsk->min_flt; }
mm_struct *task_mm(const task_struct *tsk) { return tsk->has_mm ? &tsk->mm->desc : nullptr; }
