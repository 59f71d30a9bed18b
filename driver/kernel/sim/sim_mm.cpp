// The sim backend's allocators, with a failure to inject and a count of
// what is still allocated, and the memory descriptor's counters.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "driver/kernel/mm.h"
#include "driver/kernel/percpu.h"
#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_device.h"
#include "driver/kernel/sim/sim_sched.h"
#include "driver/kernel/sim/sim_task.h"

namespace sim {
namespace {

std::atomic<long> g_live{0};
std::atomic<unsigned int> g_fail_countdown{0};

// True when this allocation is the one chosen to fail.
bool injected_failure()
{
	unsigned int n = g_fail_countdown.load();
	while (n != 0) {
		if (g_fail_countdown.compare_exchange_weak(n, n - 1))
			return n == 1;
	}
	return false;
}

void *allocate(size_t size, size_t align)
{
	if (injected_failure())
		return nullptr;
	size = (size + align - 1) / align * align;
	void *p = aligned_alloc(align, size ? size : align);
	if (p)
		++g_live;
	return p;
}

void release(const void *p)
{
	if (!p)
		return;
	--g_live;
	free(const_cast<void *>(p));
}

[[maybe_unused]] const bool g_registered = [] {
	on_reset([] { g_fail_countdown = 0; });
	return true;
}();

}  // namespace

void fail_allocation(unsigned int nth) { g_fail_countdown = nth; }
long live_allocations() { return g_live.load(); }

}  // namespace sim

// ---- the kernel layer, as the sim answers it ----

// vmalloc memory is shared memory, so that remap_pfn_range can map the same
// pages into a consumer's address space (common/shared_memory.cpp).
void *vmalloc(unsigned long size)
{
	if (sim::injected_failure())
		return nullptr;
	void *p = sim::shared_alloc(size);
	if (p)
		++sim::g_live;
	return p;
}

void vfree(const void *addr)
{
	if (addr && sim::shared_free(addr))
		--sim::g_live;
}

void *kmalloc(size_t size, gfp_t) { return sim::allocate(size, alignof(std::max_align_t)); }
void kfree(const void *addr) { sim::release(addr); }

unsigned long __get_free_pages(gfp_t, unsigned int order)
{
	return reinterpret_cast<unsigned long>(sim::allocate(PAGE_SIZE << order, PAGE_SIZE));
}

void free_pages(unsigned long addr, unsigned int) { sim::release(reinterpret_cast<void *>(addr)); }

// Room for every CPU number there can be, so that storage allocated before
// a change of the possible CPUs stays large enough.
void *__alloc_percpu(size_t size, size_t align)
{
	if (align > PERCPU_STRIDE_ALIGN)
		return nullptr;
	size_t total = percpu_stride(size) * NR_CPUS;
	void *p = sim::allocate(total, PERCPU_STRIDE_ALIGN);
	if (p)
		memset(p, 0, total);
	return p;
}

void free_percpu(void *ptr) { sim::release(ptr); }

long get_mm_counter(const mm_struct *mm, int member)
{
	return member >= 0 && member < NR_MM_COUNTERS ? mm->rss_stat[member] : 0;
}

unsigned long mm_total_vm(const mm_struct *mm) { return mm->total_vm; }
