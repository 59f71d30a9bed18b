// A consumer and its per-CPU rings.
#pragma once

#include "driver/kernel/kernel.h"
#include "driver/kernel/list.h"
#include "driver/kernel/mutex.h"
#include "driver/kernel/percpu.h"
#include "driver/src/main/ppm_ringbuffer.h"

struct ppm_cpu_ring {
	bool allocated;           // the buffers below exist
	bool open;                // this CPU's device is open by the consumer
	ppm_ring_status *status;  // start of its own page
	u8 *data;                 // ring_bytes + RING_SLACK_BYTES
	u64 last_stats_ns;
	u32 records_written;      // since the last reset
	atomic_t busy;            // re-entry guard of the recording path
	char *string_storage;     // one page of scratch memory for fillers
};

constexpr u32 SYSCALL_MASK_WORDS = 8;  // 512 bits

struct ppm_consumer_state {
	u32 reg_index;
	task_struct *owner_task;
	s16 pending_hotplug_cpu;
	ppm_cpu_ring *rings;  // one per possible CPU
	u32 snaplen;
	u32 sample_ratio;
	bool dyn_snaplen;
	u32 sample_interval_ns;
	u32 dropping_now;
	u32 drop_mode;
	bool drop_failed;
	u32 pending_drop_enter;
	u32 pending_drop_exit;
	list_head link;
	u16 fullcapture_port_range_start;
	u16 fullcapture_port_range_end;
	u16 statsd_port;
	u64 ring_bytes;
	unsigned long syscall_mask[SYSCALL_MASK_WORDS];
	u32 tp_set;
};

constexpr u32 SNAPLEN_DEFAULT = 80;
constexpr u16 STATSD_PORT_DEFAULT = 8125;
constexpr u16 SAMPLE_RATIO_DEFAULT = 1;

// The registered consumers, newest first. Probes walk the list inside RCU
// read-side sections; every change holds g_consumer_mutex, which also
// serialises every device operation that touches a consumer.
extern list_head g_consumer_list;
extern struct mutex g_consumer_mutex;

// The consumer whose identity is `owner`, or null. Takes its own read-side
// section; the result stays valid while the caller holds g_consumer_mutex.
ppm_consumer_state *ppm_find_consumer(const task_struct *owner);
u32 ppm_count_consumers();

// Creates a consumer for `owner`, with a ring (data, status page, scratch
// page) for every CPU online now, and publishes it at the head of
// g_consumer_list. Null (everything released, nothing registered) when
// memory is short. Caller holds g_consumer_mutex and has checked
// max_consumers.
ppm_consumer_state *ppm_create_consumer(task_struct *owner);

// The capture settings every ring open gives back their defaults (the
// tracepoint set is kept).
void ppm_reset_consumer_settings(ppm_consumer_state *consumer);

// Empties a ring and zeroes its counters; the data bytes, `allocated` and
// the scratch page stay. A record being written into the ring on its CPU is
// finished first; an event arriving during the reset is abandoned as a
// re-entry. Never call from the recording path.
void reset_ring_buffer(ppm_cpu_ring *ring);
// Frees a ring's buffers; safe on a ring whose buffers are partly or wholly
// missing, and safe to call twice.
void free_ring_buffer(ppm_cpu_ring *ring);
// Frees the consumer once none of its rings is open: gives up its
// tracepoints, unlinks it (when `unlink`) and waits for a grace period so
// that no probe still holds it, then frees every ring and the record.
void check_remove_consumer(ppm_consumer_state *consumer, bool unlink);

// Makes `tp_set` the consumer's tracepoint set, attaching and detaching
// probes as the other consumers' sets require. Caller holds
// g_consumer_mutex.
void set_consumer_tracepoints(ppm_consumer_state *consumer, u32 tp_set);

// The consumer's ring of CPU `cpu`.
inline ppm_cpu_ring *ppm_consumer_ring(ppm_consumer_state *consumer, unsigned int cpu)
{
	return per_cpu_ptr(consumer->rings, cpu);
}
