// The sim's pid lookups, process list and CPU times, over the tasks of
// sim_core and the pid namespaces of sim_proc.
#include <map>
#include <memory>
#include <mutex>

#include "driver/kernel/pid_namespace.h"
#include "driver/kernel/sched_signal.h"
#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_device.h"
#include "driver/kernel/sim/sim_task.h"

// One per task that was looked up, for as long as the task lives.
struct pid {
	task_struct *task;
};

namespace sim {
namespace {

struct pid_state {
	std::mutex lock;
	std::map<const task_struct *, std::unique_ptr<struct pid>> pids;
};

pid_state &state()
{
	static pid_state s;
	return s;
}

[[maybe_unused]] const bool g_registered = (on_reset([] {
	pid_state &s = state();
	std::lock_guard g(s.lock);
	s.pids.clear();
}), true);

struct pid *pid_of(task_struct *task)
{
	pid_state &s = state();
	std::lock_guard g(s.lock);
	auto &slot = s.pids[task];
	if (!slot)
		slot = std::make_unique<struct pid>(pid{task});
	return slot.get();
}

// A task heads its thread group's list, or is alone in it.
bool is_group_leader(const task_struct *t)
{
	const task_struct *first = thread_group_first(t);
	return first == nullptr || first == t;
}

}  // namespace

void set_cputime(task_struct *task, u64 utime_ns, u64 stime_ns)
{
	task->utime_ns = utime_ns;
	task->stime_ns = stime_ns;
}

}  // namespace sim

// ---- the kernel layer, as the sim answers it ----

struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
	if (nr <= 0 || !ns)
		return nullptr;
	for (task_struct *t : sim::tasks())
		if (__task_pid_nr_ns(t, PIDTYPE_PID, ns) == nr)
			return sim::pid_of(t);
	return nullptr;
}

task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	if (!pid)
		return nullptr;
	switch (type) {
	case PIDTYPE_PID:
		return pid->task;
	case PIDTYPE_TGID:
		return pid->task->pid == pid->task->tgid ? pid->task : nullptr;
	default:
		return nullptr;
	}
}

struct pid_namespace *ns_of_pid(struct pid *pid) { return pid ? task_active_pid_ns(pid->task) : nullptr; }

task_struct *next_task(const task_struct *p)
{
	const std::vector<task_struct *> all = sim::tasks();
	auto it = all.begin();
	if (p != &init_task) {
		while (it != all.end() && *it != p)
			++it;
		if (it != all.end())
			++it;
	}
	for (; it != all.end(); ++it)
		if (sim::is_group_leader(*it))
			return *it;
	return &init_task;
}

void task_cputime_adjusted(task_struct *p, u64 *ut, u64 *st)
{
	*ut = p->utime_ns;
	*st = p->stime_ns;
}
