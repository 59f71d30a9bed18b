// Control commands. Five answer questions about the system and take no
// lock; the others change a setting of the consumer that owns the file,
// under g_consumer_mutex.
#include "driver/src/main/ppm_ioctl.h"

#include <cerrno>

#include "driver/kernel/cpumask.h"
#include "driver/kernel/device.h"
#include "driver/kernel/mm.h"
#include "driver/kernel/mutex.h"
#include "driver/kernel/percpu.h"
#include "driver/kernel/pid_namespace.h"
#include "driver/kernel/printk.h"
#include "driver/kernel/rcu.h"
#include "driver/kernel/sched_signal.h"
#include "driver/kernel/uaccess.h"
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/main/ppm_params.h"
#include "driver/src/main/ppm_probes.h"
#include "driver/src/main/ppm_tracepoint.h"

namespace {

constexpr u32 NSEC_PER_SEC = 1000000000;
// Together with the power-of-two test, this bound leaves 1, 2, 4 and so on up to 128 as ratios.
// Each divides a second exactly; the largest gives an interval of 7,812,500 ns.
constexpr u32 PPM_MAX_SAMPLING_RATIO = 128;

void *owner_of(const ppm_consumer_state *consumer) { return static_cast<void *>(consumer->owner_task); }

// ---- commands without a consumer ----

long ppm_get_proclist(user_addr_t uptr)
{
	// Only the 16-byte header is read from the caller. Its n_found is ignored and overwritten
	// later.
	ppm_proclist_request head;
	if (copy_from_user(&head, uptr, sizeof head) != 0)
		return -EINVAL;
	const u64 max_entries = head.max_entries;
	if (max_entries > PPM_PROCLIST_MAX_ENTRIES) {
		if (verbose)
			pr_info("PPM_IOCTL_GET_PROCLIST: invalid max_entries %llu", static_cast<unsigned long long>(max_entries));
		return -EINVAL;
	}
	if (verbose)
		pr_info("PPM_IOCTL_GET_PROCLIST, size=%d", static_cast<int>(max_entries));

	// The cap checked above keeps this product small: at most 16 + 1,000,000 * 24 = 24,000,016
	// bytes, so it cannot overflow.
	const u64 bytes = sizeof(ppm_proclist_request) + max_entries * sizeof(ppm_proc_times);
	auto *list = static_cast<ppm_proclist_request *>(vmalloc(bytes));
	if (!list)
		return -EINVAL;
	list->max_entries = max_entries;

	// Threads beyond the room are counted all the same, so that the caller
	// learns how much to ask for next time.
	u64 n = 0;
	task_struct *p, *t;
	// The task lists are walked under RCU, where sleeping is not allowed. Results therefore gather
	// in the kernel buffer, and the copy to user space, which may fault and sleep, waits until
	// after the unlock.
	rcu_read_lock();
	for_each_process(p) {
		for_each_thread(p, t) {
			if (n < max_entries) {
				u64 utime, stime;
				task_cputime_adjusted(t, &utime, &stime);
				ppm_proc_times &e = list->entries[n];
				e.tid = task_pid_nr(t);
				// CPU times arrive in nanoseconds and leave in ticks: 1,500,000,000 ns becomes
				// 150.
				e.utime_ticks = nsec_to_clock_t(utime);
				e.stime_ticks = nsec_to_clock_t(stime);
			}
			++n;
		}
	}
	rcu_read_unlock();
	list->n_found = n;

	long ret;
	if (n < max_entries) {
		// Only the filled part is copied: 3 threads give 16 + 3 * 24 = 88 bytes. The rest of the
		// vmalloc buffer was never initialised and must not reach user space.
		const u64 out = sizeof(ppm_proclist_request) + n * sizeof(ppm_proc_times);
		ret = copy_to_user(uptr, list, out) == 0 ? 0 : -EINVAL;
	} else {
		if (verbose)
			pr_info("PPM_IOCTL_GET_PROCLIST: not enough space (%d avail, %d required)", static_cast<int>(max_entries),
				static_cast<int>(n));
		// The header alone goes back, carrying the thread count. -ENOSPC tells the caller that
		// n_found is valid, whereas -EINVAL means even the header could not be written.
		ret = copy_to_user(uptr, list, sizeof(ppm_proclist_request)) == 0 ? -ENOSPC : -EINVAL;
	}
	vfree(list);
	return ret;
}

// Fills a caller array of u64 indexed by CPU number, so CPU 3 lands at byte 24. The array must
// reach the highest possible CPU, and slots of impossible CPUs stay untouched. A failed copy
// leaves the earlier slots written.
long ppm_get_tp_hit_counts(user_addr_t uptr)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		// Read while probes add to it: a count a hit or two behind is fine.
		const u64 hits = READ_ONCE(per_cpu(g_n_tracepoint_hit, cpu));
		if (copy_to_user(uptr + static_cast<u64>(cpu) * sizeof(u64), &hits, sizeof hits) != 0)
			return -EINVAL;
	}
	return 0;
}

