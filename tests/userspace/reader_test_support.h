// Hand-built records and a small event table of the tests' own, so that the
// reader, decoder and formatter are exercised without the generated schema.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/schema/ppm_events_public.h"
#include "driver/src/main/ppm_ringbuffer.h"

namespace dravik::test {

// Only the pointer `info` is stored, so its table must outlive the descriptor; the tables below
// have static storage. `ninfo` is the entry count of a dynamic table, while name tables end with a
// null name and leave it 0.
inline ppm_param_info param(std::string_view name, u32 type, u32 fmt = PRINT_FMT_NONE,
			    const void *info = nullptr, u8 ninfo = 0)
{
	ppm_param_info p{};
	// Copying at most PPM_MAX_NAME_LEN - 1 characters into the zeroed struct keeps a terminating
	// NUL even when a long name is cut.
	std::copy_n(name.data(), std::min<size_t>(name.size(), PPM_MAX_NAME_LEN - 1), p.name);
	p.type = type;
	p.fmt = fmt;
	p.info = info;
	p.ninfo = ninfo;
	return p;
}

inline ppm_event_desc row(std::string_view name, std::initializer_list<ppm_param_info> params)
{
	ppm_event_desc d{};
	std::copy_n(name.data(), std::min<size_t>(name.size(), PPM_MAX_NAME_LEN - 1), d.name);
	// nparams starts at 0 and doubles as the write index, so it ends as the count. The list must
	// not be longer than d.params.
	for (const ppm_param_info &p : params)
		d.params[d.nparams++] = p;
	return d;
}

// Rows in the stored order of the wire tables they imitate: wider rows
// after the single bits they contain, descending enumerations.
inline const value_name_entry k_file_flags[] = {
	{"O_APPEND", 8}, {"O_CREAT", 4}, {"O_RDWR", 3}, {"O_WRONLY", 2},
	{"O_RDONLY", 1}, {"O_NONE", 0},  {nullptr, 0},
};
// 0x6000 contains 0x2000, so S_IFBLK overlaps the S_IFCHR row before it. There is no row for 0,
// which lets a test format a zero mode that has no name.
inline const value_name_entry k_mode[] = {
	{"S_IWUSR", 0x80},   {"S_IRUSR", 0x100},  {"S_IFREG", 0x8000},
	{"S_IFCHR", 0x2000}, {"S_IFBLK", 0x6000}, {nullptr, 0},
};
inline const value_name_entry k_shutdown_how[] = {
	{"SHUT_UNKNOWN", 0xFFFF}, {"SHUT_RDWR", 2}, {"SHUT_WR", 1}, {"SHUT_RD", 0}, {nullptr, 0},
};
// The selector byte of a dynamic value is an index into this array, so the order matters, and the
// count given in the dyn_e row must follow its length.
inline const ppm_param_info k_dyn_table[] = {
	param("", PTYPE_BYTEBUF, PRINT_FMT_HEX),
	param("", PTYPE_ERRNO, PRINT_FMT_DEC),
	param("", PTYPE_UINT32, PRINT_FMT_HEX),
	param("", PTYPE_DYN),  // never valid as an entry
};

// The numbers are indexes into test_table, so both must change together. Enter events have even
// numbers and exit events odd ones; the last enumerator is the number of rows.
enum : u16 {
	EV_EMPTY_E = 0,
	EV_INTS_X = 1,
	EV_FLAGS_E = 2,
	EV_STRS_X = 3,
	EV_DYN_E = 4,
	EV_BAD_TYPE_X = 5,
	EV_TEST_ROWS = 6,
};

inline const std::array<ppm_event_desc, EV_TEST_ROWS> &test_table()
{
	// Built once, on the first call, and shared from then on, so pointers to its descriptors stay
	// valid in decoded events.
	static const std::array<ppm_event_desc, EV_TEST_ROWS> t = {
		row("empty_e", {}),
		row("ints_x", {
			param("i8", PTYPE_INT8, PRINT_FMT_DEC),
			param("i16", PTYPE_INT16, PRINT_FMT_DEC),
			param("i32", PTYPE_INT32, PRINT_FMT_HEX),
			param("res", PTYPE_ERRNO, PRINT_FMT_DEC),
			param("u8", PTYPE_UINT8, PRINT_FMT_DEC),
			param("u16", PTYPE_SYSCALLID, PRINT_FMT_DEC),
			param("u32", PTYPE_UID, PRINT_FMT_DEC),
			param("u64", PTYPE_UINT64, PRINT_FMT_HEX),
		}),
		row("flags_e", {
			param("flags", PTYPE_FLAGS32, PRINT_FMT_HEX, k_file_flags),
			param("mode", PTYPE_MODE, PRINT_FMT_OCT, k_mode),
			param("how", PTYPE_ENUMFLAGS8, PRINT_FMT_DEC, k_shutdown_how),
			param("raw", PTYPE_FLAGS16, PRINT_FMT_HEX),  // no value table
		}),
		row("strs_x", {
			param("name", PTYPE_CHARBUF),
			param("path", PTYPE_FSPATH),
			param("rel", PTYPE_FSRELPATH),  // info 0: directory in parameter 0
			param("data", PTYPE_BYTEBUF),
			param("addr", PTYPE_SOCKADDR),
		}),
		row("dyn_e", {
			param("val", PTYPE_DYN, PRINT_FMT_NONE, k_dyn_table, 4),
		}),
		row("bad_type_x", {
			param("port", PTYPE_PORT, PRINT_FMT_DEC),
		}),
	};
	return t;
}

inline std::vector<u8> le(u64 v, size_t width)
{
	std::vector<u8> b(width);
	// Low byte first: le(0x8000, 2) gives 00 80. A negative argument arrives as two's complement,
	// so le(-2, 8) is fe followed by seven ff bytes. The width must not exceed 8, the size of the
	// shifted value.
	for (size_t i = 0; i < width; i++)
		b[i] = static_cast<u8>(v >> (8 * i));
	return b;
}

inline std::vector<u8> cstr(std::string_view s)
{
	std::vector<u8> b(s.begin(), s.end());
	b.push_back(0);
	return b;
}

inline std::vector<u8> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Builds one record; the overrides write inconsistent headers on purpose.
struct RecordBuilder {
	// Takes one entry per parameter, in table order; an empty entry is written with length 0 and
	// no bytes.
	explicit RecordBuilder(u16 type, std::vector<std::vector<u8>> values = {}, s64 tid = 1, u64 ts = 0)
		: type(type), tid(tid), ts(ts), values(std::move(values))
	{
	}

