// The demo workload: a process that makes a few system calls, is switched
// out and back, receives a signal, forks a child that executes a program and
// exits; every event goes through the attached probes into one consumer.
#include "tools/dravik/demo_workload.h"

#include <string>

#include "driver/kernel/cpumask.h"
#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_proc.h"
#include "driver/kernel/sim/sim_sched.h"
#include "driver/kernel/sim/sim_task.h"
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/main/ppm_params.h"
#include "driver/src/main/ppm_probes.h"
#include "driver/src/main/ppm_record.h"

namespace dravik_demo {
namespace {

constexpr unsigned long DEMO_RING_BYTES = 256 * 1024;
constexpr unsigned int DEMO_CPUS = 2;
constexpr u32 ALL_SLOTS = (1u << TP_SLOT_COUNT) - 1;

struct probe_ref {
	sim::tracepoint_id id;
	void *fn;
};

const probe_ref g_probes[] = {
	{sim::TP_SYS_ENTER, reinterpret_cast<void *>(&syscall_enter_probe)},
	{sim::TP_SYS_EXIT, reinterpret_cast<void *>(&syscall_exit_probe)},
	{sim::TP_SCHED_PROCESS_EXIT, reinterpret_cast<void *>(&syscall_procexit_probe)},
	{sim::TP_SCHED_SWITCH, reinterpret_cast<void *>(&sched_switch_probe)},
	{sim::TP_SIGNAL_DELIVER, reinterpret_cast<void *>(&signal_deliver_probe)},
	{sim::TP_SCHED_PROCESS_FORK, reinterpret_cast<void *>(&sched_proc_fork_probe)},
	{sim::TP_SCHED_PROCESS_EXEC, reinterpret_cast<void *>(&sched_proc_exec_probe)},
};

// AArch64 numbers of the calls without events of their own.
constexpr long NR_SCHED_SETAFFINITY = 122;
constexpr long NR_SCHED_YIELD = 124;
constexpr long NR_UNAME = 160;
constexpr long NR_GETPID = 172;
constexpr long NR_GETRANDOM = 278;
constexpr s64 EINVAL_RESULT = -22;

std::string counters_line(unsigned int cpu, const ppm_cpu_ring *ring)
{
	const ppm_ring_status &st = *ring->status;
	return "ring " + std::to_string(cpu) + ": " + std::to_string(st.evt) + " events reached it, " +
	       std::to_string(ring->records_written) + " written, dr_buf " + std::to_string(st.dr_buf) + ", dr_pf " +
	       std::to_string(st.dr_pf) + ", pr " + std::to_string(st.pr) + ", cs " + std::to_string(st.cs);
}

}  // namespace

void run_events(std::vector<std::string> &notes)
{
	task_struct *app = sim::create_task(4242, 4242);
	sim::set_comm(app, "demo");
	sim::set_args(app, {"/usr/bin/demo", "--run"});
	sim::set_mm_pages(app, {2048, 300, 900, 0, 25});
	sim::set_page_faults(app, 3, 1200);
	task_struct *peer = sim::create_task(4243, 4243);
	sim::set_comm(peer, "peer");
	sim::set_args(peer, {"/usr/bin/peer"});

	notes.push_back("CPU 0, pid 4242: getpid, uname, sched_yield, getrandom, and sched_setaffinity failing with "
			"-EINVAL (calls without events of their own)");
	// A quarter of a millisecond between events, so that the timestamps
	// tell them apart.
	auto tick = [] { sim::advance_time_ns(250'000); };
	sim::syscall(app, NR_GETPID, {}, 4242);
	tick();
	sim::syscall(app, NR_UNAME, {0x7fff0000}, 0);
	tick();
	sim::syscall(app, NR_SCHED_YIELD, {}, 0);
	tick();
	sim::syscall(app, NR_GETRANDOM, {0x7fff1000, 16, 0}, 16);
	tick();
	sim::syscall(app, NR_SCHED_SETAFFINITY, {0, 8, 0x7fff2000}, EINVAL_RESULT);
	tick();

	notes.push_back("CPU 0: 4242 is switched out for 4243 and back");
	sim::context_switch(app, peer);
	tick();
	sim::context_switch(peer, app);
	tick();

	notes.push_back("CPU 0: SIGTERM from 4243 (kill) delivered to 4242");
	kernel_siginfo info = {};
	info.si_signo = SIGTERM;
	info.si_code = 0;
	info._sifields._kill._pid = 4243;
	sim::deliver_signal(app, SIGTERM, &info);
	tick();

	notes.push_back("CPU 0: 4242 forks 4250, which executes /bin/true and exits with status 0");
	task_struct *child = sim::fork(app, 4250, 4250);
	tick();
	sim::set_args(child, {"/bin/true"});
	sim::set_comm(child, "true");
	sim::exec(child, sim::new_binprm("/bin/true"));
	tick();
	sim::exit_task(child, 0);
	tick();

	notes.push_back("CPU 1: 4243 calls getpid");
	sim::set_cpu(1);
	sim::syscall(peer, NR_GETPID, {}, 4243);
	sim::set_cpu(0);
}

demo_workload::~demo_workload()
{
	for (const auto &p : g_probes)
		for (void *fn : attached_)
			if (p.fn == fn)
				sim::detach_probe(sim::kernel_tracepoint(p.id), p.fn, nullptr);
	if (consumer_) {
		mutex_lock(&g_consumer_mutex);
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			ppm_consumer_ring(consumer_, cpu)->open = false;
		check_remove_consumer(consumer_, true);
		mutex_unlock(&g_consumer_mutex);
		g_buffer_bytes_dim = saved_buffer_bytes_;
	}
}

bool demo_workload::run()
{
	sim::reset();
	sim::set_possible_cpus(DEMO_CPUS);
	sim::set_cpu(0);

	// The consumer program opens the device of every CPU; the creation and
	// the ring opens are those a device open makes.
	task_struct *reader = sim::create_task(1000, 1000);
	saved_buffer_bytes_ = g_buffer_bytes_dim;
	g_buffer_bytes_dim = DEMO_RING_BYTES;
	mutex_lock(&g_consumer_mutex);
	consumer_ = ppm_create_consumer(reader);
	if (consumer_) {
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			ppm_cpu_ring *ring = ppm_consumer_ring(consumer_, cpu);
			ppm_reset_consumer_settings(consumer_);
			reset_ring_buffer(ring);
			ring->open = true;
		}
		// Every slot and every call. The probes are attached directly on the
		// sim's tracepoints below, so that the demo needs no loaded module.
		consumer_->tp_set = ALL_SLOTS;
		for (auto &w : consumer_->syscall_mask)
			w = ~0UL;
	}
	mutex_unlock(&g_consumer_mutex);
	if (!consumer_) {
		g_buffer_bytes_dim = saved_buffer_bytes_;
		note("the consumer could not be created");
		return false;
	}
	for (const auto &p : g_probes)
		if (sim::attach_probe(sim::kernel_tracepoint(p.id), p.fn, nullptr) == 0)
			attached_.push_back(p.fn);

	run_events(notes_);

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		ppm_cpu_ring *ring = ppm_consumer_ring(consumer_, cpu);
		if (!ring->status)
			continue;
		rings_.push_back({cpu, ring->status, ring->data, static_cast<u32>(consumer_->ring_bytes)});
		note(counters_line(cpu, ring));
	}
	// Events the engine could not write say so in the kernel log.
	for (const auto &l : sim::log_lines())
		if (l.level == LOGLEVEL_ERR || l.text.find("drop") != std::string::npos)
			note("kernel log: " + l.text);
	return true;
}

}  // namespace dravik_demo
