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

// ---- finding tracepoints and attaching probes ----

// Calls `fct` once for every tracepoint of the kernel, with `priv`.
void for_each_kernel_tracepoint(void (*fct)(struct tracepoint *tp, void *priv), void *priv);

// Attaches `probe` (a function of the tracepoint's probe signature) with its
// private `data`: 0, or a negative errno (-EEXIST when that pair is attached
// already, -ENOMEM). From the return on, every hit calls the probe.
int tracepoint_probe_register(struct tracepoint *tp, void *probe, void *data);
// Detaches the pair: 0 or -ENOENT. A call of the probe already running on
// another CPU may still be in progress when this returns.
int tracepoint_probe_unregister(struct tracepoint *tp, void *probe, void *data);

// The sleepable read-side sections that tracepoint calls run in. Once
// synchronize_srcu(&tracepoint_srcu) and then synchronize_rcu() have
// returned, no probe call that started before is still running.
struct srcu_struct;
extern struct srcu_struct tracepoint_srcu;
void synchronize_srcu(struct srcu_struct *ssp);
