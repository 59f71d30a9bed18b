// Shared set-up of the process filler tests: a task with a program, its
// arguments and environment mapped, a working record over a buffer for any
// of the real event rows, and the written parameters looked up by name.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_proc.h"
#include "driver/kernel/sim/sim_task.h"
#include "driver/schema/ppm_fillers.h"
#include "driver/schema/ppm_schema_tables.h"
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/main/ppm_ringbuffer.h"
#include "driver/src/ppm_events/ppm_events.h"
#include "driver/src/ppm_fillers/proc.h"

namespace proc_test {

using namespace std::string_literals;

// The parameters a filler wrote, by position and by the row's names.
struct written {
	int rc = 0;
	u32 type = 0;
	std::vector<std::string> values;

	size_t index(const char *name) const
	{
		const ppm_event_desc &row = g_event_info[type];
		for (u32 i = 0; i < row.nparams; ++i)
			if (strcmp(row.params[i].name, name) == 0)
				return i;
		ADD_FAILURE() << "event " << type << " has no parameter " << name;
		return 0;
	}
	bool has(const char *name) const { return index(name) < values.size(); }
	const std::string &str(const char *name) const { return values.at(index(name)); }
	u64 num(const char *name) const
	{
		const std::string &v = str(name);
		u64 x = 0;
		memcpy(&x, v.data(), std::min<size_t>(8, v.size()));
		return x;
	}
	s64 snum(const char *name) const
	{
		const std::string &v = str(name);
		u64 x = num(name);
		// Sign-extend values narrower than 8 bytes.
		if (v.size() < 8 && v.size() > 0 && (x >> (8 * v.size() - 1)) & 1)
			x |= ~0ULL << (8 * v.size());
		return static_cast<s64>(x);
	}
};

class ProcFillerTest : public ::testing::Test {
protected:
	static constexpr u32 ROOM = 256 * 1024;
	static constexpr s32 PID = 4242;
	static constexpr user_addr_t ARGV_ARRAY = 0x500000;
	static constexpr user_addr_t ARGV_STRINGS = 0x510000;
	static constexpr user_addr_t ENVP_ARRAY = 0x600000;
	static constexpr user_addr_t ENVP_STRINGS = 0x610000;
	static constexpr user_addr_t PATH_ADDR = 0x700000;

	std::vector<u8> data = std::vector<u8>(ROOM + 4096, 0xCC);
	std::vector<char> scratch = std::vector<char>(STR_STORAGE_SIZE, 'X');
	ppm_consumer_state consumer{};
	pt_regs regs{};
	task_struct *parent = nullptr;
	task_struct *task = nullptr;

	void SetUp() override
	{
		sim::reset();
		parent = sim::create_task(1000, 1000);
		task = sim::create_task(PID, PID);
		sim::set_parent(task, parent);
		sim::set_current(task);
		sim::set_comm(task, "worker");
		sim::set_args(task, {"/bin/worker", "-v", "input"});
		sim::set_env(task, {"HOME=/root", "TERM=xterm"});
		consumer.snaplen = SNAPLEN_DEFAULT;
	}

	// A working record of event `type` as the recording path sets one up,
	// with `room` bytes for the values.
	filler_args args_for(u32 type, u32 room = ROOM)
	{
		filler_args a{};
		a.consumer = &consumer;
		a.evt_type = type;
		a.nargs = g_event_info[type].nparams;
		a.buffer = data.data();
		a.buffer_size = 2 * a.nargs + room;
		a.arg_data_offset = 2 * a.nargs;
		a.arg_data_size = room;
		a.string_storage = scratch.data();
		a.syscall_id = -1;
		a.cur_tid = static_cast<u32>(task_pid_nr(get_current()));
		return a;
	}

	// A system call exit of `type` returning `ret` with the given arguments.
	filler_args syscall_exit(u32 type, s64 ret, std::initializer_list<u64> sc_args = {})
	{
		filler_args a = args_for(type);
		regs.regs[0] = static_cast<u64>(ret);
		a.regs = &regs;
		size_t i = 0;
		for (u64 v : sc_args)
			a.syscall_args[i++] = v;
		return a;
	}

	written run(int (*filler)(filler_args *), filler_args a)
	{
		written w;
		w.type = a.evt_type;
		w.rc = filler(&a);
		u32 off = 2 * a.nargs;
		for (u32 i = 0; i < a.curarg; ++i) {
			u16 len;
			memcpy(&len, a.buffer + 2 * i, 2);
			w.values.emplace_back(reinterpret_cast<const char *>(a.buffer + off), len);
			off += len;
		}
		EXPECT_EQ(off, a.arg_data_offset);
		return w;
	}

	// Written only when the whole event was.
	written run_ok(int (*filler)(filler_args *), filler_args a)
	{
		written w = run(filler, a);
		EXPECT_EQ(w.rc, PPM_OK);
		EXPECT_EQ(w.values.size(), g_event_info[w.type].nparams);
		return w;
	}
};

inline bool log_has(const std::string &text)
{
	for (const auto &l : sim::log_lines())
		if (l.text == text)
			return true;
	return false;
}

}  // namespace proc_test