long ppm_put_u64(user_addr_t uptr, u64 value) { return copy_to_user(uptr, &value, sizeof value) == 0 ? 0 : -EINVAL; }

// ---- consumer commands ----

bool valid_sampling_ratio(u32 r) { return r != 0 && r <= PPM_MAX_SAMPLING_RATIO && (r & (r - 1)) == 0; }

// Translates a thread id of the initial namespace into the thread or process id seen inside the
// thread's own namespace. An id that matches no task yields -EINVAL.
long ppm_ns_id(u32 cmd, unsigned long arg)
{
	long ret = -EINVAL;
	// No reference is taken on the pid or the task, so both pointers hold only inside this
	// read-side section; the number is fetched before it ends.
	rcu_read_lock();
	struct pid *pid = find_pid_ns(static_cast<int>(arg), &init_pid_ns);
	task_struct *task = pid ? pid_task(pid, PIDTYPE_PID) : nullptr;
	if (task) {
		// The deepest namespace that numbers the pid is the one the
		// thread itself sees.
		struct pid_namespace *ns = ns_of_pid(pid);
		ret = __task_pid_nr_ns(task, cmd == PPM_IOCTL_GET_NS_TID ? PIDTYPE_PID : PIDTYPE_TGID, ns);
	}
	rcu_read_unlock();
	return ret;
}

long ppm_tracepoint_command(ppm_consumer_state *consumer, u32 cmd, u32 slot)
{
	// This must precede the shift, since shifting a 32-bit value by 32 or more is undefined.
	if (slot > PPM_MAX_TP_SLOT) {
		pr_err("invalid tp %u", slot);
		return -EINVAL;
	}
	const u32 bit = 1u << slot;
	// Builds the whole wanted set without touching tp_set here. With tp_set 0x5, enabling slot 1
	// asks for 0x7 and disabling slot 2 asks for 0x1.
	const u32 set = cmd == PPM_IOCTL_ENABLE_TRACEPOINT ? consumer->tp_set | bit : consumer->tp_set & ~bit;
	// A probe that could not be attached is the caller's to know about:
	// reporting success would leave it waiting for events that never come.
	return ppm_apply_consumer_tracepoints(consumer, set);
}

