// The recording engine. Every record any filler writes is reserved,
// started, checked and published here.
#include "driver/src/main/ppm_record.h"

#include <cstring>

#include "driver/kernel/percpu.h"
#include "driver/src/main/ppm_params.h"
#include "driver/src/ppm_events/ppm_events.h"

// The process fillers of the fork and exec tracepoints are called directly,
// not through the fillers table. Referenced weakly: until they are linked
// in, those events take the null-filler path.
extern int f_sched_prog_exec(filler_args *args) __attribute__((weak));
extern int f_sched_prog_fork(filler_args *args) __attribute__((weak));

const char *const kmod_prog_names[TP_SLOT_COUNT] = {
	"sys_enter",
	"sys_exit",
	"sched_process_exit",
	"sched_switch",
	"page_fault_user",
	"page_fault_kernel",
	"signal_deliver",
	"sched_process_fork",
	"sched_process_exec",
};

namespace {

constexpr u64 NSEC_PER_SEC = 1'000'000'000ULL;

// The status counter that, besides dr_buf, counts a lack of room for an
// event type; null for the types that have none.
using ring_counter = u64 ppm_ring_status::*;

struct dr_buf_table {
	ring_counter by_type[PPM_EVENT_MAX];
};

constexpr dr_buf_table make_dr_buf_table()
{
	dr_buf_table t{};
	for (u32 e : {223u, 225u, 227u, 335u})
		t.by_type[e] = &ppm_ring_status::dr_buf_clone_fork_x;
	for (u32 e : {293u, 331u})
		t.by_type[e] = &ppm_ring_status::dr_buf_execve_x;
	t.by_type[22] = &ppm_ring_status::dr_buf_connect_e;
	t.by_type[23] = &ppm_ring_status::dr_buf_connect_x;
	for (u32 e : {2u, 58u, 306u, 326u})
		t.by_type[e] = &ppm_ring_status::dr_buf_open_e;
	for (u32 e : {3u, 59u, 307u, 327u, 337u})
		t.by_type[e] = &ppm_ring_status::dr_buf_open_x;
	for (u32 e : {125u, 175u, 177u, 179u, 181u, 257u, 277u, 279u, 301u, 303u, 305u, 309u,
		      311u, 313u, 315u, 317u, 319u, 379u, 381u, 383u, 385u, 387u, 391u})
		t.by_type[e] = &ppm_ring_status::dr_buf_dir_file_x;
	for (u32 e : {169u, 193u, 195u, 241u, 275u, 285u, 295u, 299u, 353u, 369u, 453u})
		t.by_type[e] = &ppm_ring_status::dr_buf_other_x;
	t.by_type[5] = &ppm_ring_status::dr_buf_close_exit;
	t.by_type[186] = &ppm_ring_status::dr_buf_proc_exit;
	return t;
}

constexpr dr_buf_table g_dr_buf_per_type = make_dr_buf_table();

// The counters are plain additions by the ring's only writer; the consumer
// reads them concurrently, so each access is a single untorn one.
inline void count(ppm_ring_status *st, ring_counter c)
{
	WRITE_ONCE(st->*c, READ_ONCE(st->*c) + 1);
}

inline s64 syscall_result(const pt_regs *regs) { return static_cast<s64>(regs->regs[0]); }

// A drop marker for the same consumer and timestamp. The nested call skips
// the marker and dropping-mode steps, so it never recurses further.
bool record_drop_marker(ppm_consumer_state *consumer, u32 marker, u64 ts)
{
	probe_event_data internal = {};
	internal.source = PROBE_SRC_INTERNAL;
	return record_event_consumer(consumer, marker, UF_KEEP, ts, &internal, TP_SLOT_ALWAYS) == 1;
}

void log_delayed_insert(const ppm_consumer_state *consumer, u32 marker)
{
	if (marker == EV_DROP_E)
		pr_err("consumer:%p drop enter event delayed insert", static_cast<void *>(consumer->owner_task));
	else
		pr_err("consumer:%p drop exit event delayed insert", static_cast<void *>(consumer->owner_task));
}

// Writes the marker still owed from an earlier transition, enter before
// exit, at most one per event.
void write_pending_marker(ppm_consumer_state *consumer, u32 drop_flags, u64 ts)
{
	u32 *pending;
	u32 marker;
	if (READ_ONCE(consumer->pending_drop_enter) == 1) {
		pending = &consumer->pending_drop_enter;
		marker = EV_DROP_E;
	} else if (READ_ONCE(consumer->pending_drop_exit) == 1) {
		pending = &consumer->pending_drop_exit;
		marker = EV_DROP_X;
	} else {
		return;
	}
	if (!record_drop_marker(consumer, marker, ts))
		return;
	if (!(drop_flags & UF_QUIET) && verbose)
		log_delayed_insert(consumer, marker);
	WRITE_ONCE(*pending, 0);
}

// A marker of a transition happening now; if it cannot be written it is
// owed, and the next event writes it first.
void write_transition_marker(ppm_consumer_state *consumer, u32 marker, u32 drop_flags, u64 ts)
{
	u32 *pending = marker == EV_DROP_E ? &consumer->pending_drop_enter : &consumer->pending_drop_exit;
	if (record_drop_marker(consumer, marker, ts)) {
		if (READ_ONCE(*pending) == 1 && !(drop_flags & UF_QUIET) && verbose)
			log_delayed_insert(consumer, marker);
		WRITE_ONCE(*pending, 0);
	} else {
		WRITE_ONCE(*pending, 1);
	}
}

// Dropping mode: true when the event goes on to be recorded. `regs` and
// `sc_args` are the call's, null for events of other sources.
bool dropping_mode_keeps(ppm_consumer_state *consumer, u32 event_type, u32 drop_flags, u64 ts, const pt_regs *regs,
			 const u64 *sc_args)
{
	// Failed closes and binds, and fcntl commands other than duplication
	// and F_GETFL, are never worth their room while dropping.
	if ((event_type == EV_CLOSE_X || event_type == EV_BIND_X) && regs && syscall_result(regs) < 0)
		return false;
	if (event_type == EV_FCNTL_X) {
		u64 cmd = regs ? sc_args[1] : 0;
		if (cmd != 0 && cmd != 2 && cmd != 1030)
			return false;
	}
	if (drop_flags & UF_KEEP)
		return true;
	if (drop_flags & UF_SHED)
		return false;

	u32 interval = READ_ONCE(consumer->sample_interval_ns);
	bool kept = interval >= NSEC_PER_SEC || ts % NSEC_PER_SEC < interval;
	if (kept) {
		if (READ_ONCE(consumer->dropping_now) == 1) {
			WRITE_ONCE(consumer->dropping_now, 0);
			write_transition_marker(consumer, EV_DROP_X, drop_flags, ts);
		}
		return true;
	}
	if (READ_ONCE(consumer->dropping_now) != 0)
		return false;
	WRITE_ONCE(consumer->dropping_now, 1);
	write_transition_marker(consumer, EV_DROP_E, drop_flags, ts);
	return false;
}

void log_statistics(const ppm_consumer_state *consumer, const ppm_ring_status *st, unsigned int cpu, u32 free,
		    u32 ring_bytes)
{
	unsigned long use = static_cast<unsigned long>(static_cast<u64>(ring_bytes - 1 - free) * 100 / ring_bytes);
	auto v = [](const u64 &c) { return static_cast<unsigned long long>(READ_ONCE(c)); };
	pr_info("consumer:%p CPU:%d, use:%lu%%, ev:%llu, dr_buf:%llu, dr_buf_clone_fork_x:%llu, dr_buf_execve_x:%llu, "
		"dr_buf_connect_e:%llu, dr_buf_connect_x:%llu, dr_buf_open_e:%llu, dr_buf_open_x:%llu, "
		"dr_buf_dir_file_x:%llu, dr_buf_other_x:%llu, dr_buf_close_exit:%llu, dr_buf_proc_exit:%llu, "
		"dr_pf:%llu, pr:%llu, cs:%llu",
		static_cast<void *>(consumer->owner_task), static_cast<int>(cpu), use, v(st->evt), v(st->dr_buf),
		v(st->dr_buf_clone_fork_x), v(st->dr_buf_execve_x), v(st->dr_buf_connect_e), v(st->dr_buf_connect_x),
		v(st->dr_buf_open_e), v(st->dr_buf_open_x), v(st->dr_buf_dir_file_x), v(st->dr_buf_other_x),
		v(st->dr_buf_close_exit), v(st->dr_buf_proc_exit), v(st->dr_pf), v(st->pr), v(st->cs));
}

}  // namespace

