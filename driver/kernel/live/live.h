// Controls of the live backend, for the dravik tool and tests. Driver code
// never includes this header: it reaches the backend only through
// driver/kernel/.
#pragma once

#include "driver/kernel/kernel.h"

namespace live {

// The task the next kernel-layer calls on this thread answer for; null goes
// back to this thread's own task (a thread of the dravik process).
void set_current(task_struct *task) noexcept;
// set_current, returning what the thread's current task was set to before
// (null: its own).
task_struct *swap_current(task_struct *task) noexcept;
// The calling thread's own task: a thread of the dravik process.
task_struct *this_thread_task() noexcept;

// Starts the next event: every per-event cache of every task is stale from
// here on. Returns the new event number.
u64 begin_event() noexcept;
// Ends the event: nothing is cached until the next begin_event, and the
// files the event's fillers looked at are let go.
void end_event() noexcept;

// Kernel log lines: errors always go to standard error, informational lines
// only when echo is on, unless a sink takes every line instead. The count of
// lines logged at each level is kept.
void echo_log(bool on) noexcept;
using log_sink = void (*)(int level, const char *text);
// Null goes back to standard error.
void set_log_sink(log_sink sink) noexcept;
u64 log_lines_logged(int level) noexcept;

// The CPU a thread last ran on (field 39 of /proc/TID/stat), -1 when unknown.
int task_last_cpu(s32 tid) noexcept;

}  // namespace live
