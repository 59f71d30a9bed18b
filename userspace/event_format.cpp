/*
 * Renders decoded events as a text line or a JSON object. Both forms walk the parameters in row
 * order and pick the rendering from the kind of value held, while value_desc supplies the type,
 * the print format and any table of names. name_value does the naming for both, so text and JSON
 * agree on which names a value gets. They differ on strings: text escapes bytes outside printable
 * ASCII, JSON replaces bytes that are not valid UTF-8.
 */
#include "userspace/event_format.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace dravik {

namespace {

constexpr std::string_view k_hex_digits = "0123456789abcdef";

bool is_flags_type(u32 type)
{
	return type == PTYPE_FLAGS8 || type == PTYPE_FLAGS16 || type == PTYPE_FLAGS32 ||
	       type == PTYPE_MODE;
}

bool is_enum_type(u32 type)
{
	return type == PTYPE_ENUMFLAGS8 || type == PTYPE_ENUMFLAGS16 || type == PTYPE_ENUMFLAGS32;
}

// Eight bytes need their own case because shifting a 64-bit value by 64 is undefined. A size of 4
// gives 0xffffffff.
u64 width_mask(u32 type)
{
	const u32 size = ppm_param_type_fixed_size(type);
	return size >= 8 ? ~0ull : (1ull << (8 * size)) - 1;
}

std::string format_number(const ParamValue &v, const ppm_param_info &d)
{
	const bool is_signed = std::holds_alternative<s64>(v);
	// A signed value was widened to 64 bits when decoded, so the mask cuts the extra sign bits off
	// again: -1 in a PTYPE_INT32 prints as 0xffffffff in hex.
	const u64 bits = is_signed ? static_cast<u64>(std::get<s64>(v)) & width_mask(d.type)
				   : std::get<u64>(v);
	switch (d.fmt) {
	case PRINT_FMT_HEX:
		return fmt::format("0x{:x}", bits);
	case PRINT_FMT_OCT:
		return bits == 0 ? std::string("0") : fmt::format("0{:o}", bits);
	default:
		return is_signed ? fmt::format("{}", std::get<s64>(v)) : fmt::format("{}", bits);
	}
}

std::string hex_bytes(std::span<const u8> b)
{
	std::string out;
	out.reserve(2 * b.size());
	for (u8 c : b) {
		out += k_hex_digits[c >> 4];
		out += k_hex_digits[c & 0xf];
	}
	return out;
}

// info means different things for different types (a dynamic parameter keeps its entries there),
// so the cast is made only after the type has been checked.
const value_name_entry *value_table_of(const ppm_param_info &d)
{
	return has_value_table(d.type) ? static_cast<const value_name_entry *>(d.info) : nullptr;
}

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t utf8_sequence_len(std::string_view s, size_t i)
{
	// Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative
	// numbers.
	const auto at = [&](size_t k) { return static_cast<u8>(s[k]); };
	const u8 c = at(i);
	if (c < 0x80)
		return 1;
	size_t n;
	u32 cp;
	// 0xc0 and 0xc1 could only begin overlong forms, so starting at 0xc2 spares two-byte sequences
	// the range check made below for longer ones.
	if (c >= 0xc2 && c <= 0xdf) {
		n = 2;
		cp = c & 0x1f;
	} else if (c >= 0xe0 && c <= 0xef) {
		n = 3;
		cp = c & 0x0f;
	} else if (c >= 0xf0 && c <= 0xf4) {
		n = 4;
		cp = c & 0x07;
	} else {
		return 0;
	}
	if (i + n > s.size())
		return 0;
	for (size_t k = 1; k < n; k++) {
		if ((at(i + k) & 0xc0) != 0x80)
			return 0;
		// Each continuation byte adds six bits: c3 a9 starts with 3 and becomes 0xe9.
		cp = (cp << 6) | (at(i + k) & 0x3f);
	}
	if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
	    (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))
		return 0;
	return n;
}

// JSON strings must be valid UTF-8; record strings are whatever bytes the
// traced program used.
std::string json_safe(std::string_view s)
{
	std::string out;
	out.reserve(s.size());
	for (size_t i = 0; i < s.size();) {
		const size_t n = utf8_sequence_len(s, i);
		if (n == 0) {
			out += "\xef\xbf\xbd";
			// Skips just the one bad byte, so a valid character right after it survives: c3 41
			// becomes U+FFFD followed by 'A'.
			i++;
		} else {
			out.append(s.substr(i, n));
			i += n;
		}
	}
	return out;
}

nlohmann::ordered_json value_to_json(const ParamValue &v, const ppm_param_info &d)
{
	if (std::holds_alternative<std::monostate>(v))
		return nullptr;
	if (const auto *s = std::get_if<std::string_view>(&v))
		return json_safe(*s);
	if (const auto *b = std::get_if<std::span<const u8>>(&v))
		return hex_bytes(*b);
	if (const auto *i = std::get_if<s64>(&v))
		return *i;
	const u64 u = std::get<u64>(v);
	const value_name_entry *table = value_table_of(d);
	if (table == nullptr)
		return u;
	const ValueNames vn = name_value(d.type, u, table);
	nlohmann::ordered_json j = {{"value", u}, {"names", nlohmann::ordered_json::array()}};
	for (std::string_view n : vn.names)
		j["names"].push_back(n);
	if (vn.unknown != 0)
		j["unknown"] = vn.unknown;
	return j;
}

}  // namespace

bool has_value_table(u32 type) { return is_flags_type(type) || is_enum_type(type); }

