// Kernel tracepoints and the probe signatures of the seven the driver uses.
// A probe receives its private data pointer first, then the tracepoint's
// arguments. Probes run on the CPU of the event, in the context of the task
// concerned, with preemption disabled, inside an RCU read-side section.
#pragma once

#include "driver/kernel/sched.h"
#include "driver/kernel/signal.h"

// A tracepoint of the kernel. Each backend defines it.
struct tracepoint;

// The tracepoint's name, as the kernel lists it ("sys_enter", ...).
const char *tracepoint_name(const struct tracepoint *tp);

// The program being executed, as the exec tracepoint passes it.
struct linux_binprm;

using sys_enter_probe_t = void (*)(void *data, pt_regs *regs, long id);
using sys_exit_probe_t = void (*)(void *data, pt_regs *regs, long ret);
using sched_process_exit_probe_t = void (*)(void *data, task_struct *p);
using sched_switch_probe_t = void (*)(void *data, bool preempt, task_struct *prev, task_struct *next);
using signal_deliver_probe_t = void (*)(void *data, int sig, kernel_siginfo *info, k_sigaction *ka);
using sched_process_fork_probe_t = void (*)(void *data, task_struct *parent, task_struct *child);
using sched_process_exec_probe_t = void (*)(void *data, task_struct *p, s32 old_pid, linux_binprm *bprm);
