/*
 * Runs the demo workload against a consumer opened through the simulated devices and collects
 * everything as text before any of it is printed. run_device_demo records, drains the rings,
 * optionally copies the raw records to a capture file, and turns exceptions into an error string.
 * print_device_demo then splits the result between two streams and derives the exit status.
 */
#include "tools/dravik/device_demo.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_sched.h"
#include "driver/kernel/user_device.h"
#include "tools/dravik/demo_workload.h"
#include "userspace/capture_file.h"
#include "userspace/event_decoder.h"
#include "userspace/event_format.h"

namespace dravik_demo {

namespace {

// run_events switches to CPU 1 for its last call, so fewer than two will not do.
constexpr unsigned int DEMO_CPUS = 2;
constexpr const char *DEMO_MODULE_PARAMS = "g_buffer_bytes_dim=262144";

std::string stats_line(const dravik::RingStats &s)
{
	return fmt::format("ring {}: evt {}, dr_buf {}, dr_pf {}, pr {}, cs {}", s.cpu, s.evt, s.dr_buf, s.dr_pf, s.pr,
			   s.cs);
}

}  // namespace

device_demo_result run_device_demo(const device_demo_options &options)
{
	device_demo_result out;
	sim::reset();
	sim::set_possible_cpus(DEMO_CPUS);
	sim::set_cpu(0);
	try {
		std::unique_ptr<dravik::CaptureWriter> capture;
		{
			// The inner scope destroys the consumer before the capture is closed and the module
			// unloaded; an exception unwinds it in the same order.
			dravik::ConsumerOptions copts;
			copts.module_params = DEMO_MODULE_PARAMS;
			dravik::Consumer consumer(copts);
			// Configured once every ring is open: each open resets the
			// settings.
			consumer.enable_all_tracepoints();
			consumer.enable_all_syscalls();
			out.notes.push_back(fmt::format("consumer: driver {}, API {}, schema {}, {} rings of {} bytes",
							consumer.driver_version(),
							dravik::version_text(consumer.api_version()),
							dravik::version_text(consumer.schema_version()), consumer.cpus().size(),
							consumer.ring_bytes()));
			if (!options.capture_path.empty()) {
				dravik::CaptureHeader h;
				h.driver_version = consumer.driver_version();
				h.api_version = consumer.api_version();
				h.schema_version = consumer.schema_version();
				h.cpu_count = static_cast<u32>(consumer.cpus().size());
				h.ring_bytes = consumer.ring_bytes();
				h.start_ns = static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
								     std::chrono::system_clock::now().time_since_epoch())
								     .count());
				capture = std::make_unique<dravik::CaptureWriter>(options.capture_path, h);
			}

			// Nothing drains the rings while the workload runs, so its events have to fit in them.
			run_events(out.notes);

			while (auto ev = consumer.next()) {
				// Raw bytes are written before decoding, so a record that fails to decode is still
				// captured.
				if (capture)
					capture->write(ev->bytes);
				auto decoded = dravik::decode_event(ev->bytes, ev->cpu);
				if (!decoded) {
					out.problems.push_back(fmt::format("CPU {}: {}", ev->cpu, decoded.error()));
					continue;
				}
				out.events.push_back(options.json ? dravik::event_to_json(*decoded).dump()
								  : dravik::format_event_text(*decoded));
			}
			for (const auto &e : consumer.framing_errors())
				out.problems.push_back(e);
			out.stats = consumer.stats();
		}
		// Closing inside the try lets a thrown failure end up in out.error.
		if (capture) {
			capture->close();
			out.notes.push_back(fmt::format("wrote {} records to {}", capture->records(), options.capture_path));
		}
	} catch (const std::exception &e) {
		out.error = e.what();
	}
	// Reached on success and after an exception alike.
	user_module_unload();
	return out;
}

int print_device_demo(const device_demo_options &options, std::FILE *out, std::FILE *err)
{
	const device_demo_result r = run_device_demo(options);
	if (!r.error.empty()) {
		fmt::print(err, "dravik demo: {}\n", r.error);
		return 1;
	}
	for (const auto &l : r.events)
		fmt::print(out, "{}\n", l);
	std::FILE *notes = options.json ? err : out;
	for (const auto &n : r.notes)
		fmt::print(notes, "# {}\n", n);
	for (const auto &s : r.stats)
		fmt::print(notes, "# {}\n", stats_line(s));
	for (const auto &p : r.problems)
		fmt::print(err, "dravik demo: {}\n", p);
	// Undecodable records do not hold back the readable ones, but they still make the status 1.
	return r.problems.empty() ? 0 : 1;
}

}  // namespace dravik_demo
