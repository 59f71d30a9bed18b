// The serializer on arbitrary rows and calls: parameter types (valid or
// not), dynamic tables and selectors, lengths, user addresses into a task's
// memory with holes, kernel values, snap lengths and room in the ring. A
// filler calls val_to_ring and push_empty_param until one fails, as the
// real ones do. What must hold:
//   - no write outside the record's room, no read outside user memory or
//     the kernel value it was given (the address sanitizer watches);
//   - offset + room left stays the room the record started with; a written
//     parameter's length is what the offset moved; a failure writes no
//     parameter and returns one of the serializer's codes;
//   - a record whose parameters were all written, over a row the schema
//     could hold (types that are written, dynamic tables without nesting),
//     passes the consumer's framing checks and decodes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_task.h"
#include "driver/schema/ppm_schema_tables.h"
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/main/ppm_ringbuffer.h"
#include "driver/src/ppm_events/ppm_events.h"
#include "userspace/event_decoder.h"
#include "userspace/record_check.h"

namespace {

constexpr user_addr_t USER_BASE = 0x7f0000000000;
constexpr u32 USER_PAGES = 6;
constexpr u32 MAX_ROOM = 3 * 4096;

// Dynamic tables of every shape: plain entries, an entry that is itself
// dynamic, and one of each variable-length kind.
constexpr ppm_param_info k_dyn_plain[4] = {
	{"", PTYPE_INT64, PRINT_FMT_DEC, nullptr, 0},
	{"", PTYPE_CHARBUF, PRINT_FMT_NONE, nullptr, 0},
	{"", PTYPE_UINT16, PRINT_FMT_DEC, nullptr, 0},
	{"", PTYPE_BYTEBUF, PRINT_FMT_NONE, nullptr, 0},
};
constexpr ppm_param_info k_dyn_nested[2] = {
	{"", PTYPE_UINT8, PRINT_FMT_DEC, nullptr, 0},
	{"", PTYPE_DYN, PRINT_FMT_NONE, k_dyn_plain, 4},
};
constexpr ppm_param_info k_dyn_sock[2] = {
	{"", PTYPE_SOCKADDR, PRINT_FMT_NONE, nullptr, 0},
	{"", PTYPE_FSPATH, PRINT_FMT_NONE, nullptr, 0},
};

ppm_event_desc g_row[1];

[[noreturn]] void broken(const char *what)
{
	fprintf(stderr, "serializer fuzz: %s\n", what);
	abort();
}

u16 len_at(const filler_args &a, u32 i)
{
	u16 l;
	memcpy(&l, a.buffer + 2 * i, sizeof l);
	return l;
}

bool row_is_schema_like(const ppm_event_desc &row)
{
	for (u32 i = 0; i < row.nparams; ++i) {
		const ppm_param_info &p = row.params[i];
		if (!ppm_param_type_writable(p.type))
			return false;
		if (p.type == PTYPE_DYN) {
			if (!p.info || p.ninfo == 0)
				return false;
			for (u32 k = 0; k < p.ninfo; ++k) {
				const u32 t = static_cast<const ppm_param_info *>(p.info)[k].type;
				if (t == PTYPE_DYN || !ppm_param_type_writable(t))
					return false;
			}
		}
	}
	return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	sim::reset();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider in(data, size);
	sim::reset();
	task_struct *task = get_current();

	// User memory: some of the pages present, filled from the input.
	const u32 present = in.ConsumeIntegral<u8>();
	for (u32 p = 0; p < USER_PAGES; ++p) {
		if (!(present & (1u << p)))
			continue;
		std::vector<u8> page = in.ConsumeBytes<u8>(in.ConsumeIntegralInRange<u32>(0, 4096));
		page.resize(4096, in.ConsumeIntegral<u8>());
		sim::map_user_bytes(task, USER_BASE + p * 4096ull, page.data(), page.size());
	}
	// Kernel memory a filler may point at: a string or buffer ending in NUL.
	std::vector<u8> kernel = in.ConsumeBytes<u8>(in.ConsumeIntegralInRange<u32>(0, 2048));
	kernel.push_back(0);

	// The row.
	memset(g_row, 0, sizeof g_row);
	strscpy(g_row[0].name, "fuzz", PPM_MAX_NAME_LEN);
	g_row[0].nparams = in.ConsumeIntegralInRange<u32>(1, PPM_MAX_EVENT_PARAMS);
	for (u32 i = 0; i < g_row[0].nparams; ++i) {
		ppm_param_info &p = g_row[0].params[i];
		strscpy(p.name, "p", PPM_MAX_NAME_LEN);
		p.type = in.ConsumeBool() ? in.ConsumeIntegral<u8>() : in.ConsumeIntegralInRange<u32>(0, PTYPE_MAX - 1);
		if (p.type == PTYPE_DYN) {
			switch (in.ConsumeIntegralInRange<int>(0, 3)) {
			case 0:
				p.info = k_dyn_plain;
				break;
			case 1:
				p.info = k_dyn_nested;
				break;
			case 2:
				p.info = k_dyn_sock;
				break;
			default:
				p.info = nullptr;
				break;
			}
			p.ninfo = in.ConsumeIntegralInRange<u8>(0, p.info == k_dyn_plain ? 4 : 2);
		}
	}

	ppm_consumer_state consumer{};
	consumer.snaplen = in.ConsumeIntegralInRange<u32>(0, 70000);
	consumer.dyn_snaplen = in.ConsumeBool();
	std::vector<char> scratch(STR_STORAGE_SIZE);

	const u32 nparams = g_row[0].nparams;
	const u32 room = in.ConsumeIntegralInRange<u32>(0, MAX_ROOM);
	// Exactly the record's room behind the header, so that a write past it
	// is caught.
	std::vector<u8> record(PPM_HEADER_LEN + 2 * nparams + room);
	filler_args a{};
	a.consumer = &consumer;
	a.buffer = record.data() + PPM_HEADER_LEN;
	a.buffer_size = 2 * nparams + room;
	a.nargs = nparams;
	a.arg_data_offset = 2 * nparams;
	a.arg_data_size = room;
	a.evt_type = 0;
	a.string_storage = scratch.data();
	a.syscall_id = -1;
	a.snaplen_fd = in.ConsumeIntegral<s32>();

	g_ppm_event_schema = g_row;
	bool complete = false;
	while (in.remaining_bytes() > 0 || a.curarg < a.nargs) {
		const u32 before_off = a.arg_data_offset, before_arg = a.curarg;
		int res;
		if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
			res = push_empty_param(&a);
		} else {
			const bool from_user = in.ConsumeBool();
			u64 value;
			u32 length = in.ConsumeIntegralInRange<u32>(0, 3 * 4096);
			if (from_user) {
				switch (in.ConsumeIntegralInRange<int>(0, 3)) {
				case 0:
					value = 0;
					break;
				case 1:
					value = in.ConsumeIntegral<u64>();
					break;
				default:
					value = USER_BASE + in.ConsumeIntegralInRange<u64>(0, USER_PAGES * 4096ull);
					break;
				}
			} else if (in.ConsumeBool()) {
				value = 0;
			} else {
				// A kernel value is the filler's to get right: a pointer
				// into memory it holds, with a length inside it.
				const size_t off = in.ConsumeIntegralInRange<size_t>(0, kernel.size() - 1);
				value = reinterpret_cast<u64>(kernel.data() + off);
				length = std::min<u32>(length, static_cast<u32>(kernel.size() - off));
			}
			a.apply_snaplen = in.ConsumeBool();
			res = val_to_ring(&a, value, length, from_user, in.ConsumeIntegral<u8>());
			a.apply_snaplen = false;
		}
		if (a.arg_data_offset + a.arg_data_size != a.buffer_size)
			broken("offset and room left no longer add up to the record's room");
		if (a.arg_data_offset > a.buffer_size)
			broken("the offset ran past the record's room");
		if (res == PPM_OK) {
			if (a.curarg != before_arg + 1)
				broken("a written parameter did not count");
			// A dynamic selector may already have moved the offset by one
			// before a failure; a success moves it by the whole length.
			if (len_at(a, before_arg) != a.arg_data_offset - before_off)
				broken("a parameter's length is not what it took");
		} else {
			if (res != PPM_ERR_NO_ROOM && res != PPM_ERR_USER_MEMORY && res != PPM_ERR_SCHEMA &&
			    res != PPM_SKIP_RECORD)
				broken("an unknown result code");
			if (a.curarg != before_arg)
				broken("a failed parameter counted");
			break;
		}
		if (a.curarg == a.nargs) {
			complete = true;
			break;
		}
	}
	g_ppm_event_schema = g_event_info;

	if (complete && row_is_schema_like(g_row[0])) {
		ppm_event_header h{};
		h.len = PPM_HEADER_LEN + a.arg_data_offset;
		h.type = 0;
		h.nparams = nparams;
		memcpy(record.data(), &h, sizeof h);
		const std::span<const u8> rec(record.data(), h.len);
		const dravik::EventTable table(g_row, 1);
		if (auto err = dravik::check_record(rec, table)) {
			fprintf(stderr, "%s\n", err->c_str());
			broken("a complete record fails the framing checks");
		}
		dravik::DecodeResult d = dravik::decode_event(rec, 0, table);
		if (!d) {
			fprintf(stderr, "%s\n", d.error().c_str());
			broken("a complete record does not decode");
		}
	}
	return 0;
}
