// `dravik read`: the events of a capture file.
//
//   dravik read FILE            one text line per event
//   dravik read --json FILE     one JSON object per event and line
//   dravik read -o OUT FILE     into OUT instead of standard output
//   dravik read --header FILE   the capture's header first
//
// A damaged file is reported with the offset of the damage, after every
// event before it; the exit status is then 1.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "tools/dravik/commands.h"
#include "userspace/capture_file.h"
#include "userspace/event_decoder.h"

namespace {

struct read_options {
	std::string path;
	std::string output;
	bool json = false;
	bool header = false;
};

void print_header(std::FILE *out, const dravik::CaptureHeader &h, bool json)
{
	if (json) {
		nlohmann::ordered_json j;
		j["header"] = dravik::capture_header_json(h);
		fmt::print(out, "{}\n", j.dump());
		return;
	}
	fmt::print(out, "# driver {}, API {}, schema {}, {} CPUs, rings of {} bytes, started at {} ns\n",
		   h.driver_version, dravik::version_text(h.api_version), dravik::version_text(h.schema_version),
		   h.cpu_count, h.ring_bytes, h.start_ns);
}

int run_read(const read_options &opts)
{
	std::unique_ptr<dravik::CaptureReader> reader;
	try {
		reader = std::make_unique<dravik::CaptureReader>(opts.path);
	} catch (const std::exception &e) {
		fmt::print(stderr, "dravik read: {}\n", e.what());
		return 1;
	}

	std::FILE *out = stdout;
	if (!opts.output.empty()) {
		out = std::fopen(opts.output.c_str(), "w");
		if (!out) {
			fmt::print(stderr, "dravik read: cannot create {}: {}\n", opts.output, std::strerror(errno));
			return 1;
		}
	}
	struct closer {
		std::FILE *f;
		~closer()
		{
			if (f != stdout)
				std::fclose(f);
		}
	} close_out{out};

	if (opts.header && reader->header_ok())
		print_header(out, reader->header(), opts.json);

	for (;;) {
		dravik::CaptureRead r = reader->next();
		if (r.status == dravik::CaptureStatus::end)
			break;
		if (r.status == dravik::CaptureStatus::error) {
			std::fflush(out);
			fmt::print(stderr, "dravik read: {}: {}\n", opts.path, r.error);
			return 1;
		}
		// The capture does not say which CPU an event ran on.
		auto ev = dravik::decode_event(r.bytes, 0);
		if (!ev) {
			std::fflush(out);
			fmt::print(stderr, "dravik read: {}: offset {}: record does not decode: {}\n", opts.path, r.offset,
				   ev.error());
			return 1;
		}
		if (opts.json)
			fmt::print(out, "{}\n", dravik::capture_event_json(*ev).dump());
		else
			fmt::print(out, "{}\n", dravik::format_capture_text(*ev));
	}
	if (std::fflush(out) != 0 || std::ferror(out)) {
		fmt::print(stderr, "dravik read: cannot write {}: {}\n", opts.output.empty() ? "standard output" : opts.output,
			   std::strerror(errno));
		return 1;
	}
	return 0;
}

}  // namespace

void register_read_command(CLI::App &app)
{
	auto opts = std::make_shared<read_options>();
	auto *cmd = app.add_subcommand("read", "Print the events of a capture file as text or JSON lines");
	cmd->add_option("file", opts->path, "Capture file to read")->required();
	cmd->add_flag("--json", opts->json, "One JSON object per event and line");
	cmd->add_option("-o,--output", opts->output, "Write to this file instead of standard output");
	cmd->add_flag("--header", opts->header, "Print the capture's header first");
	cmd->callback([opts] { set_dravik_exit_code(run_read(*opts)); });
}
