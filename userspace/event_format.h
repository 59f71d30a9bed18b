// Text and JSON renderings of a decoded event.
//
// Text, one line per event:
//   HH:MM:SS.nnnnnnnnn CPU TID DIR NAME name=value name=value ...
// - time of day in UTC with nanoseconds (the date is left out, as in most
//   tracing tools; the JSON form carries the full nanosecond timestamp);
// - DIR is '>' for enter events (even type), '<' for exit events (odd type);
// - integers follow the descriptor's print format: decimal for DEC and NONE,
//   0x-prefixed lower-case hex for HEX, 0-prefixed octal for OCT (0 is "0");
//   hex and octal show a signed value as its two's complement of the type's
//   width;
// - flag, enumeration and mode parameters with a value table add the names
//   in parentheses: flags=0x6(O_RDWR|O_CREAT); bits no row names are
//   appended in hex; a value no row names is shown as the number alone;
// - strings and BYTEBUF values are quoted; bytes outside printable ASCII are
//   written \xNN, and '"' and '\' are escaped with a backslash;
// - SOCKADDR, SOCKTUPLE and FDLIST values are lower-case hex digits;
// - empty parameters are <NA>; a dynamic parameter shows its selected value.
//
// JSON, one object per event, keys in this order:
//   {"ts":ns, "cpu":N, "tid":N, "dir":">"|"<", "type":N, "name":"...",
//    "params":{"name":value, ...}}   (parameters in row order)
// - integers are JSON numbers; strings are JSON strings (bytes that are not
//   valid UTF-8 become U+FFFD); byte buffers of every kind are lower-case
//   hex strings; empty parameters are null;
// - flag, enumeration and mode parameters with a value table are
//   {"value":N, "names":[...]}, plus "unknown":N when bits no row names are
//   set;
// - dynamic parameters are {"selector":N, "value":...}.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "userspace/event_decoder.h"

namespace dravik {

std::string format_event_text(const DecodedEvent &ev);
std::string format_param_text(const DecodedParam &p);

nlohmann::ordered_json event_to_json(const DecodedEvent &ev);
nlohmann::ordered_json param_to_json(const DecodedParam &p);

// The names a value table gives `value` for a parameter of `type`:
// - FLAGS and MODE types: the rows whose bits are all set, preferring rows
//   of more bits so that multi-bit rows (O_RDWR, S_IFBLK) win over the
//   single bits inside them; names come out in the table's stored order; a
//   zero value takes the table's zero row, if any;
// - ENUMFLAGS types: the first row equal to the value, compared at the
//   type's width (an 8-bit parameter carries a wider row's low byte).
// `unknown` holds the bits of a flag value that no chosen row covers.
struct ValueNames {
	std::vector<std::string_view> names;
	u64 unknown = 0;
};
ValueNames name_value(u32 type, u64 value, const value_name_entry *table);

// True for the types whose `info` is a value table.
bool has_value_table(u32 type);

// Escapes bytes for a text line (no surrounding quotes).
std::string escape_bytes(std::span<const u8> bytes);
std::string escape_bytes(std::string_view s);

// "HH:MM:SS.nnnnnnnnn" of a nanosecond timestamp, UTC.
std::string format_time_of_day(u64 ts_ns);

}  // namespace dravik
