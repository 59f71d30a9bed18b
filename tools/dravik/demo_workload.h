// A small workload in the simulated kernel, recorded through the probes and
// the recording engine into one consumer's rings, for `dravik demo` to
// decode and print: system calls without events of their own (one of them
// failing), context switches, a signal, a fork, an exec and an exit.
#pragma once

#include <string>
#include <vector>

#include "driver/src/main/ppm_ringbuffer.h"

struct ppm_consumer_state;

namespace dravik_demo {

// One CPU's ring as the consumer maps it: records from `status->tail` to
// `status->head`. `data` holds ring_bytes readable bytes (a record that runs
// past the end continues at offset 0).
struct demo_ring {
	unsigned int cpu;
	ppm_ring_status *status;
	const u8 *data;
	u32 ring_bytes;
};

// The workload's events alone, on whatever probes the kernel has attached
// and for whichever consumers are registered: the tasks, calls, switches,
// signal, fork, exec and exit that run() records, on CPUs 0 and 1, with
// notes saying what each step did. For a consumer that set itself up
// through the devices.
void run_events(std::vector<std::string> &notes);

class demo_workload {
public:
	demo_workload() = default;
	// Frees the consumer and its rings: the ring pointers die with it.
	~demo_workload();
	demo_workload(const demo_workload &) = delete;
	demo_workload &operator=(const demo_workload &) = delete;

	// Resets the sim, creates the consumer and runs the workload. False
	// (with a note saying why) when the consumer could not be created.
	bool run();

	// The rings of every CPU that has one, in CPU order.
	const std::vector<demo_ring> &rings() const { return rings_; }
	// What the workload did, step by step, then what each ring's counters
	// say and every event the engine could not write.
	const std::vector<std::string> &notes() const { return notes_; }

private:
	void note(const std::string &line) { notes_.push_back(line); }

	ppm_consumer_state *consumer_ = nullptr;
	std::vector<void *> attached_;  // probes this workload attached itself
	unsigned long saved_buffer_bytes_ = 0;
	std::vector<demo_ring> rings_;
	std::vector<std::string> notes_;
};

}  // namespace dravik_demo