	u16 type;
	s64 tid;
	u64 ts;
	std::vector<std::vector<u8>> values;
	// While unset, the header gets the real size of the record, and likewise the real number of
	// values for the next field.
	std::optional<u32> len_override;
	std::optional<u32> nparams_override;
	size_t padding = 0;  // extra bytes after the values, counted in len

	std::vector<u8> build() const
	{
		// The layout is the header, then a two-byte length for each value, then the values back to
		// back. A single one-byte value gives 26 + 2 + 1 = 29 bytes.
		std::vector<u8> out(PPM_HEADER_LEN);
		for (const auto &v : values) {
			auto l = le(v.size(), 2);
			out.insert(out.end(), l.begin(), l.end());
		}
		for (const auto &v : values)
			out.insert(out.end(), v.begin(), v.end());
		out.resize(out.size() + padding);
		// The header is filled in last because len needs the final size, padding included. The
		// copy goes over the space reserved at the front, so the struct must be exactly
		// PPM_HEADER_LEN bytes or it would run into the lengths.
		ppm_event_header h{};
		h.ts = ts;
		h.tid = tid;
		h.len = len_override.value_or(static_cast<u32>(out.size()));
		h.type = type;
		h.nparams = nparams_override.value_or(static_cast<u32>(values.size()));
		std::memcpy(out.data(), &h, sizeof h);
		return out;
	}
};

// A valid ints_x record of the given tid.
inline std::vector<u8> ints_record(s64 tid = 7)
{
	// Widths follow the parameter types of the ints_x row; a different width would no longer
	// decode as a valid record.
	return RecordBuilder(EV_INTS_X, {le(1, 1), le(2, 2), le(3, 4), le(4, 8), le(5, 1), le(6, 2), le(7, 4), le(8, 8)}, tid)
		.build();
}

}  // namespace dravik::test
