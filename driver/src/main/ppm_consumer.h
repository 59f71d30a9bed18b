// A consumer and its per-CPU rings.
#pragma once

#include "driver/kernel/kernel.h"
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

// Intrusive doubly linked list node, as the kernel's list_head.
struct list_head {
	list_head *next;
	list_head *prev;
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
