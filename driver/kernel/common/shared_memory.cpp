// Shared memory behind vmalloc: every allocation is a memory file mapped
// into this process, and its pages get frame numbers of their own.
#include "driver/kernel/common/shared_memory.h"

#include "driver/kernel/device.h"

#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace kshared {
namespace {

struct region {
	u8 *addr;
	u64 bytes;  // whole pages
	int fd;
	u64 pfn_base;
};

struct shared_state {
	std::mutex lock;
	std::map<uintptr_t, region> by_addr;
	std::map<u64, uintptr_t> by_pfn;  // pfn_base -> addr
	// Frame numbers are never reused, so a stale frame can never name
	// another allocation's pages.
	u64 next_pfn = 0x100000;
};

shared_state &state()
{
	static shared_state s;
	return s;
}

// The allocation that holds `p`, or null. Caller holds the lock.
const region *find_locked(shared_state &s, uintptr_t p)
{
	auto it = s.by_addr.upper_bound(p);
	if (it == s.by_addr.begin())
		return nullptr;
	--it;
	const region &r = it->second;
	return p < it->first + r.bytes ? &r : nullptr;
}

}  // namespace

void *alloc(size_t size)
{
	const u64 bytes = (size + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE + (size == 0 ? PAGE_SIZE : 0);
	int fd = memfd_create("dravik-vmalloc", MFD_CLOEXEC);
	if (fd < 0)
		return nullptr;
	if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
		close(fd);
		return nullptr;
	}
	void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (p == MAP_FAILED) {
		close(fd);
		return nullptr;
	}
	shared_state &s = state();
	std::lock_guard g(s.lock);
	region r{static_cast<u8 *>(p), bytes, fd, s.next_pfn};
	s.next_pfn += bytes / PAGE_SIZE;
	s.by_addr.emplace(reinterpret_cast<uintptr_t>(p), r);
	s.by_pfn.emplace(r.pfn_base, reinterpret_cast<uintptr_t>(p));
	return p;
}

bool release(const void *addr)
{
	shared_state &s = state();
	region r;
	{
		std::lock_guard g(s.lock);
		auto it = s.by_addr.find(reinterpret_cast<uintptr_t>(addr));
		if (it == s.by_addr.end())
			return false;
		r = it->second;
		s.by_pfn.erase(r.pfn_base);
		s.by_addr.erase(it);
	}
	// A user mapping of these pages keeps the memory file alive on its own.
	munmap(r.addr, r.bytes);
	close(r.fd);
	return true;
}

long allocations()
{
	shared_state &s = state();
	std::lock_guard g(s.lock);
	return static_cast<long>(s.by_addr.size());
}

bool pfn_file(u64 pfn, u64 npages, int *fd, off_t *offset)
{
	shared_state &s = state();
	std::lock_guard g(s.lock);
	auto it = s.by_pfn.upper_bound(pfn);
	if (it == s.by_pfn.begin())
		return false;
	--it;
	const region &r = s.by_addr.at(it->second);
	const u64 pages = r.bytes / PAGE_SIZE;
	if (pfn - r.pfn_base + npages > pages)
		return false;
	*fd = r.fd;
	*offset = static_cast<off_t>((pfn - r.pfn_base) * PAGE_SIZE);
	return true;
}

unsigned long addr_to_pfn(const void *addr)
{
	shared_state &s = state();
	std::lock_guard g(s.lock);
	const uintptr_t p = reinterpret_cast<uintptr_t>(addr);
	const region *r = find_locked(s, p);
	if (!r)
		return 0;
	return r->pfn_base + (p - reinterpret_cast<uintptr_t>(r->addr)) / PAGE_SIZE;
}

int map_pfns(unsigned long addr, unsigned long pfn, unsigned long size, bool readable, bool writable)
{
	int fd;
	off_t offset;
	if (!pfn_file(pfn, size / PAGE_SIZE, &fd, &offset))
		return -EFAULT;
	int prot = (readable ? PROT_READ : 0) | (writable ? PROT_WRITE : 0);
	void *p = mmap(reinterpret_cast<void *>(addr), size, prot, MAP_SHARED | MAP_FIXED, fd, offset);
	return p == MAP_FAILED ? -ENOMEM : 0;
}

}  // namespace kshared

// ---- the kernel layer ----

unsigned long vmalloc_to_pfn(const void *addr) { return kshared::addr_to_pfn(addr); }
