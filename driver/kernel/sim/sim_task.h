// The simulated task. Only the sim backend sees this definition; the driver
// knows task_struct as an incomplete type.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <shared_mutex>

#include "driver/kernel/kernel.h"

namespace sim {

// A task's user address space: present pages only.
struct address_space {
	mutable std::shared_mutex lock;
	std::map<u64, std::unique_ptr<std::array<u8, PAGE_SIZE>>> pages;

	const u8 *page(u64 page_addr) const;
	u8 *page(u64 page_addr);
};

}  // namespace sim

struct task_struct {
	s32 pid = 0;   // thread id
	s32 tgid = 0;  // process id
	std::shared_ptr<sim::address_space> mm = std::make_shared<sim::address_space>();
};
