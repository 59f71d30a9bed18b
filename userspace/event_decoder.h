// Decoding of one record into a typed view: the header fields, the event's
// row and, per parameter, its descriptor, its raw bytes and its value.
//
// A DecodedEvent points into the record bytes and into the event table it
// was decoded with; both must outlive it. Decoding allocates nothing.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "userspace/record_check.h"

namespace dravik {

// The value of one parameter:
//   std::monostate         empty parameter (length 0)
//   s64                    signed integers: INT8..INT64, ERRNO, FD, PID
//   u64                    every other integer type: UINT*, SYSCALLID, SIGTYPE,
//                          RELTIME, ABSTIME, FLAGS*, ENUMFLAGS*, UID, GID,
//                          SIGSET, MODE
//   std::string_view       CHARBUF, FSPATH, FSRELPATH, without the final NUL
//   std::span<const u8>    BYTEBUF, SOCKADDR, SOCKTUPLE, FDLIST
using ParamValue = std::variant<std::monostate, s64, u64, std::string_view, std::span<const u8>>;

struct DecodedParam {
	const ppm_param_info *desc = nullptr;  // the descriptor in the event's row
	std::span<const u8> raw;               // the value bytes as stored
	// The descriptor whose type and print format `value` follows: `desc`
	// itself, or for a PTYPE_DYN parameter the selected entry of its
	// dynamic table.
	const ppm_param_info *value_desc = nullptr;
	std::optional<u8> selector;            // PTYPE_DYN with a value only
	ParamValue value;

	std::string_view name() const { return schema_name(desc->name); }
	bool empty() const { return raw.empty(); }
};

class DecodeResult;

// Decodes `record`, which must hold exactly one record (its len equals
// record.size()). Runs the framing checks first, then rejects what framing
// does not cover: parameter types that are never written, a dynamic
// selector beyond its table, a dynamic value of the wrong size, a string
// without its terminating NUL.
DecodeResult decode_event(std::span<const u8> record, u32 cpu,
			  EventTable table = default_event_table());

struct DecodedEvent {
	DecodedEvent() {}

	u64 ts = 0;       // nanoseconds since the epoch
	s64 tid = 0;
	u32 len = 0;
	u16 type = 0;
	u32 cpu = 0;      // the ring's CPU: records do not carry it
	const ppm_event_desc *desc = nullptr;

	std::string_view name() const { return schema_name(desc->name); }
	// Even types are enter events, odd types exit events.
	bool is_enter() const { return type % 2 == 0; }
	std::span<const DecodedParam> params() const { return {params_, nparams_}; }
	// The first parameter of that name, or null.
	const DecodedParam *param(std::string_view name) const;

private:
	friend DecodeResult decode_event(std::span<const u8>, u32, EventTable);
	// Room for the most parameters a row may have, of which only the
	// first nparams_ are ever constructed: most events have a handful, and
	// building all of them cost more than decoding the event.
	static_assert(std::is_trivially_copyable_v<DecodedParam> && std::is_trivially_destructible_v<DecodedParam>);
	union {
		DecodedParam params_[PPM_MAX_EVENT_PARAMS];
	};
	u32 nparams_ = 0;
};

// A decoded event or the reason the record could not be decoded.
class DecodeResult {
public:
	explicit DecodeResult(DecodedEvent ev) : v_(std::move(ev)) {}
	static DecodeResult failure(std::string why) { return DecodeResult(std::move(why)); }

	bool ok() const { return std::holds_alternative<DecodedEvent>(v_); }
	explicit operator bool() const { return ok(); }
	// Throws std::logic_error when !ok(), with the decoding error as text.
	const DecodedEvent &value() const;
	const DecodedEvent &operator*() const { return value(); }
	const DecodedEvent *operator->() const { return &value(); }
	// Empty when ok().
	const std::string &error() const;

private:
	friend DecodeResult decode_event(std::span<const u8>, u32, EventTable);
	explicit DecodeResult(std::string why) : v_(std::move(why)) {}
	// An event built in place by the decoder (see decode_event).
	explicit DecodeResult(std::in_place_type_t<DecodedEvent> tag) : v_(tag) {}
	std::variant<DecodedEvent, std::string> v_;
};

}  // namespace dravik
