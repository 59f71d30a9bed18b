// The demo workload read the way a real consumer reads: the driver loaded
// into the simulated kernel, every CPU's device opened and mapped by the
// consumer library, tracepoints and system calls enabled with control
// commands, and the events taken from the mapped rings.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "userspace/consumer.h"

namespace dravik_demo {

struct device_demo_options {
	bool json = false;          // events as JSON lines instead of text
	std::string capture_path;   // also write them to this capture file
};

struct device_demo_result {
	std::vector<std::string> notes;        // what the workload did, step by step
	std::vector<std::string> events;       // one line per event, text or JSON, in delivery order
	std::vector<dravik::RingStats> stats;  // every ring's counters after the run
	std::vector<std::string> problems;     // records that could not be read or decoded
	std::string error;                     // set when the demo could not run at all
};

// Resets the simulated kernel and runs the workload through the devices.
device_demo_result run_device_demo(const device_demo_options &options);

// run_device_demo, printed: the events on `out`, then the notes and the
// counters as "# " lines (on `err` with json, so that `out` stays JSON
// lines). Returns the exit status: 0, or 1 after a one-line error on `err`.
int print_device_demo(const device_demo_options &options, std::FILE *out, std::FILE *err);

}  // namespace dravik_demo
