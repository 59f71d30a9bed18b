// The consumer registry: creation of a consumer with its rings, the
// settings a ring open restores, ring reset, and removal after a grace
// period.
#include "driver/src/main/ppm_consumer.h"

#include <cstddef>
#include <cstring>

#include "driver/kernel/cpumask.h"
#include "driver/kernel/mm.h"
#include "driver/kernel/rcu.h"
#include "driver/src/main/ppm_params.h"

list_head g_consumer_list = LIST_HEAD_INIT(g_consumer_list);
DEFINE_MUTEX(g_consumer_mutex);

namespace {

// The fifteen 64-bit counters that follow head and tail in the status record.
constexpr u32 PPM_RING_COUNTERS = (sizeof(ppm_ring_status) - offsetof(ppm_ring_status, evt)) / sizeof(u64);
static_assert(PPM_RING_COUNTERS == 15);

// reg_index is a bit number in the 32-bit masks of tracepoint holders, so
// registered consumers must have distinct indexes below 32. The count of
// registered consumers is such an index only while the consumers that left
// were the newest; after an older one left, the count may name a consumer
// still registered. The lowest index not in use is the count in the first
// case and distinct in both. Null when all 32 are taken.
bool lowest_free_reg_index(u32 *index)
{
	u32 used = 0;
	ppm_consumer_state *c;
	rcu_read_lock();
	list_for_each_entry_rcu(c, &g_consumer_list, link)
		if (c->reg_index < 32)
			used |= 1u << c->reg_index;
	rcu_read_unlock();
	for (u32 i = 0; i < 32; ++i) {
		if (!(used & (1u << i))) {
			*index = i;
			return true;
		}
	}
	return false;
}

// Allocates the three buffers of CPU `cpu`'s ring; false when one failed.
// Whatever was allocated stays in the ring for free_ring_buffer.
bool init_ring_buffer(ppm_consumer_state *consumer, ppm_cpu_ring *ring, unsigned int cpu)
{
	pr_info("initializing ring buffer for CPU %u", cpu);

	ring->string_storage = reinterpret_cast<char *>(__get_free_pages(GFP_USER, 0));
	if (!ring->string_storage) {
		pr_err("Error allocating the string storage");
		return false;
	}

	u64 data_bytes = consumer->ring_bytes + RING_SLACK_BYTES;
	ring->data = static_cast<u8 *>(vmalloc(data_bytes));
	if (!ring->data) {
		pr_err("Error allocating ring memory");
		return false;
	}
	memset(ring->data, 0, data_bytes);

	ring->status = static_cast<ppm_ring_status *>(vmalloc(PAGE_SIZE));
	if (!ring->status) {
		pr_err("Error allocating ring memory");
		return false;
	}
	memset(ring->status, 0, PAGE_SIZE);

	reset_ring_buffer(ring);
	atomic_set(&ring->busy, 0);
	pr_info("CPU buffer initialized, size=%lu", static_cast<unsigned long>(consumer->ring_bytes));
	ring->allocated = true;
	return true;
}

}  // namespace

