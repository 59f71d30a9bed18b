/*
 * Validates the framing of one event record against the event table and describes the first
 * mismatch as text; an empty optional means the record passed. The checks build on each other:
 * header size, then len against the bytes at hand, then type, parameter count, lengths array and
 * value sizes. Each step makes the next read or table lookup stay in bounds, so their order
 * matters. The functions keep no state and report through return values, leaving the caller to
 * decide what to do with a bad record.
 */
#include "userspace/record_check.h"

#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace dravik {

namespace {

template <typename T>
T load_le(const u8 *p)
{
	// Records are little-endian and packed; the build targets little-endian
	// machines only, so a byte copy is the whole conversion.
	static_assert(std::endian::native == std::endian::little);
	// Copying avoids a cast that would need an aligned address, which packed records don't
	// guarantee.
	T v;
	std::memcpy(&v, p, sizeof v);
	return v;
}

// Indexed by type number, so entries must stay in the enum's order. A missing entry would leave a
// null pointer at the end.
constexpr std::array<const char *, PTYPE_MAX> k_type_names = {
	"PTYPE_NONE",        "PTYPE_INT8",          "PTYPE_INT16",
	"PTYPE_INT32",       "PTYPE_INT64",         "PTYPE_UINT8",
	"PTYPE_UINT16",      "PTYPE_UINT32",        "PTYPE_UINT64",
	"PTYPE_CHARBUF",     "PTYPE_BYTEBUF",       "PTYPE_ERRNO",
	"PTYPE_SOCKADDR",    "PTYPE_SOCKTUPLE",     "PTYPE_FD",
	"PTYPE_PID",         "PTYPE_FDLIST",        "PTYPE_FSPATH",
	"PTYPE_SYSCALLID",   "PTYPE_SIGTYPE",       "PTYPE_RELTIME",
	"PTYPE_ABSTIME",     "PTYPE_PORT",          "PTYPE_L4PROTO",
	"PTYPE_SOCKFAMILY",  "PTYPE_BOOL",          "PTYPE_IPV4ADDR",
	"PTYPE_DYN",         "PTYPE_FLAGS8",        "PTYPE_FLAGS16",
	"PTYPE_FLAGS32",     "PTYPE_UID",           "PTYPE_GID",
	"PTYPE_DOUBLE",      "PTYPE_SIGSET",        "PTYPE_CHARBUFARRAY",
	"PTYPE_CHARBUF_PAIR_ARRAY", "PTYPE_IPV4NET", "PTYPE_IPV6ADDR",
	"PTYPE_IPV6NET",     "PTYPE_IPADDR",        "PTYPE_IPNET",
	"PTYPE_MODE",        "PTYPE_FSRELPATH",     "PTYPE_ENUMFLAGS8",
	"PTYPE_ENUMFLAGS16", "PTYPE_ENUMFLAGS32",   "PTYPE_FD32",
	"PTYPE_PID32",
};

}  // namespace

// Does no size check itself, so callers compare the byte count with PPM_HEADER_LEN first.
RecordHeader read_record_header(std::span<const u8> bytes)
{
	const u8 *p = bytes.data();
	RecordHeader h;
	h.ts = load_le<u64>(p + offsetof(ppm_event_header, ts));
	h.tid = load_le<s64>(p + offsetof(ppm_event_header, tid));
	h.len = load_le<u32>(p + offsetof(ppm_event_header, len));
	h.type = load_le<u16>(p + offsetof(ppm_event_header, type));
	h.nparams = load_le<u32>(p + offsetof(ppm_event_header, nparams));
	return h;
}

std::optional<std::string> check_record_len(u32 len, u64 available)
{
	if (len < PPM_HEADER_LEN)
		return fmt::format("len {} shorter than the {}-byte header", len, PPM_HEADER_LEN);
	// Equality passes, and a smaller len does too, since a ring may hold further records behind
	// this one.
	if (len > available)
		return fmt::format("len {} runs past the {} bytes available", len, available);
	return std::nullopt;
}

std::optional<std::string> check_record_body(std::span<const u8> record, EventTable table)
{
	const RecordHeader h = read_record_header(record);
	// Must precede the table lookup, because type comes straight from the record.
	if (h.type >= table.size())
		return fmt::format("type {} out of range (the event table has {} rows)", h.type,
				   table.size());
	const ppm_event_desc &row = table[h.type];
	if (row.nparams > PPM_MAX_EVENT_PARAMS)
		return fmt::format("event type {} ({}) declares {} parameters, more than {}", h.type,
				   schema_name(row.name), row.nparams, PPM_MAX_EVENT_PARAMS);
	// From here h.nparams is also within PPM_MAX_EVENT_PARAMS, which bounds the loop below.
	if (h.nparams != row.nparams)
		return fmt::format("nparams {} but event type {} ({}) has {}", h.nparams, h.type,
				   schema_name(row.name), row.nparams);

	// 64-bit sums: a hostile len near 2^32 must not wrap the arithmetic.
	const u64 values_at = PPM_HEADER_LEN + 2ull * h.nparams;
	// Keeps the lengths array inside the record. With 2 parameters, values start at 26 + 4 = 30,
	// so len must be at least 30.
	if (h.len < values_at)
		return fmt::format("len {} too short for the lengths of {} parameters", h.len,
				   h.nparams);
	// One pass over the lengths (this runs for every record read): the sum,
	// and the first fixed-size value of the wrong size, which is reported
	// only when the sum is right.
	const u8 *lengths = record.data() + PPM_HEADER_LEN;
	u64 sum = 0;
	// h.nparams is no valid index, so it stands for "none found".
	u32 bad = h.nparams;
	for (u32 i = 0; i < h.nparams; i++) {
		const u16 l = load_le<u16>(lengths + 2 * i);
		sum += l;
		const u32 want = ppm_param_type_fixed_size(row.params[i].type);
		// A zero length is accepted even for a fixed-size type.
		if (want != 0 && l != 0 && l != want && bad == h.nparams)
			bad = i;
	}
	// With 2 parameters of 4 and 10 bytes, len must be exactly 30 + 14 = 44.
	if (values_at + sum != h.len)
		return fmt::format("len {} but header, lengths and values make {}", h.len,
				   values_at + sum);
	if (bad != h.nparams) {
		const u16 l = load_le<u16>(lengths + 2 * bad);
		return fmt::format("parameter {} ({}) has {} bytes, its type {} takes {}", bad,
				   schema_name(row.params[bad].name), l, param_type_name(row.params[bad].type),
				   ppm_param_type_fixed_size(row.params[bad].type));
	}
	return std::nullopt;
}

std::optional<std::string> check_record(std::span<const u8> record, EventTable table)
{
	if (record.size() < PPM_HEADER_LEN)
		return fmt::format("only {} bytes, fewer than the {}-byte header", record.size(),
				   PPM_HEADER_LEN);
	const RecordHeader h = read_record_header(record);
	if (auto err = check_record_len(h.len, record.size()))
		return err;
	// Larger values were refused above, so this catches trailing bytes, such as len 30 in a
	// 40-byte span.
	if (h.len != record.size())
		return fmt::format("len {} but the record holds {} bytes", h.len, record.size());
	return check_record_body(record, table);
}

std::string param_type_name(u32 type)
{
	if (type < k_type_names.size())
		return k_type_names[type];
	return fmt::format("type {}", type);
}

std::string_view schema_name(const char (&field)[PPM_MAX_NAME_LEN])
{
	// Without a NUL the view covers the whole field. It borrows the field's memory and must not
	// outlive it.
	return std::string_view(field, strnlen(field, PPM_MAX_NAME_LEN));
}

}  // namespace dravik
