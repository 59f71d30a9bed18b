// The sim set-up the benchmarks share: consumers registered with the
// registry's own code and rings open on CPU 0, a traced task with user
// memory, and the events the record-path and reader benchmarks measure.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver/kernel/sched.h"
#include "driver/kernel/types.h"
#include "driver/schema/ppm_events_public.h"
#include "driver/src/main/ppm_ringbuffer.h"

struct ppm_consumer_state;
struct ppm_cpu_ring;
struct task_struct;
struct linux_binprm;

namespace bench {

// What one benchmarked event is, and how a probe is made to record it.
enum class event_case {
	generic_exit,  // getpid: the generic exit event
	read_80,       // read returning 80 bytes, default snap length
	read_4k,       // read returning 4096 bytes, snap length raised to 4096
	clone_exit,    // the parent's clone exit: a process snapshot
	execve_exit,   // a successful exec from its tracepoint: snapshot, environment, exec facts
};

struct case_info {
	event_case id;
	const char *name;   // in benchmark names and the table
	const char *label;  // what the table calls it
};
const std::vector<case_info> &all_cases();

// A sim world: `consumers` consumers with 8 MiB rings (the module's
// default) on one online CPU, each wanting every event, and a task whose
// events they record. Building one resets the sim.
class world {
public:
	world(unsigned consumers, event_case ev, u32 ring_bytes = 8u << 20);
	~world();
	world(const world &) = delete;
	world &operator=(const world &) = delete;

	// One tracepoint hit, through the probe, as the kernel would make it.
	void fire();
	// The consumers have read everything: tail = head on every ring.
	void drain();

	unsigned consumer_count() const { return static_cast<unsigned>(consumers_.size()); }
	ppm_consumer_state *consumer(unsigned i) const { return consumers_[i]; }
	ppm_cpu_ring *ring(unsigned i) const;
	u32 ring_bytes() const { return ring_bytes_; }

	// The record the first consumer's ring holds at `offset`, copied out;
	// empty when none is there.
	std::vector<u8> record_at(u32 offset) const;

private:
	void open_consumers(unsigned n);

	event_case ev_;
	u32 ring_bytes_;
	unsigned long saved_dim_;
	std::vector<ppm_consumer_state *> consumers_;
	task_struct *task_ = nullptr;
	linux_binprm *bprm_ = nullptr;
	pt_regs regs_{};
	long ret_ = 0;
};

// The lower bound of recording a finished record: copy its bytes into the
// ring at head and publish the new head, as the engine's last step does.
void copy_and_publish(ppm_cpu_ring *ring, u32 ring_bytes, const std::vector<u8> &record);

// A ring's bytes mapped twice in a row, as a consumer maps a device: every
// record reads contiguously. Holds a copy of the ring's bytes and status.
class doubled_ring {
public:
	explicit doubled_ring(u32 ring_bytes);
	~doubled_ring();
	doubled_ring(const doubled_ring &) = delete;
	doubled_ring &operator=(const doubled_ring &) = delete;

	void load_from(const ppm_cpu_ring *ring);
	u8 *data() const { return base_; }
	ppm_ring_status *status() { return status_.get(); }
	u32 ring_bytes() const { return bytes_; }

private:
	u32 bytes_;
	int fd_ = -1;
	u8 *base_ = nullptr;
	std::unique_ptr<ppm_ring_status> status_;
};

}  // namespace bench
