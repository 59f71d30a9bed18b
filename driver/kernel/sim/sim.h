// Controls of the simulated kernel, for tests and the demo. Driver code never
// includes this header: it reaches the sim only through driver/kernel/.
#pragma once

#include <string>
#include <vector>

#include "driver/kernel/kernel.h"

namespace sim {

// Forgets every task, mapping, log line and setting; the calling thread's
// current task becomes a fresh task with thread id 1 on CPU 0.
void reset();

// Other parts of the sim register here what reset() must also forget.
void on_reset(void (*fn)());

// A new task with its own, empty address space.
task_struct *create_task(s32 tid, s32 tgid);
// Every task, in creation order.
std::vector<task_struct *> tasks();

// The current task and CPU are per host thread, so several host threads can
// act as several CPUs at once.
void set_current(task_struct *task);
void set_cpu(int cpu);

// User memory. Pages are 4096 bytes; mapping a range maps every page it
// touches, zero-filled. Unmapped pages fault.
void map_user(task_struct *task, user_addr_t addr, u64 len);
void unmap_user(task_struct *task, user_addr_t addr, u64 len);
// Test set-up access: writes into mapped pages only; false if a page is missing.
bool poke_user(task_struct *task, user_addr_t addr, const void *src, u64 len);
bool peek_user(const task_struct *task, user_addr_t addr, void *dst, u64 len);
// Maps [addr, addr + len) and fills it.
void map_user_bytes(task_struct *task, user_addr_t addr, const void *src, u64 len);

// True while page faults are disabled on this thread (copies must be made so).
bool pagefaults_disabled();

// An interrupt on this host thread's CPU: `fn(arg)` runs once, at the start
// of the next copy from user memory made on this thread, before the copy
// itself. A tracepoint fired from `fn` re-enters whatever is recording.
void set_interrupt(void (*fn)(void *), void *arg);

// The kernel log.
struct log_line {
	int level;
	std::string text;
};
std::vector<log_line> log_lines();
void clear_log();
// When set, lines are also printed on standard error as they come.
void echo_log(bool on);

// Wall-clock time returned by ktime_get_with_offset(TK_OFFS_REAL).
void set_realtime_ns(u64 ns);
void advance_time_ns(u64 ns);

}  // namespace sim
