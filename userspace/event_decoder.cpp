/*
 * Turns one raw record into a DecodedEvent whose parameters are views into the record's bytes, or
 * into a message saying why it cannot be decoded. decode_event runs check_record first, because
 * the later reads rely on the lengths it has matched, then walks the length array and the values
 * side by side. A non-empty value goes to decode_plain, or to decode_dyn when its first byte
 * selects the real type. The first problem stops the walk and replaces the event with the error
 * text.
 */
#include "userspace/event_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

namespace dravik {

namespace {

u64 load_unsigned(std::span<const u8> b)
{
	// Little-endian, as every record is; b.size() is 1, 2, 4 or 8. A load
	// of each width, not a copy of variable length: this runs for nearly
	// every parameter of every event.
	switch (b.size()) {
	case 1:
		return b[0];
	case 2: {
		u16 v;
		std::memcpy(&v, b.data(), sizeof v);
		return v;
	}
	case 4: {
		u32 v;
		std::memcpy(&v, b.data(), sizeof v);
		return v;
	}
	case 8: {
		u64 v;
		std::memcpy(&v, b.data(), sizeof v);
		return v;
	}
	default: {
		u64 v = 0;
		std::memcpy(&v, b.data(), std::min<size_t>(b.size(), sizeof v));
		return v;
	}
	}
}

// Moves the value's top bit up to bit 63 and back down, which fills the upper bytes with the sign:
// the single byte 0xff gives a shift of 56 and ends as -1. The span must not be empty, as a shift
// by 64 is undefined.
s64 load_signed(std::span<const u8> b)
{
	const u64 v = load_unsigned(b);
	const unsigned shift = 64 - 8 * static_cast<unsigned>(b.size());
	return static_cast<s64>(v << shift) >> shift;
}

bool is_signed_type(u32 type)
{
	switch (type) {
	case PTYPE_INT8:
	case PTYPE_INT16:
	case PTYPE_INT32:
	case PTYPE_INT64:
	case PTYPE_ERRNO:
	case PTYPE_FD:
	case PTYPE_PID:
		return true;
	default:
		return false;
	}
}

// Decodes a non-empty value of a written, non-dynamic type whose size has
// been checked. Returns what is wrong, or nothing.
std::optional<std::string> decode_plain(u32 type, std::span<const u8> b, ParamValue &out)
{
	switch (type) {
	case PTYPE_CHARBUF:
	case PTYPE_FSPATH:
	case PTYPE_FSRELPATH:
		if (b.back() != 0)
			return fmt::format("string of {} bytes lacks its terminating NUL", b.size());
		// The view points into the record; a lone NUL byte gives an empty string, which is
		// distinct from an empty parameter.
		out = std::string_view(reinterpret_cast<const char *>(b.data()), b.size() - 1);
		return std::nullopt;
	case PTYPE_BYTEBUF:
	case PTYPE_SOCKADDR:
	case PTYPE_SOCKTUPLE:
	case PTYPE_FDLIST:
		out = b;
		return std::nullopt;
	default:
		break;
	}
	if (ppm_param_type_fixed_size(type) == 0)
		return fmt::format("no decoding for {}", param_type_name(type));
	if (is_signed_type(type))
		out = load_signed(b);
	else
		out = load_unsigned(b);
	return std::nullopt;
}

// The first byte selects a table entry and the rest is that entry's value: bytes 01 2a 00 00 00
// with a PTYPE_INT32 entry 1 give selector 1 and value 42.
std::optional<std::string> decode_dyn(DecodedParam &p)
{
	const auto *entries = static_cast<const ppm_param_info *>(p.desc->info);
	const u8 sel = p.raw[0];
	if (entries == nullptr || sel >= p.desc->ninfo)
		return fmt::format("selector {} beyond the {} entries of its dynamic table", sel,
				   entries == nullptr ? 0 : p.desc->ninfo);
	const ppm_param_info &entry = entries[sel];
	if (entry.type == PTYPE_DYN || !ppm_param_type_writable(entry.type))
		return fmt::format("dynamic entry {} has type {}, which is never written", sel,
				   param_type_name(entry.type));
	p.selector = sel;
	p.value_desc = &entry;
	// A selector with nothing after it is accepted: selector and value_desc are set and the value
	// stays monostate.
	const std::span<const u8> inner = p.raw.subspan(1);
	if (inner.empty())
		return std::nullopt;
	const u32 want = ppm_param_type_fixed_size(entry.type);
	if (want != 0 && inner.size() != want)
		return fmt::format("dynamic entry {} of type {} takes {} bytes, not {}", sel,
				   param_type_name(entry.type), want, inner.size());
	return decode_plain(entry.type, inner, p.value);
}

}  // namespace

const DecodedParam *DecodedEvent::param(std::string_view name) const
{
	for (const DecodedParam &p : params())
		if (p.name() == name)
			return &p;
	return nullptr;
}

const DecodedEvent &DecodeResult::value() const
{
	if (const auto *ev = std::get_if<DecodedEvent>(&v_))
		return *ev;
	throw std::logic_error("decode result holds no event: " + std::get<std::string>(v_));
}

const std::string &DecodeResult::error() const
{
	static const std::string none;
	if (const auto *why = std::get_if<std::string>(&v_))
		return *why;
	return none;
}

DecodeResult decode_event(std::span<const u8> record, u32 cpu, EventTable table)
{
	// Built in place and every path returns this one object, so that the
	// event (2 KiB of parameter room) is never copied or moved.
	DecodeResult result(std::in_place_type<DecodedEvent>);
	if (auto err = check_record(record, table)) {
		result = DecodeResult::failure(*err);
		return result;
	}

	const RecordHeader h = read_record_header(record);
	DecodedEvent &ev = std::get<DecodedEvent>(result.v_);
	ev.ts = h.ts;
	ev.tid = h.tid;
	ev.len = h.len;
	ev.type = h.type;
	ev.cpu = cpu;
	ev.desc = &table[h.type];
	ev.nparams_ = 0;

	// check_record has matched the lengths against len, so every subspan
	// below lies inside the record.
	size_t off = PPM_HEADER_LEN + 2 * static_cast<size_t>(h.nparams);
	for (u32 i = 0; i < h.nparams; i++) {
		u16 l;
		std::memcpy(&l, record.data() + PPM_HEADER_LEN + 2 * i, sizeof l);
		// The union leaves its slots unconstructed, so each one must be created here before its
		// fields are assigned.
		DecodedParam &p = *new (&ev.params_[i]) DecodedParam{};
		ev.nparams_ = i + 1;
		p.desc = &ev.desc->params[i];
		p.value_desc = p.desc;
		p.raw = record.subspan(off, l);
		off += l;

		// The message is complete before the assignment to result destroys the event, so ev and p
		// must not be used after that assignment.
		const auto fail = [&](const std::string &what) {
			return DecodeResult::failure(fmt::format("event type {} ({}): parameter {} ({}): {}",
								 h.type, ev.name(), i, p.name(), what));
		};
		const u32 type = p.desc->type;
		if (!ppm_param_type_writable(type)) {
			result = fail(fmt::format("type {} is never written", param_type_name(type)));
			return result;
		}
		// The value stays monostate. Both decoders read a first or last byte, so they must not be
		// given an empty value.
		if (p.raw.empty())
			continue;
		std::optional<std::string> err =
			type == PTYPE_DYN ? decode_dyn(p) : decode_plain(type, p.raw, p.value);
		if (err) {
			result = fail(*err);
			return result;
		}
	}
	return result;
}

}  // namespace dravik
