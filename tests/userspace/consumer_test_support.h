// Shared set-up of the consumer library and capture tests: a fresh sim
// whose driver the library loads, and a traced task whose system calls
// become records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_device.h"
#include "driver/kernel/sim/sim_sched.h"
#include "driver/kernel/sim/sim_task.h"
#include "driver/kernel/user_device.h"
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/main/ppm_record.h"
#include "userspace/consumer.h"

namespace dravik::test {

constexpr u32 SMALL_RING = 16384;
// membarrier: no event of its own, so every call is one generic exit event.
constexpr long GENERIC_NR = 283;

class LibraryTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::reset();
		traced_ = sim::create_task(777, 777);
	}
	void TearDown() override
	{
		consumer_.reset();
		EXPECT_EQ(ppm_count_consumers(), 0u) << "closing the consumer frees it";
		if (user_module_loaded()) {
			EXPECT_EQ(user_module_unload(), 0);
		}
		sim::reset();
	}

	// A consumer of small rings that wants the generic system call.
	Consumer &open(const std::string &params = "g_buffer_bytes_dim=16384")
	{
		ConsumerOptions o;
		o.module_params = params;
		consumer_ = std::make_unique<Consumer>(o);
		consumer_->enable_tracepoint(TP_SLOT_SYS_EXIT);
		consumer_->enable_syscall(GENERIC_NR);
		return *consumer_;
	}

	// One generic system call of the traced task on `cpu`, `step_ns` after
	// the previous event.
	void call_on(int cpu, u64 step_ns = 1000)
	{
		sim::advance_time_ns(step_ns);
		sim::set_cpu(cpu);
		sim::syscall(traced_, GENERIC_NR, {}, 0);
		sim::set_cpu(0);
	}

	// Every record the consumer has now, copied.
	std::vector<std::vector<u8>> drain()
	{
		std::vector<std::vector<u8>> out;
		while (auto ev = consumer_->next())
			out.emplace_back(ev->bytes.begin(), ev->bytes.end());
		return out;
	}

	task_struct *traced_ = nullptr;
	std::unique_ptr<Consumer> consumer_;
};

}  // namespace dravik::test
