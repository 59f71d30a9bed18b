// Layout of the status page and of a record, and the ring arithmetic shared
// by the writer (the recording path) and the reader (the consumer library).
//
// Ordering, writer side                    | reader side
//   write record bytes at head ..          |
//   smp_wmb()            -- pairs with --> | load_acquire(head)
//   store head                             | read records tail .. head
//                                          | store_release(tail)  -- the writer
//   load tail (plain; stale = less room)   <-- may now reuse those bytes
#pragma once

#include <cstddef>

#include "driver/kernel/types.h"

constexpr u32 RING_SLACK_BYTES = 8192;  // behind the ring, never mapped

struct __attribute__((packed)) ppm_event_header {
	u64 ts;       // wall-clock nanoseconds since the epoch
	s64 tid;      // thread id the event belongs to
	u32 len;      // whole record, header included
	u16 type;     // event type
	u32 nparams;  // equals the row's nparams
};
static_assert(sizeof(ppm_event_header) == 26);
constexpr u32 PPM_HEADER_LEN = sizeof(ppm_event_header);

// Every field is naturally aligned, so the layout needs no packing; the
// asserts below pin it.
struct ppm_ring_status {
	u32 head;
	u32 tail;
	u64 evt;
	u64 dr_buf;
	u64 dr_buf_clone_fork_x;
	u64 dr_buf_execve_x;
	u64 dr_buf_connect_e;
	u64 dr_buf_connect_x;
	u64 dr_buf_open_e;
	u64 dr_buf_open_x;
	u64 dr_buf_dir_file_x;
	u64 dr_buf_other_x;
	u64 dr_buf_close_exit;
	u64 dr_buf_proc_exit;
	u64 dr_pf;
	u64 pr;
	u64 cs;
};
static_assert(sizeof(ppm_ring_status) == 128);
static_assert(offsetof(ppm_ring_status, head) == 0);
static_assert(offsetof(ppm_ring_status, tail) == 4);
static_assert(offsetof(ppm_ring_status, evt) == 8);
static_assert(offsetof(ppm_ring_status, dr_buf) == 16);
static_assert(offsetof(ppm_ring_status, dr_buf_clone_fork_x) == 24);
static_assert(offsetof(ppm_ring_status, dr_buf_execve_x) == 32);
static_assert(offsetof(ppm_ring_status, dr_buf_connect_e) == 40);
static_assert(offsetof(ppm_ring_status, dr_buf_connect_x) == 48);
static_assert(offsetof(ppm_ring_status, dr_buf_open_e) == 56);
static_assert(offsetof(ppm_ring_status, dr_buf_open_x) == 64);
static_assert(offsetof(ppm_ring_status, dr_buf_dir_file_x) == 72);
static_assert(offsetof(ppm_ring_status, dr_buf_other_x) == 80);
static_assert(offsetof(ppm_ring_status, dr_buf_close_exit) == 88);
static_assert(offsetof(ppm_ring_status, dr_buf_proc_exit) == 96);
static_assert(offsetof(ppm_ring_status, dr_pf) == 104);
static_assert(offsetof(ppm_ring_status, pr) == 112);
static_assert(offsetof(ppm_ring_status, cs) == 120);

// Free bytes between head and tail; one byte always stays free so that
// head == tail means empty.
constexpr u32 ring_free_space(u32 head, u32 tail, u32 ring_bytes)
{
	return head < tail ? tail - head - 1 : ring_bytes - 1 - (head - tail);
}

// Room a record starting at `head` may use: free space, but never past the
// end of the slack (less one byte).
constexpr u32 ring_record_room(u32 free, u32 head, u32 ring_bytes)
{
	u32 to_end = ring_bytes + RING_SLACK_BYTES - 1 - head;
	return free < to_end ? free : to_end;
}

// Publishes the record of `len` bytes written at `head`: the part written past
// the ring's end is copied to its start, a store barrier orders every byte,
// then head moves. Returns the new head.
u32 ring_publish(ppm_ring_status *status, u8 *data, u32 ring_bytes, u32 head, u32 len);
