#include "userspace/consumer.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "driver/kernel/user_device.h"

namespace dravik {

namespace {

constexpr size_t STATUS_PAGE_BYTES = 4096;
constexpr u32 ALL_TP_SLOTS = PPM_MAX_TP_SLOT + 1;

std::string describe(int err)
{
	const char *name = strerrorname_np(err);
	return name ? fmt::format("{} ({})", strerror(err), name) : strerror(err);
}

u64 load_counter(const u64 &v)
{
	// The recording path writes the counters; a relaxed load is all a
	// statistic needs.
	return std::atomic_ref<const u64>(v).load(std::memory_order_relaxed);
}

}  // namespace

DeviceError::DeviceError(const std::string &what, int err)
	: std::runtime_error(what + ": " + describe(err)), err_(err)
{
}

Consumer::Consumer(const ConsumerOptions &options)
{
	int err = user_module_load(options.module_params.c_str());
	if (err < 0)
		throw DeviceError("load the driver", -err);

	// The size every ring of a new consumer gets; read before the first
	// open makes the consumer.
	char text[64];
	err = user_module_param("g_buffer_bytes_dim", text, sizeof text);
	if (err < 0)
		throw DeviceError("read the parameter g_buffer_bytes_dim", -err);
	ring_bytes_ = static_cast<u32>(std::strtoul(text, nullptr, 10));

	try {
		const unsigned int ncpus = user_possible_cpus();
		for (u32 cpu = 0; cpu < ncpus; ++cpu) {
			const std::string node = fmt::format("dravik{}", cpu);
			struct file *f = user_open(node.c_str(), &err);
			if (!f) {
				// A CPU that is offline has no ring for this consumer.
				if (err == -ENODEV)
					continue;
				throw DeviceError("open " + node, -err);
			}
			Ring r;
			r.cpu = cpu;
			r.file = f;
			rings_.push_back(std::move(r));
		}
		if (rings_.empty())
			throw DeviceError("open the devices", ENODEV);

		// Mapped once every ring is open: the mappings do not depend on
		// the settings each open resets, but the size check does depend
		// on the consumer, which the first open made.
		for (Ring &r : rings_) {
			void *st = user_mmap(r.file, STATUS_PAGE_BYTES, true, 0, &err);
			if (!st)
				throw DeviceError(fmt::format("map the status page of CPU {}", r.cpu), -err);
			r.status = static_cast<ppm_ring_status *>(st);
			void *data = user_mmap(r.file, 2 * static_cast<size_t>(ring_bytes_), false, 0, &err);
			if (!data)
				throw DeviceError(fmt::format("map the {}-byte ring of CPU {} twice", ring_bytes_, r.cpu),
						  -err);
			r.data = static_cast<const u8 *>(data);
			r.reader = std::make_unique<RingReader>(r.status, r.data, ring_bytes_, RingLayout::double_mapped);
		}
	} catch (...) {
		release();
		throw;
	}
}

Consumer::~Consumer() { release(); }

void Consumer::release()
{
	for (Ring &r : rings_) {
		r.reader.reset();
		if (r.data)
			user_munmap(const_cast<u8 *>(r.data), 2 * static_cast<size_t>(ring_bytes_));
		if (r.status)
			user_munmap(r.status, STATUS_PAGE_BYTES);
		if (r.file)
			user_close(r.file);
	}
	rings_.clear();
}

std::vector<u32> Consumer::cpus() const
{
	std::vector<u32> out;
	for (const Ring &r : rings_)
		out.push_back(r.cpu);
	return out;
}

long Consumer::command(unsigned int cmd, unsigned long arg, const std::string &what)
{
	// Every command acts for the consumer, whichever of its files carries it.
	long r = user_ioctl(rings_.front().file, cmd, arg);
	if (r < 0)
		throw DeviceError(what, static_cast<int>(-r));
	return r;
}

void Consumer::set_snaplen(u32 bytes) { command(PPM_IOCTL_SET_SNAPLEN, bytes, fmt::format("set snaplen {}", bytes)); }

void Consumer::set_dynamic_snaplen(bool on)
{
	command(on ? PPM_IOCTL_ENABLE_DYN_SNAPLEN : PPM_IOCTL_DISABLE_DYN_SNAPLEN, 0,
		on ? "enable dynamic snaplen" : "disable dynamic snaplen");
}

void Consumer::enable_dropping(u32 ratio)
{
	command(PPM_IOCTL_ENABLE_DROPPING_MODE, ratio, fmt::format("enable dropping mode with ratio {}", ratio));
}

void Consumer::disable_dropping() { command(PPM_IOCTL_DISABLE_DROPPING_MODE, 0, "disable dropping mode"); }

void Consumer::set_fullcapture_port_range(u16 first, u16 last)
{
	command(PPM_IOCTL_SET_FULLCAPTURE_PORT_RANGE, static_cast<unsigned long>(first) | (static_cast<unsigned long>(last) << 16),
		fmt::format("set full-capture ports {}-{}", first, last));
}

void Consumer::set_statsd_port(u16 port)
{
	command(PPM_IOCTL_SET_STATSD_PORTNUM, port, fmt::format("set statsd port {}", port));
}

void Consumer::enable_syscall(u32 native_nr)
{
	command(PPM_IOCTL_ENABLE_SYSCALL, native_nr, fmt::format("enable system call {}", native_nr));
}

void Consumer::disable_syscall(u32 native_nr)
{
	command(PPM_IOCTL_DISABLE_SYSCALL, native_nr, fmt::format("disable system call {}", native_nr));
}

void Consumer::enable_all_syscalls()
{
	for (u32 nr = 0; nr <= PPM_MAX_SYSCALL_NR; ++nr)
		enable_syscall(nr);
}

void Consumer::enable_tracepoint(u32 slot)
{
	command(PPM_IOCTL_ENABLE_TRACEPOINT, slot, fmt::format("enable tracepoint {}", slot));
}

void Consumer::disable_tracepoint(u32 slot)
{
	command(PPM_IOCTL_DISABLE_TRACEPOINT, slot, fmt::format("disable tracepoint {}", slot));
}

void Consumer::enable_all_tracepoints()
{
	for (u32 slot = 0; slot < ALL_TP_SLOTS; ++slot)
		enable_tracepoint(slot);
}

void Consumer::set_skip_failed(bool on)
{
	command(on ? PPM_IOCTL_ENABLE_SKIP_FAILED : PPM_IOCTL_DISABLE_SKIP_FAILED, 0,
		on ? "enable skipping failed calls" : "disable skipping failed calls");
}

s64 Consumer::ns_tid(s64 global_tid)
{
	return command(PPM_IOCTL_GET_NS_TID, static_cast<unsigned long>(global_tid),
		       fmt::format("namespace thread id of {}", global_tid));
}

s64 Consumer::ns_pid(s64 global_tid)
{
	return command(PPM_IOCTL_GET_NS_PID, static_cast<unsigned long>(global_tid),
		       fmt::format("namespace process id of {}", global_tid));
}

s64 Consumer::caller_tid() { return command(PPM_IOCTL_GET_CALLER_TID, 0, "caller thread id"); }
s64 Consumer::caller_pid() { return command(PPM_IOCTL_GET_CALLER_PID, 0, "caller process id"); }

std::vector<ppm_proc_times> Consumer::proclist()
{
	u64 room = 256;
	for (;;) {
		std::vector<u8> buf(sizeof(ppm_proclist_request) + room * sizeof(ppm_proc_times));
		ppm_proclist_request head{0, room};
		std::memcpy(buf.data(), &head, sizeof head);
		long r = user_ioctl(rings_.front().file, PPM_IOCTL_GET_PROCLIST, reinterpret_cast<unsigned long>(buf.data()));
		std::memcpy(&head, buf.data(), sizeof head);
		if (r == -ENOSPC && head.n_found < PPM_PROCLIST_MAX_ENTRIES) {
			// The list grew or did not fit: the driver counted it, and one
			// entry more than the count is what "fits" needs.
			room = std::min<u64>(head.n_found + 1 + head.n_found / 8, PPM_PROCLIST_MAX_ENTRIES);
			continue;
		}
		if (r < 0)
			throw DeviceError("read the process list", static_cast<int>(-r));
		std::vector<ppm_proc_times> out(head.n_found);
		std::memcpy(out.data(), buf.data() + sizeof head, out.size() * sizeof(ppm_proc_times));
		return out;
	}
}

std::vector<u64> Consumer::tp_hit_counts()
{
	std::vector<u64> hits(user_possible_cpus());
	command(PPM_IOCTL_GET_TP_HIT_COUNTS, reinterpret_cast<unsigned long>(hits.data()), "read the tracepoint hit counts");
	return hits;
}

std::string Consumer::driver_version()
{
	char text[PPM_VERSION_STRING_BYTES + 1] = {};
	command(PPM_IOCTL_GET_VERSION_STRING, reinterpret_cast<unsigned long>(text), "read the driver version");
	return text;
}

u64 Consumer::api_version()
{
	u64 v = 0;
	command(PPM_IOCTL_GET_API_VERSION_NUM, reinterpret_cast<unsigned long>(&v), "read the API version");
	return v;
}

u64 Consumer::schema_version()
{
	u64 v = 0;
	command(PPM_IOCTL_GET_SCHEMA_VERSION_NUM, reinterpret_cast<unsigned long>(&v), "read the schema version");
	return v;
}

std::optional<Event> Consumer::next()
{
	// The record handed out last is done with: its bytes go back to the
	// driver.
	if (handed_out_ >= 0) {
		Ring &r = rings_[static_cast<size_t>(handed_out_)];
		r.reader->advance();
		r.reader->commit();
		r.front.reset();
		handed_out_ = -1;
	}

	int best = -1;
	u64 best_ts = 0;
	for (size_t i = 0; i < rings_.size(); ++i) {
		Ring &r = rings_[i];
		if (!r.front) {
			ReadResult res = r.reader->next();
			if (res.status == ReadStatus::malformed) {
				// Reported once, however often the ring is asked again.
				if (!r.stuck)
					framing_errors_.push_back(fmt::format("CPU {}: {}", r.cpu, res.error));
				// Whatever follows may still be good; what cannot be read
				// is given back to the driver.
				r.stuck = !r.reader->skip();
				if (!r.stuck) {
					r.reader->commit();
					res = r.reader->next();
				}
			}
			if (res.status != ReadStatus::record)
				continue;
			r.front = std::move(res);
		}
		const u64 ts = read_record_header(r.front->bytes).ts;
		if (best < 0 || ts < best_ts) {
			best = static_cast<int>(i);
			best_ts = ts;
		}
	}
	if (best < 0)
		return std::nullopt;
	handed_out_ = best;
	const Ring &r = rings_[static_cast<size_t>(best)];
	return Event{r.cpu, best_ts, r.front->bytes};
}

std::optional<Event> Consumer::wait_next(std::chrono::milliseconds timeout)
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	for (;;) {
		if (auto ev = next())
			return ev;
		if (std::chrono::steady_clock::now() >= deadline)
			return std::nullopt;
		// The devices offer no wake-up: consumers poll.
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
}

std::vector<RingStats> Consumer::stats() const
{
	std::vector<RingStats> out;
	for (const Ring &r : rings_) {
		const ppm_ring_status &s = *r.status;
		RingStats st;
		st.cpu = r.cpu;
		st.evt = load_counter(s.evt);
		st.dr_buf = load_counter(s.dr_buf);
		st.dr_buf_clone_fork_x = load_counter(s.dr_buf_clone_fork_x);
		st.dr_buf_execve_x = load_counter(s.dr_buf_execve_x);
		st.dr_buf_connect_e = load_counter(s.dr_buf_connect_e);
		st.dr_buf_connect_x = load_counter(s.dr_buf_connect_x);
		st.dr_buf_open_e = load_counter(s.dr_buf_open_e);
		st.dr_buf_open_x = load_counter(s.dr_buf_open_x);
		st.dr_buf_dir_file_x = load_counter(s.dr_buf_dir_file_x);
		st.dr_buf_other_x = load_counter(s.dr_buf_other_x);
		st.dr_buf_close_exit = load_counter(s.dr_buf_close_exit);
		st.dr_buf_proc_exit = load_counter(s.dr_buf_proc_exit);
		st.dr_pf = load_counter(s.dr_pf);
		st.pr = load_counter(s.pr);
		st.cs = load_counter(s.cs);
		out.push_back(st);
	}
	return out;
}

}  // namespace dravik
