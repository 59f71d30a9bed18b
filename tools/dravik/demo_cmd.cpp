// dravik demo: records events in the simulated kernel and prints them
// decoded, through the same serializer, ring and reader a real capture uses.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "driver/kernel/sim/sim.h"
#include "driver/schema/ppm_schema_tables.h"
#include "driver/schema/ppm_value_tables.h"
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/main/ppm_ringbuffer.h"
#include "driver/src/ppm_events/ppm_events.h"
#include "tools/dravik/commands.h"
#include "tools/dravik/device_demo.h"
#include "userspace/event_decoder.h"
#include "userspace/event_format.h"
#include "userspace/ring_reader.h"

namespace {

// A sample row of the demo's own that carries one value of every type the
// serializer writes; PTYPE_SIGSET travels inside the dynamic parameter.
constexpr ppm_param_info kDemoDyn[2] = {
	{"", PTYPE_SIGSET, PRINT_FMT_HEX, nullptr, 0},
	{"", PTYPE_CHARBUF, PRINT_FMT_NONE, nullptr, 0},
};

// The table is written as plain rows and copied into a ppm_event_desc, whose names are fixed
// arrays that strscpy has to fill. demo_filler supplies its values by position alone, so inserting
// or moving a row here means the same change there.
ppm_event_desc make_demo_row()
{
	struct p {
		const char *name;
		u32 type, fmt;
		const void *info;
		u8 ninfo;
	};
	// What info holds depends on the type: a value table for the flag and enum types, the kDemoDyn
	// array with its count of 2 for optval, and for name the plain number 13 cast to a pointer,
	// which is no address to follow.
	const p params[] = {
		{"int8", PTYPE_INT8, PRINT_FMT_DEC, nullptr, 0},
		{"int16", PTYPE_INT16, PRINT_FMT_DEC, nullptr, 0},
		{"int32", PTYPE_INT32, PRINT_FMT_DEC, nullptr, 0},
		{"int64", PTYPE_INT64, PRINT_FMT_DEC, nullptr, 0},
		{"uint8", PTYPE_UINT8, PRINT_FMT_DEC, nullptr, 0},
		{"uint16", PTYPE_UINT16, PRINT_FMT_DEC, nullptr, 0},
		{"uint32", PTYPE_UINT32, PRINT_FMT_HEX, nullptr, 0},
		{"uint64", PTYPE_UINT64, PRINT_FMT_DEC, nullptr, 0},
		{"charbuf", PTYPE_CHARBUF, PRINT_FMT_NONE, nullptr, 0},
		{"data", PTYPE_BYTEBUF, PRINT_FMT_NONE, nullptr, 0},
		{"res", PTYPE_ERRNO, PRINT_FMT_DEC, nullptr, 0},
		{"addr", PTYPE_SOCKADDR, PRINT_FMT_NONE, nullptr, 0},
		{"tuple", PTYPE_SOCKTUPLE, PRINT_FMT_NONE, nullptr, 0},
		{"fd", PTYPE_FD, PRINT_FMT_DEC, nullptr, 0},
		{"pid", PTYPE_PID, PRINT_FMT_DEC, nullptr, 0},
		{"fds", PTYPE_FDLIST, PRINT_FMT_NONE, nullptr, 0},
		{"path", PTYPE_FSPATH, PRINT_FMT_NONE, nullptr, 0},
		{"ID", PTYPE_SYSCALLID, PRINT_FMT_DEC, nullptr, 0},
		{"sig", PTYPE_SIGTYPE, PRINT_FMT_DEC, nullptr, 0},
		{"timeout", PTYPE_RELTIME, PRINT_FMT_DEC, nullptr, 0},
		{"when", PTYPE_ABSTIME, PRINT_FMT_DEC, nullptr, 0},
		{"optval", PTYPE_DYN, PRINT_FMT_NONE, kDemoDyn, 2},
		{"flags8", PTYPE_FLAGS8, PRINT_FMT_HEX, prot_flags, 0},
		{"flags16", PTYPE_FLAGS16, PRINT_FMT_HEX, poll_flags, 0},
		{"flags", PTYPE_FLAGS32, PRINT_FMT_HEX, file_flags, 0},
		{"uid", PTYPE_UID, PRINT_FMT_DEC, nullptr, 0},
		{"gid", PTYPE_GID, PRINT_FMT_DEC, nullptr, 0},
		{"mode", PTYPE_MODE, PRINT_FMT_OCT, chmod_mode, 0},
		{"name", PTYPE_FSRELPATH, PRINT_FMT_NONE, reinterpret_cast<const void *>(uintptr_t{13}), 0},
		{"whence", PTYPE_ENUMFLAGS8, PRINT_FMT_DEC, lseek_whence, 0},
		{"how", PTYPE_ENUMFLAGS16, PRINT_FMT_HEX, shutdown_how, 0},
		{"resource", PTYPE_ENUMFLAGS32, PRINT_FMT_DEC, rlimit_resources, 0},
	};
	// Keeps the copy loop from reading past the table. demo_filler's array is sized by the same
	// constant, but a value left out there would still compile and go out as zeros.
	static_assert(sizeof params / sizeof params[0] == PPM_MAX_EVENT_PARAMS);
	ppm_event_desc row{};
	strscpy(row.name, "demo_all_types", PPM_MAX_NAME_LEN);
	row.category = CAT_INTERNAL;
	row.nparams = PPM_MAX_EVENT_PARAMS;
	for (u32 i = 0; i < PPM_MAX_EVENT_PARAMS; ++i) {
		strscpy(row.params[i].name, params[i].name, PPM_MAX_NAME_LEN);
		row.params[i].type = params[i].type;
		row.params[i].fmt = params[i].fmt;
		row.params[i].info = params[i].info;
		row.params[i].ninfo = params[i].ninfo;
	}
	return row;
}

// Writes the sample record in the order of its row, strings and buffers
// read from the simulated task's user memory.
int demo_filler(filler_args *a, user_addr_t user_str, user_addr_t user_buf)
{
	static const u8 sockaddr_in[] = {2, 127, 0, 0, 1, 0x1f, 0x90};  // family, address, port
	static const u8 tuple[] = {2, 10, 0, 0, 1, 0xa2, 0xc4, 93, 184, 216, 34, 0x01, 0xbb};
	static const u8 fdlist[] = {2, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 4, 0};
	// value is either the number itself or an address cast to an integer, as for the strings and
	// the byte arrays. Negative numbers are sign-extended: -8 becomes 0xfffffffffffffff8, whose
	// low byte 0xf8 is still -8 as an int8. len is set only for counted buffers, and user marks
	// addresses in the simulated task's memory.
	const struct {
		u64 value;
		u32 len;
		bool user;
		u8 dyn;
	} v[PPM_MAX_EVENT_PARAMS] = {
		{static_cast<u64>(-8), 0, false, 0},
		{static_cast<u64>(-1600), 0, false, 0},
		{static_cast<u64>(-320000), 0, false, 0},
		{static_cast<u64>(-6400000000LL), 0, false, 0},
		{200, 0, false, 0},
		{65000, 0, false, 0},
		{0xdeadbeef, 0, false, 0},
		{18000000000000000000ULL, 0, false, 0},
		{user_str, 0, true, 0},
		{user_buf, 24, true, 0},
		{static_cast<u64>(-2), 0, false, 0},  // -ENOENT
		{reinterpret_cast<u64>(sockaddr_in), sizeof sockaddr_in, false, 0},
		{reinterpret_cast<u64>(tuple), sizeof tuple, false, 0},
		{3, 0, false, 0},
		{4242, 0, false, 0},
		{reinterpret_cast<u64>(fdlist), sizeof fdlist, false, 0},
		{reinterpret_cast<u64>("/etc/hosts"), 0, false, 0},
		{159, 0, false, 0},
		{10, 0, false, 0},
		{1500000000, 0, false, 0},
		{1700000000123456789ULL, 0, false, 0},
		{0x4002, 0, false, 0},  // sigset inside the dynamic parameter
		{0x3, 0, false, 0},
		{0x5, 0, false, 0},
		{0x3 | 0x4 | 0x100, 0, false, 0},  // O_RDWR | O_CREAT | O_TRUNC, as wire values
		{1000, 0, false, 0},
		{1000, 0, false, 0},
		{0x1ed, 0, false, 0},
		{reinterpret_cast<u64>("notes.txt"), 0, false, 0},
		{2, 0, false, 0},
		{1, 0, false, 0},
		{7, 0, false, 0},
	};
	for (const auto &p : v) {
		// Values go out strictly in row order, and the first failure stops the record with its
		// code, which run_encoding_sample prints.
		int res = val_to_ring(a, p.value, p.len, p.user, p.dyn);
		if (res != PPM_OK)
			return res;
	}
	return PPM_OK;
}

// Encodes one record by hand into a private ring, without probes or a registered consumer, then
// reads it back through the normal reader and decoder. Returns 0, or 1 after a message on stderr.
int run_encoding_sample(bool json, std::FILE *out)
{
	sim::reset();
	task_struct *task = sim::create_task(4242, 4242);
	sim::set_current(task);
	sim::set_cpu(0);
	const char str[] = "hello from user memory";
	// The size includes the terminating NUL, because demo_filler passes this string with length 0
	// and its end has to be found in memory.
	sim::map_user_bytes(task, 0x400000, str, sizeof str);
	const char buf[] = "GET / HTTP/1.1\r\nHost: x\r\n";
	// This buffer is counted, so its NUL is left out: 25 bytes are mapped and demo_filler asks for
	// 24. A larger count there needs a larger mapping here.
	sim::map_user_bytes(task, 0x401000, buf, sizeof buf - 1);

	const ppm_event_desc row = make_demo_row();
	// The filler has to see the sample row as event type 0, so the global schema is swapped for
	// the duration of demo_filler. It is put back before the result is checked, so the failure
	// return cannot leave it pointing at a local variable.
	const ppm_event_desc *saved = g_ppm_event_schema;
	g_ppm_event_schema = &row;

	constexpr u32 R = 64 * 1024;
	ppm_ring_status status{};
	std::vector<u8> data(R + RING_SLACK_BYTES);
	ppm_consumer_state consumer{};
	consumer.snaplen = SNAPLEN_DEFAULT;

	// What the recording path does around a filler: reserve, header, working
	// record, commit.
	u32 head = status.head, n = row.nparams;
	u32 free = ring_free_space(head, status.tail, R);
	// The header's bytes are taken off first, so room covers only what follows it: the length
	// entries and the values.
	u32 room = ring_record_room(free, head, R) - PPM_HEADER_LEN;
	// The length starts at 0 because it is known only after the filler has run.
	ppm_event_header hdr{ktime_get_with_offset(TK_OFFS_REAL), task_pid_nr(task), 0, 0, n};
	filler_args a{};
	a.consumer = &consumer;
	a.buffer = data.data() + head + PPM_HEADER_LEN;
	a.buffer_size = room;
	a.nargs = n;
	// Two bytes per parameter are set aside ahead of the values. With 32 parameters the values
	// begin 64 bytes after the header, and arg_data_size shrinks by the same 64.
	a.arg_data_offset = 2 * n;
	a.arg_data_size = room - 2 * n;
	a.evt_type = 0;
	a.syscall_id = -1;
	a.cur_tid = static_cast<u32>(task_pid_nr(task));
	int res = demo_filler(&a, 0x400000, 0x401000);
	g_ppm_event_schema = saved;
	// A PPM_OK result is not enough: curarg must also equal n, or the header would announce more
	// parameters than were written.
	if (res != PPM_OK || a.curarg != n) {
		fprintf(stderr, "dravik demo: the sample record failed to encode (%d)\n", res);
		return 1;
	}
	// arg_data_offset counts from the end of the header and by now lies past the last value, so
	// the sum is the whole record. The header must be complete and in place before ring_publish
	// hands the record to the reader.
	hdr.len = PPM_HEADER_LEN + a.arg_data_offset;
	memcpy(data.data() + head, &hdr, sizeof hdr);
	ring_publish(&status, data.data(), R, head, hdr.len);

	// The global schema is already restored, so the decoder is given a table of its own in which
	// type 0 is the sample row.
	dravik::EventTable table(&row, 1);
	dravik::RingReader reader(&status, data.data(), R, dravik::RingLayout::plain, table);
	if (!json)
		fprintf(out, "# one record with a value of every writable parameter type (%u bytes)\n", hdr.len);
	// Each record is decoded and printed before advance() moves past it, and commit() follows once
	// the ring is drained.
	while (auto rec = reader.next()) {
		auto ev = dravik::decode_event(rec.bytes, 0, table);
		if (!ev) {
			fprintf(stderr, "dravik demo: %s\n", ev.error().c_str());
			return 1;
		}
		if (json)
			fprintf(out, "%s\n", dravik::event_to_json(*ev).dump().c_str());
		else
			fprintf(out, "%s\n", dravik::format_event_text(*ev).c_str());
		reader.advance();
	}
	reader.commit();
	return 0;
}

struct demo_options {
	bool json = false;
	std::string output;
	std::string capture;
};

// The encoding sample runs first and the device demo only if it succeeded. Each resets the
// simulated kernel, so nothing carries over but the output stream. The capture path reaches the
// device demo alone, so the sample record is not in the capture file.
int run_demo(const demo_options &o)
{
	std::FILE *out = stdout;
	if (!o.output.empty()) {
		out = std::fopen(o.output.c_str(), "w");
		if (!out) {
			fprintf(stderr, "dravik demo: cannot write %s: %s\n", o.output.c_str(), strerror(errno));
			return 1;
		}
	}
	int rc = run_encoding_sample(o.json, out);
	if (rc == 0) {
		if (!o.json)
			fprintf(out, "\n# the sim workload, read through the devices, their mappings and control commands\n");
		dravik_demo::device_demo_options d;
		d.json = o.json;
		d.capture_path = o.capture;
		rc = dravik_demo::print_device_demo(d, out, stderr);
	}
	// Buffered output may fail only when it is flushed, so the close is checked too. The file is
	// closed even after an earlier failure, but rc is tested last so that only a first failure is
	// reported here. Standard output is left open.
	if (out != stdout && std::fclose(out) != 0 && rc == 0) {
		fprintf(stderr, "dravik demo: cannot write %s: %s\n", o.output.c_str(), strerror(errno));
		rc = 1;
	}
	return rc;
}

}  // namespace

void register_demo_command(CLI::App &app)
{
	// The options are filled in and the callback runs during parsing, after this function has
	// returned. The callback's copy of the shared pointer keeps the fields bound below alive until
	// then.
	auto opts = std::make_shared<demo_options>();
	auto *cmd = app.add_subcommand("demo", "Record sample events in the simulated kernel and print them decoded");
	cmd->add_flag("--json", opts->json, "Print events as JSON lines");
	cmd->add_option("-o,--output", opts->output, "Write the events to FILE instead of standard output");
	cmd->add_option("-w,--write", opts->capture, "Also write the workload's events to the capture file FILE");
	cmd->callback([opts] { set_dravik_exit_code(run_demo(*opts)); });
}
