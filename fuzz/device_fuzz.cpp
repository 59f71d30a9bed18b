// The devices as a hostile or confused consumer program uses them: module
// loads with odd ring sizes, opens of any node by several tasks, control
// commands with arbitrary numbers and arguments (user addresses into
// memory with holes, or none at all), mappings of any length, protection
// and offset, writes of garbage into the status page it may write, and
// tracepoint hits in between so that the recording path runs under every
// setting. Afterwards everything is closed and the module unloaded: no
// consumer may remain and nothing allocated may be left.
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/kernel/cpumask.h"
#include "driver/kernel/list.h"
#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_device.h"
#include "driver/kernel/sim/sim_sched.h"
#include "driver/kernel/sim/sim_task.h"
#include "driver/schema/ppm_schema_tables.h"
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/main/ppm_ioctl.h"
#include "driver/src/main/ppm_module.h"
#include "driver/src/main/ppm_ringbuffer.h"
#include "driver/src/main/ppm_tracepoint.h"

namespace {

constexpr user_addr_t USER_BASE = 0x7f0000000000;
constexpr u32 USER_PAGES = 4;
constexpr size_t MAX_MAP_BYTES = 8u << 20;
constexpr int MAX_OPS = 48;

constexpr std::array<u32, 23> k_commands = {
	PPM_IOCTL_DISABLE_DROPPING_MODE, PPM_IOCTL_ENABLE_DROPPING_MODE, PPM_IOCTL_SET_SNAPLEN,
	PPM_IOCTL_DISABLE_DYN_SNAPLEN,   PPM_IOCTL_ENABLE_DYN_SNAPLEN,   PPM_IOCTL_GET_NS_TID,
	PPM_IOCTL_GET_NS_PID,            PPM_IOCTL_GET_CALLER_TID,       PPM_IOCTL_GET_CALLER_PID,
	PPM_IOCTL_GET_PROCLIST,          PPM_IOCTL_GET_TP_HIT_COUNTS,    PPM_IOCTL_GET_VERSION_STRING,
	PPM_IOCTL_SET_FULLCAPTURE_PORT_RANGE, PPM_IOCTL_SET_STATSD_PORTNUM, PPM_IOCTL_GET_API_VERSION_NUM,
	PPM_IOCTL_GET_SCHEMA_VERSION_NUM, PPM_IOCTL_ENABLE_SYSCALL,      PPM_IOCTL_DISABLE_SYSCALL,
	PPM_IOCTL_ENABLE_TRACEPOINT,     PPM_IOCTL_DISABLE_TRACEPOINT,   PPM_IOCTL_ENABLE_SKIP_FAILED,
	PPM_IOCTL_DISABLE_SKIP_FAILED,   ppm_ioctl_cmd(99),
};

struct open_file {
	struct file *f;
	task_struct *task;
};

struct mapping {
	void *addr;
	size_t len;
	bool writable;
};

[[noreturn]] void broken(const char *what)
{
	fprintf(stderr, "device fuzz: %s\n", what);
	abort();
}

// The system calls with events of their own, and getpid for the generic
// event: what a consumer asks for, and what the events fired call.
const std::vector<u32> &routed_calls()
{
	static const std::vector<u32> calls = [] {
		std::vector<u32> v{172};
		for (u32 nr = 0; nr < SYSCALL_TABLE_SIZE; ++nr)
			if (g_syscall_table[nr].flags & UF_USED)
				v.push_back(nr);
		return v;
	}();
	return calls;
}

// A user address: into the tasks' memory (present or not), or anything.
u64 user_arg(FuzzedDataProvider &in)
{
	switch (in.ConsumeIntegralInRange<int>(0, 3)) {
	case 0:
		return in.ConsumeIntegral<u64>();
	case 1:
		return in.ConsumeIntegralInRange<u64>(0, 1024);
	default:
		return USER_BASE + in.ConsumeIntegralInRange<u64>(0, (USER_PAGES + 1) * 4096ull);
	}
}

class session {
public:
	explicit session(FuzzedDataProvider &in) : in_(in) {}

