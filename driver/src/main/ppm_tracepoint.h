// Attachment of the probes to the kernel's tracepoints, on demand: a slot's
// probe is registered while at least one consumer holds the slot.
#pragma once

#include "driver/kernel/tracepoint.h"
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/main/ppm_record.h"

// The kernel's tracepoints, found by name at module start; slots 4 and 5
// have none.
extern struct tracepoint *tp_sys_enter;
extern struct tracepoint *tp_sys_exit;
extern struct tracepoint *tp_sched_process_exit;
extern struct tracepoint *tp_sched_switch;
extern struct tracepoint *tp_signal_deliver;
extern struct tracepoint *tp_sched_proc_fork;
extern struct tracepoint *tp_sched_proc_exec;

// Bit i: slot i counts as attached (its probe registered; slots 4 and 5
// only marked). All guarded by g_consumer_mutex.
extern u32 g_tracepoints_attached;
// Mask of slot i: bit k set while the consumer of reg_index k holds slot i.
extern u32 g_tracepoints_refs[TP_SLOT_COUNT];

// Callback of the kernel's walk over its tracepoints: keeps the ones the
// slots name.
void visit_tracepoint(struct tracepoint *tp, void *priv);

// Forgets the handles of an earlier load, before the walk.
void ppm_clear_tracepoint_handles();
// No slot attached, every mask empty: the state at module start.
void ppm_reset_tracepoint_state();

// set_consumer_tracepoints with its outcome: 0, or the error of the
// registration that failed. The slots before the failed one are handled,
// the failed one and those after it keep their state, in the masks and in
// the consumer's tp_set alike. Caller holds g_consumer_mutex.
[[nodiscard]] int ppm_apply_consumer_tracepoints(ppm_consumer_state *consumer, u32 tp_set);
