/*
 * Builds a simulated one-CPU machine with a traced task and open consumer rings, then makes one
 * prepared event hit a probe as often as a benchmark asks. The constructor settles registers,
 * return value and task state for the chosen case, so fire only replays them and drain empties the
 * rings between hits. The sim and g_buffer_bytes_dim are global state that construction overwrites
 * and destruction resets or restores, so worlds must not overlap in time. A doubled_ring holds its
 * own copy of a ring and can therefore outlive the world it was loaded from.
 */
#include "bench/bench_world.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "driver/kernel/cpumask.h"
#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_proc.h"
#include "driver/kernel/sim/sim_sched.h"
#include "driver/kernel/sim/sim_task.h"
#include "driver/schema/ppm_schema_tables.h"
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/main/ppm_params.h"
#include "driver/src/main/ppm_probes.h"
#include "driver/src/main/ppm_record.h"
#include "driver/src/ppm_events/ppm_events.h"

namespace bench {
namespace {

// These numbers come from the arm64 syscall table, matching the arm64 register layout filled in
// below.
constexpr long NR_READ = 63;
constexpr long NR_GETPID = 172;
constexpr long NR_CLONE = 220;
constexpr user_addr_t READ_BUF = 0x10000000;
constexpr s32 TASK_TID = 4242;

// A program's strings of `total` bytes or so, in words of `word` bytes.
std::vector<std::string> strings_of(size_t total, size_t word, const char *prefix)
{
	std::vector<std::string> out;
	size_t made = 0;
	// Each string is padded or cut to word - 1 characters, and its NUL is counted too. With total
	// 200 and word 20 that makes 10 strings of 19 characters; a total that is not a multiple of
	// word is overshot by less than one word. word must be at least 1.
	for (int i = 0; made < total; ++i) {
		std::string s = std::string(prefix) + std::to_string(i) + "=";
		s.resize(word - 1, 'v');
		made += s.size() + 1;
		out.push_back(std::move(s));
	}
	return out;
}

}  // namespace

const std::vector<case_info> &all_cases()
{
	static const std::vector<case_info> cases = {
		{event_case::generic_exit, "generic_exit", "syscall exit (generic)"},
		{event_case::read_80, "read_80", "read exit, 80 B"},
		{event_case::read_4k, "read_4k", "read exit, 4 KiB"},
		{event_case::clone_exit, "clone_exit", "clone exit (parent)"},
		{event_case::execve_exit, "execve_exit", "execve exit"},
	};
	return cases;
}

world::world(unsigned consumers, event_case ev, u32 ring_bytes)
	: ev_(ev), ring_bytes_(ring_bytes), saved_dim_(g_buffer_bytes_dim)
{
	sim::reset();
	sim::set_possible_cpus(1);
	sim::set_cpu(0);
	verbose = false;
	// Must precede open_consumers, which creates the consumers; the old value was already saved in
	// the initialiser list.
	g_buffer_bytes_dim = ring_bytes;

	task_struct *parent = sim::create_task(1000, 1000);
	task_ = sim::create_task(TASK_TID, TASK_TID);
	sim::set_parent(task_, parent);
	sim::set_current(task_);
	sim::set_comm(task_, "worker");
	sim::set_rlimit(task_, RLIMIT_NOFILE, 1024);
	sim::set_cgroup(task_, 0, "/");
	sim::set_cgroup(task_, 1, "/system.slice/worker.service");
	sim::set_cgroup(task_, 2, "/system.slice/worker.service");
	sim::set_exe_file(task_, sim::new_exe_file({.path = "/usr/bin/worker", .inode = {.ino = 1234}}));

	switch (ev) {
	case event_case::generic_exit:
		regs_.syscallno = NR_GETPID;
		ret_ = TASK_TID;
		break;
	case event_case::read_80:
	case event_case::read_4k: {
		const u32 n = ev == event_case::read_80 ? 80 : 4096;
		std::vector<u8> payload(n);
		// The bytes run 1, 8, 15 and so on modulo 256, so the payload is not one repeated value.
		for (u32 i = 0; i < n; ++i)
			payload[i] = static_cast<u8>(i * 7 + 1);
		sim::map_user_bytes(task_, READ_BUF, payload.data(), payload.size());
		regs_.syscallno = NR_READ;
		// The first argument goes into orig_x0 because regs[0] receives the return value below.
		// The requested count of 65536 exceeds n, so both cases are short reads.
		regs_.orig_x0 = 3;
		regs_.regs[1] = READ_BUF;
		regs_.regs[2] = 65536;
		ret_ = n;
		break;
	}
	case event_case::clone_exit:
		sim::set_args(task_, strings_of(200, 20, "--opt"));
		regs_.syscallno = NR_CLONE;
		regs_.orig_x0 = 0x1200011;  // CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD
		// A positive result is the child's id, which marks this as the parent's side of the clone.
		ret_ = TASK_TID + 1;
		break;
	case event_case::execve_exit:
		// A large but ordinary exec: 1 KiB of arguments, 3 KiB of environment.
		sim::set_args(task_, strings_of(1024, 32, "--flag"));
		sim::set_env(task_, strings_of(3072, 48, "VAR"));
		sim::set_tty(task_, 136, 0, 1);
		bprm_ = sim::new_binprm("/usr/bin/worker");
		break;
	}
	regs_.regs[0] = static_cast<u64>(ret_);

	open_consumers(consumers);
	// Has to follow open_consumers, which resets each consumer's settings and would undo the
	// larger snaplen.
	if (ev == event_case::read_4k)
		for (ppm_consumer_state *c : consumers_)
			WRITE_ONCE(c->snaplen, 4096u);
}

world::~world()
{
	// Consumers go while the sim still exists; the sim is reset only after the mutex is released.
	mutex_lock(&g_consumer_mutex);
	for (ppm_consumer_state *c : consumers_) {
		ppm_consumer_ring(c, 0)->open = false;
		check_remove_consumer(c, true);
	}
	mutex_unlock(&g_consumer_mutex);
	g_buffer_bytes_dim = saved_dim_;
	sim::reset();
}

void world::open_consumers(unsigned n)
{
	mutex_lock(&g_consumer_mutex);
	for (unsigned i = 0; i < n; ++i) {
		ppm_consumer_state *c = ppm_create_consumer(sim::create_task(static_cast<s32>(900 + i), static_cast<s32>(900 + i)));
		if (!c) {
			// The mutex has no scope guard, so it is released by hand before the throw.
			mutex_unlock(&g_consumer_mutex);
			throw std::runtime_error("cannot create a consumer");
		}
		ppm_cpu_ring *ring = ppm_consumer_ring(c, 0);
		ppm_reset_consumer_settings(c);
		reset_ring_buffer(ring);
		ring->open = true;
		// Sets the low TP_SLOT_COUNT bits, one for each slot; a count of 3 would give binary 111.
		// This and the syscall mask come after the settings reset so that they stay in force.
		WRITE_ONCE(c->tp_set, (1u << TP_SLOT_COUNT) - 1);
		for (auto &w : c->syscall_mask)
			WRITE_ONCE(w, ~0UL);
		consumers_.push_back(c);
	}
	mutex_unlock(&g_consumer_mutex);
	sim::clear_log();
}

ppm_cpu_ring *world::ring(unsigned i) const { return ppm_consumer_ring(consumers_[i], 0); }

void world::fire()
{
	// Exec is recorded from the scheduler's exec probe, which takes the task and bprm_; the
	// prepared registers serve the other cases only.
	if (ev_ == event_case::execve_exit)
		sched_proc_exec_probe(nullptr, task_, TASK_TID, bprm_);
	else
		syscall_exit_probe(nullptr, &regs_, ret_);
}

void world::drain()
{
	for (ppm_consumer_state *c : consumers_) {
		ppm_ring_status *st = ppm_consumer_ring(c, 0)->status;
		WRITE_ONCE(st->tail, READ_ONCE(st->head));
	}
}

std::vector<u8> world::record_at(u32 offset) const
{
	const ppm_cpu_ring *r = ring(0);
	// Head is where the next record will start, so nothing has been written there yet. Any other
	// offset must be the start of a record.
	if (offset == READ_ONCE(r->status->head))
		return {};
	ppm_event_header h;
	memcpy(&h, r->data + offset, sizeof h);
	return std::vector<u8>(r->data + offset, r->data + offset + h.len);
}

void copy_and_publish(ppm_cpu_ring *ring, u32 ring_bytes, const std::vector<u8> &record)
{
	ppm_ring_status *st = ring->status;
	const u32 head = READ_ONCE(st->head);
	// There is no check for free space, so the caller has to drain the ring often enough.
	memcpy(ring->data + head, record.data(), record.size());
	ring_publish(st, ring->data, ring_bytes, head, static_cast<u32>(record.size()));
}

doubled_ring::doubled_ring(u32 ring_bytes) : bytes_(ring_bytes), status_(std::make_unique<ppm_ring_status>())
{
	// The second mapping starts ring_bytes after the first, and MAP_FIXED needs a page-aligned
	// address.
	if (ring_bytes % 4096 != 0)
		throw std::invalid_argument("doubled ring: not whole pages");
	fd_ = memfd_create("dravik-bench-ring", MFD_CLOEXEC);
	if (fd_ < 0 || ftruncate(fd_, ring_bytes) != 0)
		throw std::runtime_error("doubled ring: memfd");
	// Reserving both halves first guarantees that the fixed mappings below replace only this
	// range. Afterwards base_[ring_bytes + k] and base_[k] are the same byte.
	void *area = mmap(nullptr, 2ul * ring_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (area == MAP_FAILED)
		throw std::runtime_error("doubled ring: reserve");
	base_ = static_cast<u8 *>(area);
	for (int half = 0; half < 2; ++half)
		if (mmap(base_ + half * static_cast<size_t>(ring_bytes), ring_bytes, PROT_READ | PROT_WRITE,
			 MAP_SHARED | MAP_FIXED, fd_, 0) == MAP_FAILED)
			throw std::runtime_error("doubled ring: map");
}

doubled_ring::~doubled_ring()
{
	if (base_)
		munmap(base_, 2ul * bytes_);
	if (fd_ >= 0)
		close(fd_);
}

void doubled_ring::load_from(const ppm_cpu_ring *ring)
{
	// Writing the first half is enough, as the second shows the same pages. The source ring must
	// hold at least bytes_ bytes.
	memcpy(base_, ring->data, bytes_);
	memcpy(status_.get(), ring->status, sizeof(ppm_ring_status));
}

}  // namespace bench
