// Framing of one record: the header, the lengths array and the values must
// agree with each other and with the event table before anything reads the
// values. Both the ring reader and the decoder run these checks, so a record
// that passes them can be walked without further bounds tests.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "driver/schema/ppm_schema_tables.h"
#include "driver/src/main/ppm_ringbuffer.h"

namespace dravik {

// The event table records are checked and decoded against: one row per event
// type, indexed by the type. Tests pass rows of their own.
using EventTable = std::span<const ppm_event_desc>;

inline EventTable default_event_table() { return EventTable(g_event_info, PPM_EVENT_MAX); }

// The 26 header bytes of a record, read without alignment assumptions.
struct RecordHeader {
	u64 ts = 0;
	s64 tid = 0;
	u32 len = 0;
	u16 type = 0;
	u32 nparams = 0;
};

// Requires at least PPM_HEADER_LEN bytes.
RecordHeader read_record_header(std::span<const u8> bytes);

// Checks that a record of `len` bytes is at least a header and fits in the
// `available` bytes that hold it. Returns what is wrong, or nothing.
std::optional<std::string> check_record_len(u32 len, u64 available);

// Checks a record whose bytes are exactly `record` (its header's len already
// passed check_record_len against record.size()): type in the table, the
// parameter count of the row, the lengths array against len, and the size of
// every fixed-size value. Returns what is wrong, or nothing.
std::optional<std::string> check_record_body(std::span<const u8> record, EventTable table);

// Both checks, for a span meant to hold exactly one record.
std::optional<std::string> check_record(std::span<const u8> record, EventTable table);

// The PTYPE_* name of a parameter type, "PTYPE_<n>" style text for numbers
// outside the known range.
std::string param_type_name(u32 type);

// A NUL-terminated name of a char[32] schema field, never reading past it.
std::string_view schema_name(const char (&field)[PPM_MAX_NAME_LEN]);

}  // namespace dravik