ValueNames name_value(u32 type, u64 value, const value_name_entry *table)
{
	ValueNames out;
	if (table == nullptr)
		return out;
	// The table has no stored length; a row with a null name ends it.
	size_t rows = 0;
	while (table[rows].name != nullptr)
		rows++;

	if (is_enum_type(type)) {
		// Rows may be wider than the parameter: a row of 0x102 matches the 8-bit value 0x02. The
		// first match wins, and unknown stays 0 even when no row matches.
		const u64 mask = width_mask(type);
		for (size_t i = 0; i < rows; i++) {
			if ((table[i].value & mask) == value) {
				out.names.push_back(table[i].name);
				break;
			}
		}
		return out;
	}

	// A zero row has no bits to test and would match any value in the loop below, so zero is
	// handled here and zero rows are left out of the ordering.
	if (value == 0) {
		for (size_t i = 0; i < rows; i++) {
			if (table[i].value == 0) {
				out.names.push_back(table[i].name);
				break;
			}
		}
		return out;
	}

	// Wider rows first, so a row such as O_RDWR (3) claims its bits before
	// O_RDONLY (1) and O_WRONLY (2) can; ties keep the stored order.
	std::vector<size_t> order;
	for (size_t i = 0; i < rows; i++)
		if (table[i].value != 0)
			order.push_back(i);
	std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
		return std::popcount(table[a].value) > std::popcount(table[b].value);
	});
	std::vector<bool> chosen(rows, false);
	u64 left = value;
	// Bits are removed once claimed. With rows 1, 2 and 3, value 7 picks row 3 and leaves 4; rows
	// 1 and 2 no longer match, and 4 ends up in unknown.
	for (size_t i : order) {
		const u64 bits = table[i].value;
		if ((left & bits) == bits) {
			chosen[i] = true;
			left &= ~bits;
		}
	}
	// Walks the table again, not the sorted order, so the names come out as stored.
	for (size_t i = 0; i < rows; i++)
		if (chosen[i])
			out.names.push_back(table[i].name);
	out.unknown = left;
	return out;
}

// The backslash is escaped too and \x is followed by exactly two digits, so the original bytes can
// be recovered from the text: a newline becomes \x0a.
std::string escape_bytes(std::span<const u8> bytes)
{
	std::string out;
	out.reserve(bytes.size());
	for (u8 c : bytes) {
		if (c == '"' || c == '\\') {
			out += '\\';
			out += static_cast<char>(c);
		} else if (c >= 0x20 && c < 0x7f) {
			out += static_cast<char>(c);
		} else {
			out += "\\x";
			out += k_hex_digits[c >> 4];
			out += k_hex_digits[c & 0xf];
		}
	}
	return out;
}

std::string escape_bytes(std::string_view s)
{
	return escape_bytes(std::span<const u8>(reinterpret_cast<const u8 *>(s.data()), s.size()));
}

// The remainder by 86400 drops the date: 3661000000005 ns is second 3661 of the day and prints as
// 01:01:01.000000005.
std::string format_time_of_day(u64 ts_ns)
{
	const u64 secs = ts_ns / 1'000'000'000;
	const u64 ns = ts_ns % 1'000'000'000;
	const u64 sod = secs % 86400;
	return fmt::format("{:02}:{:02}:{:02}.{:09}", sod / 3600, sod / 60 % 60, sod % 60, ns);
}

std::string format_param_text(const DecodedParam &p)
{
	const ParamValue &v = p.value;
	const ppm_param_info &d = *p.value_desc;
	if (std::holds_alternative<std::monostate>(v))
		return "<NA>";
	if (const auto *s = std::get_if<std::string_view>(&v))
		return fmt::format("\"{}\"", escape_bytes(*s));
	if (const auto *b = std::get_if<std::span<const u8>>(&v)) {
		if (d.type == PTYPE_BYTEBUF)
			return fmt::format("\"{}\"", escape_bytes(*b));
		return hex_bytes(*b);
	}
	std::string num = format_number(v, d);
	const value_name_entry *table = value_table_of(d);
	if (table == nullptr)
		return num;
	// Reading a u64 is valid here because the decoder stores flag, enumeration and mode values
	// unsigned; a type with a value table that decoded as signed would make std::get throw.
	const ValueNames vn = name_value(d.type, std::get<u64>(v), table);
	if (vn.names.empty())
		return num;
	std::string names = fmt::format("{}", fmt::join(vn.names, "|"));
	if (vn.unknown != 0)
		names += fmt::format("|0x{:x}", vn.unknown);
	return fmt::format("{}({})", num, names);
}

std::string format_event_text(const DecodedEvent &ev)
{
	std::string line = fmt::format("{} {} {} {} {}", format_time_of_day(ev.ts), ev.cpu, ev.tid,
				       ev.is_enter() ? '>' : '<', ev.name());
	for (const DecodedParam &p : ev.params())
		line += fmt::format(" {}={}", p.name(), format_param_text(p));
	return line;
}

nlohmann::ordered_json param_to_json(const DecodedParam &p)
{
	// An empty dynamic parameter has no selector and falls through to plain null, while a selector
	// without value bytes gives an object whose value is null.
	if (p.desc->type == PTYPE_DYN && p.selector)
		return {{"selector", *p.selector}, {"value", value_to_json(p.value, *p.value_desc)}};
	return value_to_json(p.value, *p.value_desc);
}

nlohmann::ordered_json event_to_json(const DecodedEvent &ev)
{
	// Created as an object so that an event without parameters shows {} and not null.
	nlohmann::ordered_json params = nlohmann::ordered_json::object();
	for (const DecodedParam &p : ev.params())
		params[std::string(p.name())] = param_to_json(p);
	return {
		{"ts", ev.ts},
		{"cpu", ev.cpu},
		{"tid", ev.tid},
		{"dir", ev.is_enter() ? ">" : "<"},
		{"type", ev.type},
		{"name", std::string(ev.name())},
		{"params", std::move(params)},
	};
}

}  // namespace dravik
