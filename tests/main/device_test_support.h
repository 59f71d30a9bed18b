// Shared set-up of the device tests: the module loaded into the sim, device
// files opened as chosen tasks through the sim's system-call path, and the
// kernel log.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/kernel/cpumask.h"
#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_device.h"
#include "driver/kernel/sim/sim_sched.h"
#include "driver/kernel/sim/sim_task.h"
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/main/ppm_device.h"
#include "driver/src/main/ppm_ioctl.h"
#include "driver/src/main/ppm_module.h"
#include "driver/src/main/ppm_params.h"
#include "driver/src/main/ppm_probes.h"
#include "driver/src/main/ppm_tracepoint.h"

namespace device_test {

constexpr u32 RING = 16384;
constexpr const char *SMALL_RING = "g_buffer_bytes_dim=16384";

// The text the log gives a pointer.
inline std::string ptr_text(const void *p)
{
	char buf[32];
	snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
	return buf;
}

inline std::string line(const std::string &text) { return "dravik: " + text; }

inline int count_lines(int level, const std::string &text)
{
	int n = 0;
	for (const auto &l : sim::log_lines())
		n += l.level == level && l.text == text;
	return n;
}

inline bool logged(int level, const std::string &text) { return count_lines(level, text) > 0; }

// A line that starts with `prefix` at any level.
inline bool logged_prefix(const std::string &prefix)
{
	for (const auto &l : sim::log_lines())
		if (l.text.compare(0, prefix.size(), prefix) == 0)
			return true;
	return false;
}

class DeviceTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::reset();
		baseline_ = sim::live_allocations();
	}

	void TearDown() override
	{
		for (size_t i = files_.size(); i-- > 0;)
			if (files_[i])
				sim::vfs_close(files_[i]);
		files_.clear();
		if (sim::module_loaded(THIS_MODULE)) {
			EXPECT_EQ(sim::unload_module(THIS_MODULE), 0);
		}
		EXPECT_TRUE(list_empty(&g_consumer_list)) << "every consumer is gone once its files are";
		EXPECT_EQ(sim::live_allocations(), baseline_) << "everything allocated is freed";
		EXPECT_EQ(g_tracepoints_attached, 0u);
		sim::reset();
	}

	void load(const std::string &params = SMALL_RING) { ASSERT_EQ(sim::load_module(THIS_MODULE, params), 0); }

	// Opens `node` as `task`; the file, or null with the error in last_err_.
	struct file *open_as(task_struct *task, const std::string &node)
	{
		task_struct *saved = get_current();
		sim::set_current(task);
		struct file *f = sim::vfs_open(node, O_RDWR, &last_err_);
		sim::set_current(saved);
		if (f)
			files_.push_back(f);
		return f;
	}

	int close(struct file *f)
	{
		std::erase(files_, f);
		return sim::vfs_close(f);
	}

	long ioctl(struct file *f, unsigned int cmd, unsigned long arg = 0) { return sim::vfs_ioctl(f, cmd, arg); }

	// ioctl as `task` (user addresses are that task's memory).
	long ioctl_as(task_struct *task, struct file *f, unsigned int cmd, unsigned long arg = 0)
	{
		task_struct *saved = get_current();
		sim::set_current(task);
		long r = sim::vfs_ioctl(f, cmd, arg);
		sim::set_current(saved);
		return r;
	}

	ppm_consumer_state *consumer_of(const task_struct *task)
	{
		mutex_lock(&g_consumer_mutex);
		ppm_consumer_state *c = ppm_find_consumer(task);
		mutex_unlock(&g_consumer_mutex);
		return c;
	}

	task_struct *task(s32 tid, s32 tgid = 0) { return sim::create_task(tid, tgid ? tgid : tid); }

	long baseline_ = 0;
	int last_err_ = 0;
	std::vector<struct file *> files_;
};

}  // namespace device_test
