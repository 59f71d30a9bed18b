// The seven tracepoint probes: the driver's entry points for kernel
// activity. Each decides whether the hit concerns the driver, counts it,
// describes it and records it once for every registered consumer.
#pragma once

#include "driver/kernel/percpu.h"
#include "driver/kernel/tracepoint.h"
#include "driver/schema/ppm_events_public.h"

// Probe hits per CPU that passed each probe's first checks.
DECLARE_PER_CPU(u64, g_n_tracepoint_hit);

// The routing table the system call probes read: the generated
// g_syscall_table; tests may point it at rows of their own.
extern const syscall_route *g_ppm_syscall_routes;

// Passes of the sendmmsg/recvmmsg loop before any filler reports the
// message count; the kernel never moves more messages in one call.
constexpr s64 PPM_MMSG_LOOP_MAX = 1024;

void syscall_enter_probe(void *__data, pt_regs *regs, long id);
void syscall_exit_probe(void *__data, pt_regs *regs, long ret);
void syscall_procexit_probe(void *__data, task_struct *p);
void sched_switch_probe(void *__data, bool preempt, task_struct *prev, task_struct *next);
void signal_deliver_probe(void *__data, int sig, kernel_siginfo *info, k_sigaction *ka);
void sched_proc_fork_probe(void *__data, task_struct *parent, task_struct *child);
void sched_proc_exec_probe(void *__data, task_struct *p, s32 old_pid, linux_binprm *bprm);