// Runs with g_consumer_mutex held, which serialises writers. Probes walk the consumers under RCU
// without that mutex, hence WRITE_ONCE for the settings.
long ppm_consumer_command(ppm_consumer_state *consumer, u32 cmd, unsigned long arg)
{
	const u32 value = static_cast<u32>(arg);
	switch (cmd) {
	case PPM_IOCTL_DISABLE_DROPPING_MODE:
		if (verbose)
			pr_info("PPM_IOCTL_DISABLE_DROPPING_MODE, consumer %p", owner_of(consumer));
		// Ratio 1 with a full-second interval is what enabling with ratio 1 would store, apart
		// from drop_mode.
		WRITE_ONCE(consumer->sample_ratio, 1);
		WRITE_ONCE(consumer->sample_interval_ns, NSEC_PER_SEC);
		WRITE_ONCE(consumer->drop_mode, 0);
		return 0;

	case PPM_IOCTL_ENABLE_DROPPING_MODE:
		if (verbose)
			pr_info("PPM_IOCTL_ENABLE_DROPPING_MODE, consumer %p", owner_of(consumer));
		// Checked before dropping mode goes on: a refused ratio must not
		// leave the consumer dropping with an interval of 0, which keeps
		// nothing.
		if (!valid_sampling_ratio(value)) {
			pr_err("invalid sampling ratio %u", value);
			return -EINVAL;
		}
		WRITE_ONCE(consumer->drop_mode, 1);
		WRITE_ONCE(consumer->sample_ratio, value);
		// The check above rules out division by zero. Ratio 4, for example, gives 250,000,000 ns
		// of each second.
		WRITE_ONCE(consumer->sample_interval_ns, NSEC_PER_SEC / value);
		if (verbose)
			pr_info("new sampling ratio: %d", value);
		return 0;

	case PPM_IOCTL_SET_SNAPLEN:
		if (verbose)
			pr_info("PPM_IOCTL_SET_SNAPLEN, consumer %p", owner_of(consumer));
		if (value > PPM_MAX_SNAPLEN) {
			pr_err("invalid snaplen %u", value);
			return -EINVAL;
		}
		WRITE_ONCE(consumer->snaplen, value);
		if (verbose)
			pr_info("new snaplen: %d", value);
		return 0;

	case PPM_IOCTL_DISABLE_DYN_SNAPLEN:
		WRITE_ONCE(consumer->dyn_snaplen, false);
		return 0;
	case PPM_IOCTL_ENABLE_DYN_SNAPLEN:
		WRITE_ONCE(consumer->dyn_snaplen, true);
		return 0;

	case PPM_IOCTL_GET_NS_TID:
	case PPM_IOCTL_GET_NS_PID:
		return ppm_ns_id(cmd, arg);

	// These describe the calling task, which need not be the one that opened the file, and give
	// global ids rather than namespace ones.
	case PPM_IOCTL_GET_CALLER_TID:
		return task_pid_nr(get_current());
	case PPM_IOCTL_GET_CALLER_PID:
		return task_tgid_nr(get_current());

	case PPM_IOCTL_SET_FULLCAPTURE_PORT_RANGE:
		if (verbose)
			pr_info("PPM_IOCTL_SET_FULLCAPTURE_PORT_RANGE, consumer %p", owner_of(consumer));
		// One argument carries both ports, start in the low half and end in the high half:
		// 589,832,000 is 9000 * 65536 + 8000, so start is 8000 and end 9000.
		WRITE_ONCE(consumer->fullcapture_port_range_start, static_cast<u16>(value & 0xffff));
		WRITE_ONCE(consumer->fullcapture_port_range_end, static_cast<u16>(value >> 16));
		pr_info("new fullcapture_port_range_start: %d", consumer->fullcapture_port_range_start);
		pr_info("new fullcapture_port_range_end: %d", consumer->fullcapture_port_range_end);
		return 0;

	case PPM_IOCTL_SET_STATSD_PORTNUM:
		WRITE_ONCE(consumer->statsd_port, static_cast<u16>(value & 0xffff));
		pr_info("new statsd_port: %d", consumer->statsd_port);
		return 0;

	case PPM_IOCTL_ENABLE_SYSCALL:
	case PPM_IOCTL_DISABLE_SYSCALL: {
		const bool enable = cmd == PPM_IOCTL_ENABLE_SYSCALL;
		if (verbose) {
			if (enable)
				pr_info("PPM_IOCTL_ENABLE_SYSCALL (%u), consumer %p", value, owner_of(consumer));
			else
				pr_info("PPM_IOCTL_DISABLE_SYSCALL (%u), consumer %p", value, owner_of(consumer));
		}
		// Keeps the bit operations below within bits 0 to 511 of the mask.
		if (value > PPM_MAX_SYSCALL_NR) {
			pr_err("invalid syscall %u", value);
			return -EINVAL;
		}
		// Atomic: the recording path tests other bits of the same word.
		if (enable)
			set_bit(value, consumer->syscall_mask);
		else
			clear_bit(value, consumer->syscall_mask);
		return 0;
	}

	case PPM_IOCTL_ENABLE_TRACEPOINT:
	case PPM_IOCTL_DISABLE_TRACEPOINT:
		return ppm_tracepoint_command(consumer, cmd, value);

	case PPM_IOCTL_ENABLE_SKIP_FAILED:
		WRITE_ONCE(consumer->drop_failed, true);
		return 0;
	case PPM_IOCTL_DISABLE_SKIP_FAILED:
		WRITE_ONCE(consumer->drop_failed, false);
		return 0;

	default:
		// Reached only when the file has a consumer; without one, an unknown command gets -EBUSY
		// from ppm_ioctl instead.
		return -ENOTTY;
	}
}

}  // namespace

// Answers the system-wide queries at once, then looks up the consumer by the task stored at open,
// so settings belong to the opener whichever task makes the call.
long ppm_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	task_struct *consumer_id = static_cast<task_struct *>(file_private_data(filp));

	switch (cmd) {
	case PPM_IOCTL_GET_PROCLIST:
		return ppm_get_proclist(arg);
	case PPM_IOCTL_GET_TP_HIT_COUNTS:
		return ppm_get_tp_hit_counts(arg);
	case PPM_IOCTL_GET_VERSION_STRING:
		return copy_to_user(arg, PPM_DRIVER_VERSION, PPM_VERSION_STRING_BYTES) == 0 ? 0 : -EINVAL;
	case PPM_IOCTL_GET_API_VERSION_NUM:
		return ppm_put_u64(arg, PPM_API_CURRENT_VERSION);
	case PPM_IOCTL_GET_SCHEMA_VERSION_NUM:
		return ppm_put_u64(arg, PPM_SCHEMA_CURRENT_VERSION);
	default:
		break;
	}

	long ret;
	// Held from lookup to the end of the command: ppm_release takes the same mutex before it may
	// remove a consumer, so the pointer found here stays usable.
	mutex_lock(&g_consumer_mutex);
	ppm_consumer_state *consumer = ppm_find_consumer(consumer_id);
	if (!consumer) {
		pr_err("ioctl: unknown consumer %p", static_cast<void *>(consumer_id));
		ret = -EBUSY;
	} else {
		ret = ppm_consumer_command(consumer, cmd, arg);
	}
	mutex_unlock(&g_consumer_mutex);
	return ret;
}
