// Context switches, drop markers and CPU hotplug.
#include "driver/kernel/mm.h"
#include "driver/kernel/sched.h"
#include "driver/schema/ppm_fillers.h"
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/ppm_events/ppm_events.h"

namespace {

constexpr u64 KIB_PER_PAGE = PAGE_SIZE / 1024;

// Split per-thread counting can leave a counter briefly negative.
inline u64 mm_pages(const mm_struct *mm, int member)
{
	long v = get_mm_counter(mm, member);
	return v > 0 ? static_cast<u64>(v) : 0;
}

}  // namespace

// The figures describe the task leaving the CPU, the id the task entering
// it; the record's header carries the current task, the one leaving.
int f_sched_switch_e(filler_args *args)
{
	auto *prev = reinterpret_cast<task_struct *>(args->sched_prev);
	auto *next = reinterpret_cast<task_struct *>(args->sched_next);
	if (!prev || !next)
		return PPM_ERR_NO_ROOM;

	int res = val_to_ring(args, static_cast<u64>(static_cast<s64>(task_pid_nr(next))), 0, false, 0);
	if (res == PPM_OK)
		res = val_to_ring(args, task_maj_flt(prev), 0, false, 0);
	if (res == PPM_OK)
		res = val_to_ring(args, task_min_flt(prev), 0, false, 0);
	if (res != PPM_OK)
		return res;

	u64 vm_size = 0, vm_rss = 0, vm_swap = 0;
	if (const mm_struct *mm = task_mm(prev)) {
		vm_size = mm_total_vm(mm) * KIB_PER_PAGE;
		vm_rss = (mm_pages(mm, MM_FILEPAGES) + mm_pages(mm, MM_ANONPAGES) + mm_pages(mm, MM_SHMEMPAGES)) *
			 KIB_PER_PAGE;
		vm_swap = mm_pages(mm, MM_SWAPENTS) * KIB_PER_PAGE;
	}
	// UINT32 parameters: the serializer keeps the low 32 bits.
	res = val_to_ring(args, vm_size, 0, false, 0);
	if (res == PPM_OK)
		res = val_to_ring(args, vm_rss, 0, false, 0);
	if (res == PPM_OK)
		res = val_to_ring(args, vm_swap, 0, false, 0);
	return res;
}

// Both markers carry the ratio in force when the marker is written.
int f_sched_drop(filler_args *args) { return val_to_ring(args, READ_ONCE(args->consumer->sample_ratio), 0, false, 0); }

int f_cpu_hotplug_e(filler_args *args)
{
	int res = val_to_ring(args, args->sched_prev, 0, false, 0);
	if (res != PPM_OK)
		return res;
	return val_to_ring(args, args->sched_next, 0, false, 0);
}