	bool start()
	{
		sim::reset();
		baseline_ = sim::live_allocations();
		shared_baseline_ = sim::shared_allocations();
		sim::set_possible_cpus(in_.ConsumeIntegralInRange<unsigned>(1, 4));
		static constexpr std::array<u32, 5> k_rings = {4096, 8192, 16384, 65536, 12288};
		const u32 ring = in_.ConsumeBool() ? k_rings[in_.ConsumeIntegralInRange<size_t>(0, k_rings.size() - 1)]
						   : in_.ConsumeIntegralInRange<u32>(0, 1u << 20);
		std::string params = "g_buffer_bytes_dim=" + std::to_string(ring);
		if (in_.ConsumeBool())
			params += " verbose";
		if (in_.ConsumeBool())
			params += " max_consumers=" + std::to_string(in_.ConsumeIntegralInRange<int>(0, 40));
		if (sim::load_module(THIS_MODULE, params) != 0)
			return false;
		ring_bytes_ = ring;
		for (s32 i = 0; i < 3; ++i) {
			task_struct *t = sim::create_task(500 + i, 500 + i);
			const u8 present = in_.ConsumeIntegral<u8>();
			for (u32 p = 0; p < USER_PAGES; ++p)
				if (present & (1u << p)) {
					std::vector<u8> page = in_.ConsumeBytes<u8>(in_.ConsumeIntegralInRange<u32>(0, 64));
					page.resize(4096, 0);
					sim::map_user_bytes(t, USER_BASE + p * 4096ull, page.data(), page.size());
				}
			tasks_.push_back(t);
		}
		traced_ = sim::create_task(700, 700);
		sim::map_user(traced_, USER_BASE, 2 * 4096);
		return true;
	}

	void run()
	{
		for (int op = 0; op < MAX_OPS && in_.remaining_bytes() > 0; ++op) {
			switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
			case 0:
				do_open();
				break;
			case 1:
				do_close();
				break;
			case 2:
			case 3:
				do_ioctl();
				break;
			case 4:
				do_mmap();
				break;
			case 5:
				do_munmap();
				break;
			case 6:
				do_scribble();
				break;
			case 7:
				do_want_everything();
				break;
			default:
				do_events();
				break;
			}
		}
	}

	void finish()
	{
		for (const mapping &m : maps_)
			if (sim::vfs_munmap(m.addr, m.len) != 0)
				broken("a mapping made could not be unmapped");
		maps_.clear();
		for (const open_file &o : files_)
			sim::vfs_close(o.f);
		files_.clear();
		if (!list_empty(&g_consumer_list))
			broken("a consumer outlived its files");
		if (sim::unload_module(THIS_MODULE) != 0)
			broken("the module cannot be unloaded once everything is closed");
		if (g_tracepoints_attached != 0)
			broken("a probe is still attached after unload");
		if (sim::live_allocations() != baseline_ || sim::shared_allocations() != shared_baseline_)
			broken("memory is left allocated");
		sim::reset();
	}

private:
	task_struct *pick_task() { return tasks_[in_.ConsumeIntegralInRange<size_t>(0, tasks_.size() - 1)]; }

	open_file *pick_file()
	{
		if (files_.empty())
			return nullptr;
		return &files_[in_.ConsumeIntegralInRange<size_t>(0, files_.size() - 1)];
	}

	void do_open()
	{
		task_struct *t = pick_task();
		const std::string node = "dravik" + std::to_string(in_.ConsumeIntegralInRange<int>(0, 5));
		const int flags = in_.ConsumeBool() ? O_RDWR : O_RDONLY;
		sim::set_current(t);
		int err = 0;
		struct file *f = sim::vfs_open(node, flags, &err);
		if (f)
			files_.push_back({f, t});
		else if (err >= 0)
			broken("an open failed without an error");
	}

	void do_close()
	{
		if (files_.empty())
			return;
		const size_t i = in_.ConsumeIntegralInRange<size_t>(0, files_.size() - 1);
		sim::set_current(files_[i].task);
		sim::vfs_close(files_[i].f);
		files_.erase(files_.begin() + static_cast<long>(i));
	}

	void do_ioctl()
	{
		open_file *o = pick_file();
		if (!o)
			return;
		const u32 cmd = in_.ConsumeBool() ? k_commands[in_.ConsumeIntegralInRange<size_t>(0, k_commands.size() - 1)]
						  : in_.ConsumeIntegral<u32>();
		const u64 arg = in_.ConsumeBool() ? user_arg(in_) : in_.ConsumeIntegralInRange<u64>(0, 600);
		// Mostly as the task that opened the file; sometimes as another,
		// as after a descriptor was passed on.
		sim::set_current(in_.ConsumeIntegralInRange<int>(0, 3) == 0 ? pick_task() : o->task);
		const long r = sim::vfs_ioctl(o->f, cmd, arg);
		if (r < -4095)
			broken("a command returned something that is neither a result nor an error");
	}

