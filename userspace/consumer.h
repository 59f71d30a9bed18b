// A consumer of the driver: one object that loads (or finds) the driver,
// opens every online CPU's device as one consumer, maps each ring's status
// page and doubled data buffer, offers every control command as a typed
// call, and hands out the records of all rings merged in timestamp order.
//
// It reaches the driver the way any program does, through its device files
// (open, mmap, ioctl, close: driver/kernel/user_device.h), so it behaves
// the same on every backend.
//
//   dravik::Consumer c;                       // opens and maps every ring
//   c.enable_tracepoint(TP_SLOT_SYS_EXIT);    // configure after opening:
//   c.enable_all_syscalls();                  // each ring open resets it
//   while (auto ev = c.next()) use(ev->cpu, ev->bytes);
//
// The driver knows a consumer by the thread that opened its devices: two
// threads, two Consumer objects, two consumers. The object is not safe for
// concurrent use; the records it hands out are valid until the next call
// of next().
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/src/main/ppm_ioctl.h"
#include "driver/src/main/ppm_ringbuffer.h"
#include "userspace/ring_reader.h"

struct file;

namespace dravik {

// A refused operation on the driver: what was attempted and the error
// number the driver gave ("enable tracepoint 9: Invalid argument").
class DeviceError : public std::runtime_error {
public:
	DeviceError(const std::string &what, int err);
	// The positive error number (EBUSY, EINVAL, ...).
	int error_number() const { return err_; }

private:
	int err_;
};

struct ConsumerOptions {
	// Parameters for the driver when this consumer has to load it, e.g.
	// "g_buffer_bytes_dim=1048576"; ignored when it is loaded already.
	std::string module_params;
};

// The counters of one ring's status page.
struct RingStats {
	u32 cpu = 0;
	u64 evt = 0;
	u64 dr_buf = 0;
	u64 dr_buf_clone_fork_x = 0;
	u64 dr_buf_execve_x = 0;
	u64 dr_buf_connect_e = 0;
	u64 dr_buf_connect_x = 0;
	u64 dr_buf_open_e = 0;
	u64 dr_buf_open_x = 0;
	u64 dr_buf_dir_file_x = 0;
	u64 dr_buf_other_x = 0;
	u64 dr_buf_close_exit = 0;
	u64 dr_buf_proc_exit = 0;
	u64 dr_pf = 0;
	u64 pr = 0;
	u64 cs = 0;

	// Events that reached the ring and were not written.
	u64 dropped() const { return dr_buf + dr_pf + pr; }
};

// One record as read from a ring.
struct Event {
	u32 cpu = 0;
	u64 ts = 0;
	std::span<const u8> bytes;  // exactly one record, valid until the next next()
};

class Consumer {
public:
	// Loads the driver if it is not loaded, then opens and maps the ring of
	// every online CPU. Throws DeviceError.
	explicit Consumer(const ConsumerOptions &options = {});
	~Consumer();
	Consumer(const Consumer &) = delete;
	Consumer &operator=(const Consumer &) = delete;

	// The CPUs whose rings are open, ascending.
	std::vector<u32> cpus() const;
	u32 ring_bytes() const { return ring_bytes_; }

	// ---- capture settings (each throws DeviceError when refused) ----
	void set_snaplen(u32 bytes);
	void set_dynamic_snaplen(bool on);
	// Keeps 1/ratio of every second; ratio is a power of two up to 128.
	void enable_dropping(u32 ratio);
	void disable_dropping();
	void set_fullcapture_port_range(u16 first, u16 last);
	void set_statsd_port(u16 port);
	void enable_syscall(u32 native_nr);
	void disable_syscall(u32 native_nr);
	void enable_all_syscalls();
	void enable_tracepoint(u32 slot);
	void disable_tracepoint(u32 slot);
	void enable_all_tracepoints();
	// Exit events of failed system calls are not recorded while on.
	void set_skip_failed(bool on);

	// ---- questions ----
	// A thread's id, and its process's id, in its own pid namespace.
	s64 ns_tid(s64 global_tid);
	s64 ns_pid(s64 global_tid);
	s64 caller_tid();
	s64 caller_pid();
	// Every thread with its CPU times; asks again with more room until the
	// list fits.
	std::vector<ppm_proc_times> proclist();
	// Probe hits per CPU number.
	std::vector<u64> tp_hit_counts();
	std::string driver_version();
	u64 api_version();
	u64 schema_version();

	// ---- events ----
	// The oldest record at the front of the rings, or nothing when every
	// ring is empty. Records another CPU commits later may be older than
	// one already handed out: the merge orders what is there.
	std::optional<Event> next();
	// next(), waiting up to `timeout` for a record to arrive.
	std::optional<Event> wait_next(std::chrono::milliseconds timeout);
	// The counters of every open ring.
	std::vector<RingStats> stats() const;
	// Bytes found where a record should have been, one line per problem
	// ("CPU 1: record at offset 40: ..."); the reader skips past them.
	const std::vector<std::string> &framing_errors() const { return framing_errors_; }

private:
	struct Ring {
		u32 cpu = 0;
		struct file *file = nullptr;
		ppm_ring_status *status = nullptr;
		const u8 *data = nullptr;
		std::unique_ptr<RingReader> reader;
		std::optional<ReadResult> front;  // the record at the reader's position
		bool stuck = false;               // stopped at bytes it cannot skip
	};

	long command(unsigned int cmd, unsigned long arg, const std::string &what);
	void release();

	u32 ring_bytes_ = 0;
	std::vector<Ring> rings_;
	int handed_out_ = -1;  // ring whose front record the last next() returned
	std::vector<std::string> framing_errors_;
};

}  // namespace dravik
