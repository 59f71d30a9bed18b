// Possible and online CPUs.
//
// Possible CPUs are those that can ever run (fixed while the driver runs);
// online CPUs are those running now and may change at any time. CPU numbers
// are below NR_CPUS.
#pragma once

#include "driver/kernel/types.h"

// The most CPUs any backend describes (the AArch64 default configuration).
constexpr unsigned int NR_CPUS = 256;

// One more than the highest possible CPU number.
unsigned int nr_cpu_ids();
bool cpu_possible(unsigned int cpu);
bool cpu_online(unsigned int cpu);
unsigned int num_possible_cpus();
unsigned int num_online_cpus();

#define for_each_possible_cpu(cpu)                                \
	for ((cpu) = 0; (cpu) < nr_cpu_ids(); ++(cpu))             \
		if (!cpu_possible(cpu)) {                          \
		} else

#define for_each_online_cpu(cpu)                                  \
	for ((cpu) = 0; (cpu) < nr_cpu_ids(); ++(cpu))             \
		if (!cpu_online(cpu)) {                            \
		} else