	void do_mmap()
	{
		open_file *o = pick_file();
		if (!o)
			return;
		size_t len;
		switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
		case 0:
			len = 4096;
			break;
		case 1:
			len = 2 * static_cast<size_t>(ring_bytes_);
			break;
		default:
			len = in_.ConsumeIntegralInRange<size_t>(0, MAX_MAP_BYTES);
			break;
		}
		const bool writable = in_.ConsumeBool();
		const off_t offset = in_.ConsumeBool() ? 0 : static_cast<off_t>(in_.ConsumeIntegralInRange<u32>(0, 3) * 4096);
		sim::set_current(o->task);
		int err = 0;
		void *addr = sim::vfs_mmap(o->f, len, PROT_READ | (writable ? PROT_WRITE : 0), offset, &err);
		if (!addr) {
			if (err >= 0)
				broken("a mapping failed without an error");
			return;
		}
		// Every byte of a mapping the driver accepted is there to read.
		volatile u8 sink = 0;
		for (size_t off = 0; off < len; off += 4096)
			sink = sink + static_cast<const u8 *>(addr)[off];
		(void)sink;
		maps_.push_back({addr, len, writable});
	}

	void do_munmap()
	{
		if (maps_.empty())
			return;
		const size_t i = in_.ConsumeIntegralInRange<size_t>(0, maps_.size() - 1);
		if (sim::vfs_munmap(maps_[i].addr, maps_[i].len) != 0)
			broken("a mapping made could not be unmapped");
		maps_.erase(maps_.begin() + static_cast<long>(i));
	}

	// A consumer set up the usual way: every tracepoint, every call that
	// has events, as the recording path is most often used.
	void do_want_everything()
	{
		open_file *o = pick_file();
		if (!o)
			return;
		sim::set_current(o->task);
		for (u32 slot = 0; slot <= PPM_MAX_TP_SLOT; ++slot)
			sim::vfs_ioctl(o->f, PPM_IOCTL_ENABLE_TRACEPOINT, slot);
		for (u32 nr : routed_calls())
			sim::vfs_ioctl(o->f, PPM_IOCTL_ENABLE_SYSCALL, nr);
	}

	// What a broken consumer may do to the page it can write: any head,
	// tail or counter value.
	void do_scribble()
	{
		for (const mapping &m : maps_) {
			if (!m.writable || m.len > 4096)
				continue;
			auto *st = static_cast<ppm_ring_status *>(m.addr);
			switch (in_.ConsumeIntegralInRange<int>(0, 2)) {
			case 0:
				st->tail = in_.ConsumeIntegral<u32>();
				break;
			case 1:
				st->head = in_.ConsumeIntegral<u32>();
				break;
			default:
				st->tail = in_.ConsumeIntegralInRange<u32>(0, ring_bytes_);
				break;
			}
			return;
		}
	}

	void do_events()
	{
		sim::set_cpu(in_.ConsumeIntegralInRange<int>(0, 3));
		const int n = in_.ConsumeIntegralInRange<int>(1, 8);
		for (int i = 0; i < n; ++i) {
			switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
			case 0: {
				// Calls the fillers know, with arguments pointing into the
				// traced task's memory or anywhere.
				const std::vector<u32> &calls = routed_calls();
				const long nr = in_.ConsumeIntegralInRange<int>(0, 7) == 0
							? in_.ConsumeIntegralInRange<long>(0, 600)
							: calls[in_.ConsumeIntegralInRange<size_t>(0, calls.size() - 1)];
				sim::syscall_args args{};
				for (auto &a : args)
					a = in_.ConsumeBool() ? USER_BASE + in_.ConsumeIntegralInRange<u64>(0, 3 * 4096)
							      : in_.ConsumeIntegralInRange<u64>(0, 64);
				sim::syscall(traced_, nr, args, in_.ConsumeIntegralInRange<s64>(-200, 5000));
				break;
			}
			case 1:
				sim::syscall(traced_, 172, {}, 700);
				break;
			case 2:
				sim::context_switch(traced_, traced_);
				break;
			default:
				sim::advance_time_ns(in_.ConsumeIntegralInRange<u64>(0, 2'000'000'000));
				break;
			}
		}
		sim::set_cpu(0);
	}

	FuzzedDataProvider &in_;
	long baseline_ = 0;
	long shared_baseline_ = 0;
	u32 ring_bytes_ = 0;
	std::vector<task_struct *> tasks_;
	task_struct *traced_ = nullptr;
	std::vector<open_file> files_;
	std::vector<mapping> maps_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider in(data, size);
	session s(in);
	if (s.start())
		s.run();
	else
		sim::reset();
	if (sim::module_loaded(THIS_MODULE))
		s.finish();
	return 0;
}