u32 ppm_signal_sender(int sig, const kernel_siginfo *info)
{
	if (!info)
		return 0;
	if (sig == SIGKILL || sig == SIGCHLD || (sig >= KERNEL_SIGRTMIN && sig <= KERNEL_SIGRTMAX))
		return static_cast<u32>(info->_sifields._kill._pid);
	if (sig == SIGHUP || sig == SIGINT || sig == SIGQUIT || sig == SIGTERM || sig == SIGTSTP)
		return info->si_code <= 0 ? static_cast<u32>(info->_sifields._kill._pid) : 0;
	return 0;
}

int record_event_consumer(ppm_consumer_state *consumer, u32 event_type, u32 drop_flags, u64 ts,
			  probe_event_data *probe_data, u32 tp_slot)
{
	if (event_type >= PPM_EVENT_MAX)
		return 0;

	// 1. Slot filter.
	if (tp_slot != TP_SLOT_ALWAYS && (tp_slot >= TP_SLOT_COUNT || !(READ_ONCE(consumer->tp_set) & (1u << tp_slot))))
		return 0;

	task_struct *const current = get_current();

	// 2. System call filters; the call's fields of the working record,
	// kept apart until the record is reserved: most events that get this
	// far are written, but a working record is too big to build twice.
	const pt_regs *regs = nullptr;
	s32 syscall_id = -1;
	u64 sc_args[6];
	u64 msg_index = 0;
	if (probe_data->source == PROBE_SRC_SYSCALL) {
		u64 nr = probe_data->arg1;
		if (nr >= SYSCALL_MASK_WORDS * BITS_PER_LONG || !test_bit(static_cast<unsigned>(nr), consumer->syscall_mask))
			return 0;
		regs = reinterpret_cast<const pt_regs *>(probe_data->arg0);
		if (tp_slot == TP_SLOT_SYS_EXIT && READ_ONCE(consumer->drop_failed) && syscall_result(regs) < 0)
			return 0;
		syscall_id = static_cast<s32>(nr);
		ppm_syscall_get_arguments(current, regs, sc_args);
		if (event_type == EV_SENDMMSG_X || event_type == EV_RECVMMSG_X)
			msg_index = probe_data->msg_index;
	}

	// 3, 4. Markers owed, then dropping mode; neither for the markers.
	if (event_type != EV_DROP_E && event_type != EV_DROP_X) {
		write_pending_marker(consumer, drop_flags, ts);
		if (READ_ONCE(consumer->drop_mode) != 0 &&
		    !dropping_mode_keeps(consumer, event_type, drop_flags, ts, regs, sc_args))
			return 0;
	}

	// 5. The ring of this CPU.
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	if (cpu >= nr_cpu_ids())
		return 0;
	ppm_cpu_ring *ring = ppm_consumer_ring(consumer, cpu);
	ppm_ring_status *st = ring->status;
	if (!st) {
		// CPU offline when the consumer was created: tell it on CPU 0.
		WRITE_ONCE(consumer->pending_hotplug_cpu, static_cast<s16>(cpu));
		return 0;
	}

	// The other consumers of this hit still see the event the probe built.
	probe_event_data hotplug = {};
	const probe_event_data *data = probe_data;
	bool is_hotplug = false;
	s16 hotplug_cpu = READ_ONCE(consumer->pending_hotplug_cpu);
	if (cpu == 0 && hotplug_cpu != -1) {
		event_type = EV_CPU_HOTPLUG_E;
		drop_flags = UF_KEEP;
		hotplug.source = PROBE_SRC_SCHED;
		hotplug.arg0 = static_cast<u64>(static_cast<s64>(hotplug_cpu));
		hotplug.arg1 = 0;
		data = &hotplug;
		is_hotplug = true;
	} else if (data->source == PROBE_SRC_SCHED) {
		count(st, &ppm_ring_status::cs);
	}

	// 6. Re-entry guard: an interrupt on this CPU while this ring is being
	// written abandons its own event and leaves the outer record alone.
	if (atomic_inc_return(&ring->busy) != 1) {
		count(st, &ppm_ring_status::pr);
		atomic_dec(&ring->busy);
		return 0;
	}

	int result = 0;
	const u32 ring_bytes = static_cast<u32>(consumer->ring_bytes);
	const u32 nparams = g_ppm_event_schema[event_type].nparams;

	// 7. Reservation. The status page is mapped writable for the consumer's
	// tail; offsets outside the ring can only come from a broken or hostile
	// consumer and must not steer the writes outside the buffer.
	count(st, &ppm_ring_status::evt);
	const u32 head = READ_ONCE(st->head);
	const u32 tail = READ_ONCE(st->tail);
	u32 free = 0;
	if (head < ring_bytes && tail < ring_bytes)
		free = ring_free_space(head, tail, ring_bytes);
	if (free < PPM_HEADER_LEN + 2 * nparams) {
		count(st, &ppm_ring_status::dr_buf);
	} else {
		// 8. Header; `len` is stored at commit.
		u8 *record = ring->data + head;
		const s32 cur_tid = task_pid_nr(current);
		ppm_event_header hdr = {};
		hdr.ts = ts;
		hdr.tid = cur_tid;
		hdr.type = static_cast<u16>(event_type);
		hdr.nparams = nparams;

		// 9. The working record.
		filler_args args = {};
		args.consumer = consumer;
		args.buffer = record + PPM_HEADER_LEN;
		args.buffer_size = ring_record_room(free, head, ring_bytes) - PPM_HEADER_LEN;
		args.nargs = nparams;
		args.curarg = 0;
		args.arg_data_offset = 2 * nparams;
		args.arg_data_size = args.buffer_size - 2 * nparams;
		args.evt_type = event_type;
		args.event_number = ring->records_written;
		args.string_storage = ring->string_storage;
		args.apply_snaplen = false;
		args.cur_tid = static_cast<u32>(cur_tid);

		filler_callback filler = g_ppm_filler_table[event_type].filler;
		if (data->source == PROBE_SRC_SYSCALL) {
			args.regs = regs;
			args.syscall_id = syscall_id;
			memcpy(args.syscall_args, sc_args, sizeof args.syscall_args);
			args.msg_index = msg_index;
		} else {
			// Also a hotplug event standing in for a system call's.
			args.syscall_id = -1;
		}
		switch (data->source) {
		case PROBE_SRC_SCHED:
			args.sched_prev = data->arg0;
			args.sched_next = data->arg1;
			break;
		case PROBE_SRC_SIGNAL:
			args.sig_no = static_cast<u32>(data->arg0);
			args.sig_spid = ppm_signal_sender(static_cast<int>(data->arg0),
							  reinterpret_cast<const kernel_siginfo *>(data->arg1));
			break;
		case PROBE_SRC_EXEC:
			args.exec_bprm = reinterpret_cast<const void *>(data->arg0);
			filler = f_sched_prog_exec;
			break;
		case PROBE_SRC_FORK:
			args.fork_child = reinterpret_cast<task_struct *>(data->arg0);
			hdr.tid = task_pid_nr(args.fork_child);
			filler = f_sched_prog_fork;
			break;
		default:
			break;
		}
		memcpy(record, &hdr, sizeof hdr);

		// 10. The filler, and what it left.
		int res = PPM_OK;
		if (filler) {
			res = filler(&args);
		} else {
			pr_err("corrupted filler for event type %d: NULL callback", static_cast<int>(event_type));
		}
		if (data->source == PROBE_SRC_SYSCALL && (event_type == EV_SENDMMSG_X || event_type == EV_RECVMMSG_X))
			probe_data->msg_total = args.msg_total;

		switch (res) {
		case PPM_OK:
			if (args.curarg != args.nargs) {
				pr_err("corrupted filler for event type %d (added %u args, should have added %u)",
				       static_cast<int>(event_type), args.curarg, args.nargs);
				count(st, &ppm_ring_status::dr_buf);
				break;
			}
			{
				u32 len = PPM_HEADER_LEN + args.arg_data_offset;
				memcpy(record + offsetof(ppm_event_header, len), &len, sizeof len);
				ring_publish(st, ring->data, ring_bytes, head, len);
				ring->records_written += 1;
				result = 1;
				if (is_hotplug)
					WRITE_ONCE(consumer->pending_hotplug_cpu, static_cast<s16>(-1));
			}
			break;
		case PPM_ERR_USER_MEMORY:
			count(st, &ppm_ring_status::dr_pf);
			break;
		case PPM_ERR_NO_ROOM:
			count(st, &ppm_ring_status::dr_buf);
			if (ring_counter c = g_dr_buf_per_type.by_type[event_type])
				count(st, c);
			break;
		case PPM_SKIP_RECORD:
			break;
		default:
			count(st, &ppm_ring_status::dr_buf);
			break;
		}
	}

	// 11. Statistics, at most once a second per ring. The unsigned
	// difference also fires when the clock went back.
	if (!(drop_flags & UF_QUIET)) {
		if (ts - 1 - ring->last_stats_ns > NSEC_PER_SEC) {
			if (verbose)
				log_statistics(consumer, st, cpu, free, ring_bytes);
			ring->last_stats_ns = ts;
		}
	}

	// 12. Release.
	atomic_dec(&ring->busy);
	return result;
}