ppm_consumer_state *ppm_find_consumer(const task_struct *owner)
{
	ppm_consumer_state *c, *found = nullptr;
	rcu_read_lock();
	list_for_each_entry_rcu(c, &g_consumer_list, link) {
		if (c->owner_task == owner) {
			found = c;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

u32 ppm_count_consumers()
{
	u32 n = 0;
	ppm_consumer_state *c;
	rcu_read_lock();
	list_for_each_entry_rcu(c, &g_consumer_list, link)
		++n;
	rcu_read_unlock();
	return n;
}

ppm_consumer_state *ppm_create_consumer(task_struct *owner)
{
	u32 reg_index;
	if (!lowest_free_reg_index(&reg_index)) {
		pr_err("maximum number of consumers reached");
		return nullptr;
	}

	auto *consumer = static_cast<ppm_consumer_state *>(vmalloc(sizeof(ppm_consumer_state)));
	if (!consumer) {
		pr_err("can't allocate consumer");
		return nullptr;
	}
	// Nothing reads the settings before the first ring open gives them
	// their values; zero rather than stale heap bytes all the same.
	memset(consumer, 0, sizeof *consumer);
	consumer->reg_index = reg_index;
	consumer->owner_task = owner;
	consumer->pending_hotplug_cpu = -1;
	consumer->tp_set = 0;
	consumer->ring_bytes = g_buffer_bytes_dim;

	consumer->rings = alloc_percpu(ppm_cpu_ring);
	if (!consumer->rings) {
		pr_err("can't allocate the ring buffer array");
		vfree(consumer);
		return nullptr;
	}

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		ppm_cpu_ring *ring = ppm_consumer_ring(consumer, cpu);
		ring->allocated = false;
		ring->status = nullptr;
		ring->data = nullptr;
		ring->string_storage = nullptr;
	}

	for_each_online_cpu(cpu) {
		ppm_cpu_ring *ring = ppm_consumer_ring(consumer, cpu);
		if (!init_ring_buffer(consumer, ring, cpu)) {
			free_ring_buffer(ring);
			pr_err("can't initialize the ring buffer for CPU %u", cpu);
			check_remove_consumer(consumer, false);
			return nullptr;
		}
	}

	// Complete before it becomes visible: list_add_rcu publishes it with a
	// release store that pairs with the probes' walk.
	list_add_rcu(&consumer->link, &g_consumer_list);
	return consumer;
}

void ppm_reset_consumer_settings(ppm_consumer_state *consumer)
{
	// Plain stores the probes may read mid-way: each field is read on its
	// own, and a half-reset mix of old and new values is harmless.
	WRITE_ONCE(consumer->snaplen, SNAPLEN_DEFAULT);
	WRITE_ONCE(consumer->sample_ratio, SAMPLE_RATIO_DEFAULT);
	WRITE_ONCE(consumer->dyn_snaplen, false);
	WRITE_ONCE(consumer->sample_interval_ns, 0);
	WRITE_ONCE(consumer->dropping_now, 0);
	WRITE_ONCE(consumer->drop_mode, 0);
	WRITE_ONCE(consumer->drop_failed, false);
	WRITE_ONCE(consumer->pending_drop_enter, 0);
	WRITE_ONCE(consumer->pending_drop_exit, 0);
	WRITE_ONCE(consumer->fullcapture_port_range_start, 0);
	WRITE_ONCE(consumer->fullcapture_port_range_end, 0);
	WRITE_ONCE(consumer->statsd_port, STATSD_PORT_DEFAULT);
	for (u32 i = 0; i < SYSCALL_MASK_WORDS; ++i)
		WRITE_ONCE(consumer->syscall_mask[i], 0UL);
}

void reset_ring_buffer(ppm_cpu_ring *ring)
{
	// A ring is written on its CPU whether or not its device is open, so a
	// writer may be in the middle of a record right now; resetting head
	// under it would let its publication restore a stale head over the
	// zeroed tail, and the consumer would read from the middle of old
	// records. The reset holds the ring's re-entry guard instead: a writer
	// inside finishes first (it never sleeps), one arriving meanwhile
	// abandons its event as a re-entry.
	while (atomic_cmpxchg(&ring->busy, 0, 1) != 0)
		cpu_relax();
	ring->open = false;
	ppm_ring_status *st = ring->status;
	WRITE_ONCE(st->head, 0);
	WRITE_ONCE(st->tail, 0);
	ring->records_written = 0;
	u64 *counters = &st->evt;
	for (u32 i = 0; i < PPM_RING_COUNTERS; ++i)
		WRITE_ONCE(counters[i], 0);
	ring->last_stats_ns = ktime_get_with_offset(TK_OFFS_REAL);
	atomic_set_release(&ring->busy, 0);
}

void free_ring_buffer(ppm_cpu_ring *ring)
{
	if (ring->status) {
		vfree(ring->status);
		ring->status = nullptr;
	}
	if (ring->data) {
		vfree(ring->data);
		ring->data = nullptr;
	}
	if (ring->string_storage) {
		free_pages(reinterpret_cast<unsigned long>(ring->string_storage), 0);
		ring->string_storage = nullptr;
	}
}

void check_remove_consumer(ppm_consumer_state *consumer, bool unlink)
{
	unsigned int cpu, open_rings = 0;
	for_each_possible_cpu(cpu)
		open_rings += ppm_consumer_ring(consumer, cpu)->open;
	if (open_rings != 0)
		return;

	pr_info("deallocating consumer %p", static_cast<void *>(consumer->owner_task));
	set_consumer_tracepoints(consumer, 0);

	if (unlink) {
		list_del_rcu(&consumer->link);
		// Probes that found the consumer before the unlink may still be
		// writing to its rings; none is left after the grace period.
		synchronize_rcu();
	}

	for_each_possible_cpu(cpu)
		free_ring_buffer(ppm_consumer_ring(consumer, cpu));
	free_percpu(consumer->rings);
	vfree(consumer);
}
