// The serializer every filler writes through, the user-memory readers, and
// the result codes of fillers.
#pragma once

#include "driver/kernel/kernel.h"
#include "driver/schema/ppm_events_public.h"

struct ppm_consumer_state;

enum ppm_result : int {
	PPM_OK = 0,
	PPM_ERR_NO_ROOM = -1,
	PPM_ERR_USER_MEMORY = -2,
	PPM_ERR_SCHEMA = -3,
	PPM_SKIP_RECORD = -4,
};

constexpr u32 STR_STORAGE_SIZE = 4096;

// The working record of one event, built zeroed on the recording path's stack.
struct filler_args {
	ppm_consumer_state *consumer;
	u8 *buffer;  // the record's lengths array, 26 bytes into the record
	u32 buffer_size;
	s32 syscall_id;
	u32 event_number;
	u32 curarg;
	u32 nargs;
	u32 arg_data_offset;
	u32 arg_data_size;
	u32 evt_type;
	const pt_regs *regs;
	u64 sched_prev;
	u64 sched_next;
	task_struct *fork_child;
	const void *exec_bprm;
	char *string_storage;
	u64 syscall_args[6];
	s32 snaplen_fd;
	bool apply_snaplen;
	u32 sig_no;
	u32 sig_spid;
	u32 cur_tid;
	u64 msg_index;
	s64 msg_total;
};

// The event table the serializer checks parameters against. It is the
// generated g_event_info; tests may point it at rows of their own.
extern const ppm_event_desc *g_ppm_event_schema;
extern const ppm_filler_entry *g_ppm_filler_table;

[[nodiscard]] int val_to_ring(filler_args *args, u64 value, u32 length, bool from_user, u8 dyn_index);
[[nodiscard]] int push_empty_param(filler_args *args);
[[nodiscard]] int f_sys_autofill(filler_args *args);

// Bytes left uncopied (0 on success); never sleeps, never zero-fills.
[[nodiscard]] u64 ppm_copy_from_user(void *to, user_addr_t from, u64 n);
// Bytes copied including the NUL, n when no NUL was found, -1 on a fault.
[[nodiscard]] s64 ppm_strncpy_from_user(char *to, user_addr_t from, u64 n);

// Payload bytes this consumer keeps for the event's descriptor.
u32 compute_snaplen(filler_args *args, const u8 *lookahead, u32 lookahead_len);
