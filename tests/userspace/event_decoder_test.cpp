/*
 * Checks how the bytes of one record become typed parameter values, and that malformed records are
 * refused with an exact message. Each test lays out a record with RecordBuilder, its values in the
 * order of the matching test_table row, and decodes it against that table. A decoded value is then
 * rendered to a string that names its alternative, so one comparison covers both kind and content.
 * Decoded strings and buffers are views that own no bytes, so the tests keep each record in a
 * variable while they look at the result.
 */
#include "userspace/event_decoder.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/userspace/reader_test_support.h"

namespace dravik {
namespace {

using test::RecordBuilder;
using test::bytes;
using test::cstr;
using test::le;

DecodeResult decode(const std::vector<u8> &rec, u32 cpu = 0)
{
	return decode_event(rec, cpu, test::test_table());
}

std::string as_string(std::span<const u8> s) { return {s.begin(), s.end()}; }

// ParamValue has no operator== (std::span has none), so tests compare a
// rendering that names the alternative.
std::string show(const ParamValue &v)
{
	// One overload per alternative, so a signed and an unsigned 5 render differently. A type added
	// to ParamValue needs its own overload here; an implicit conversion could otherwise pick a
	// wrong one.
	struct {
		std::string operator()(std::monostate) const { return "empty"; }
		std::string operator()(s64 x) const { return "s64:" + std::to_string(x); }
		std::string operator()(u64 x) const { return "u64:" + std::to_string(x); }
		std::string operator()(std::string_view x) const { return "str:" + std::string(x); }
		std::string operator()(std::span<const u8> x) const { return "bytes:" + as_string(x); }
	} visitor;
	return std::visit(visitor, v);
}

TEST(EventDecoder, IntegersTakeSignAndWidthFromTheirType)
{
	// Four signed parameters followed by four unsigned ones, with much the same bit patterns. The
	// single byte 0xff must read as -1 in the first and as 255 in the fifth, which shows that the
	// sign comes from the type in the table.
	const auto rec = RecordBuilder(test::EV_INTS_X,
				       {le(0xff, 1), le(0x8000, 2), le(0xfffffffe, 4), le(-2, 8), le(0xff, 1),
					le(0xffff, 2), le(0xffffffff, 4), le(~0ull, 8)},
				       42, 123456789)
				 .build();
	const DecodeResult r = decode(rec, 3);
	ASSERT_TRUE(r) << r.error();
	EXPECT_EQ(r->ts, 123456789u);
	EXPECT_EQ(r->tid, 42);
	EXPECT_EQ(r->len, rec.size());
	EXPECT_EQ(r->type, test::EV_INTS_X);
	EXPECT_EQ(r->cpu, 3u);
	EXPECT_EQ(r->name(), "ints_x");
	EXPECT_FALSE(r->is_enter());
	ASSERT_EQ(r->params().size(), 8u);

	const std::vector<std::string> want = {
		"s64:-1", "s64:-32768", "s64:-2", "s64:-2",
		"u64:255", "u64:65535", "u64:4294967295", "u64:18446744073709551615",
	};
	for (size_t i = 0; i < want.size(); i++) {
		const DecodedParam &p = r->params()[i];
		EXPECT_EQ(show(p.value), want[i]) << p.name();
		// For a parameter that is not dynamic, the descriptor of the value is the parameter's own.
		EXPECT_EQ(p.value_desc, p.desc);
		EXPECT_EQ(p.raw.size(), ppm_param_type_fixed_size(p.desc->type));
	}
	ASSERT_NE(r->param("res"), nullptr);
	EXPECT_EQ(show(r->param("res")->value), "s64:-2");
	EXPECT_EQ(r->param("nope"), nullptr);
}

TEST(EventDecoder, StringsDropTheirNulAndBuffersKeepEveryByte)
{
	// The explicit length is needed because the data starts with a NUL, where a plain C string
	// would end.
	const std::string data("\0GET\xff", 5);
	const auto rec = RecordBuilder(test::EV_STRS_X, {cstr("abc"), {}, cstr(""), bytes(data), {2, 0}}).build();
	const DecodeResult r = decode(rec);
	ASSERT_TRUE(r) << r.error();
	const auto ps = r->params();
	EXPECT_EQ(show(ps[0].value), "str:abc");
	// The raw bytes keep the terminator that the value drops: four bytes for the three characters
	// of "abc".
	EXPECT_EQ(ps[0].raw.size(), 4u);
	EXPECT_TRUE(ps[1].empty());
	EXPECT_EQ(show(ps[1].value), "empty");
	// A lone NUL is an empty string that is present, unlike length 0.
	EXPECT_FALSE(ps[2].empty());
	EXPECT_EQ(show(ps[2].value), "str:");
	EXPECT_EQ(show(ps[3].value), "bytes:" + data);
	// Length 8 is the six characters of "bytes:" plus both data bytes; without it the trailing NUL
	// would be lost from the expected string.
	EXPECT_EQ(show(ps[4].value), std::string("bytes:\x02\0", 8));
}

TEST(EventDecoder, HeaderOnlyRecord)
{
	const auto rec = RecordBuilder(test::EV_EMPTY_E).build();
	// With no parameters there is no length array either, so the record is exactly its header.
	ASSERT_EQ(rec.size(), PPM_HEADER_LEN);
	const DecodeResult r = decode(rec);
	ASSERT_TRUE(r) << r.error();
	EXPECT_TRUE(r->is_enter());
	EXPECT_TRUE(r->params().empty());
}

struct DynCase {
	const char *name;
	std::vector<u8> raw;
	// Stays unset for an empty parameter, which has no selector byte to read. Rows that expect an
	// error leave it unset too, as the loop moves on before comparing it.
	std::optional<u8> selector;
	u32 value_type;
	std::string value;  // as show() renders it
	std::string error;  // after "event type 4 (dyn_e): parameter 0 (val): "
};

TEST(EventDecoder, DynamicParametersDecodeAsTheSelectedEntry)
{
	// A dynamic value is one selector byte followed by the bytes of the chosen entry: here entry
	// 1, an errno, and -2 in eight bytes.
	std::vector<u8> errno_val = {1};
	const auto minus2 = le(-2, 8);
	errno_val.insert(errno_val.end(), minus2.begin(), minus2.end());
	// The table has four entries, so selectors 0 to 3 exist and 4 is the first one past the end.
	// In the last row selector 1 wants eight bytes and four follow it. A selector with nothing
	// after it is accepted: the entry's type is known, but the value is empty.
	const DynCase cases[] = {
		{"empty", {}, std::nullopt, PTYPE_DYN, "empty", ""},
		{"errno", errno_val, 1, PTYPE_ERRNO, "s64:-2", ""},
		{"bytes", {0, 'h', 'i'}, 0, PTYPE_BYTEBUF, "bytes:hi", ""},
		{"selector_alone", {2}, 2, PTYPE_UINT32, "empty", ""},
		{"selector_past_table", {4, 0}, {}, 0, {}, "selector 4 beyond the 4 entries of its dynamic table"},
		{"nested_dyn_entry", {3, 0}, {}, 0, {}, "dynamic entry 3 has type PTYPE_DYN, which is never written"},
		{"wrong_inner_size", {1, 1, 2, 3, 4}, {}, 0, {}, "dynamic entry 1 of type PTYPE_ERRNO takes 8 bytes, not 4"},
	};
	for (const DynCase &c : cases) {
		SCOPED_TRACE(c.name);
		const auto rec = RecordBuilder(test::EV_DYN_E, {c.raw}).build();
		const DecodeResult r = decode(rec);
		if (!c.error.empty()) {
			EXPECT_EQ(r.error(), "event type 4 (dyn_e): parameter 0 (val): " + c.error);
			continue;
		}
		ASSERT_TRUE(r) << r.error();
		const DecodedParam &p = r->params()[0];
		EXPECT_EQ(p.selector, c.selector);
		EXPECT_EQ(p.value_desc->type, c.value_type);
		EXPECT_EQ(show(p.value), c.value);
	}
}

TEST(EventDecoder, RejectsWhatTheWriterNeverProduces)
{
	auto good = test::ints_record();
	// The record is 72 bytes: 26 of header, 16 for eight two-byte lengths and 30 of values. The
	// extra byte leaves the header's len at 72 while the span holds 73.
	auto longer = good;
	longer.push_back(0);
	const struct {
		const char *name;
		std::vector<u8> rec;
		std::string error;
	} cases[] = {
		{"unwritten_type", RecordBuilder(test::EV_BAD_TYPE_X, {le(80, 2)}).build(),
		 "event type 5 (bad_type_x): parameter 0 (port): type PTYPE_PORT is never written"},
		{"unwritten_type_even_empty", RecordBuilder(test::EV_BAD_TYPE_X, {{}}).build(),
		 "event type 5 (bad_type_x): parameter 0 (port): type PTYPE_PORT is never written"},
		{"string_without_nul", RecordBuilder(test::EV_STRS_X, {bytes("abc"), {}, {}, {}, {}}).build(),
		 "event type 3 (strs_x): parameter 0 (name): string of 3 bytes lacks its terminating NUL"},
		{"span_longer_than_len", longer, "len 72 but the record holds 73 bytes"},
		{"shorter_than_header", std::vector<u8>(good.begin(), good.begin() + 10),
		 "only 10 bytes, fewer than the 26-byte header"},
		{"framing", RecordBuilder(test::EV_INTS_X, {le(1, 1)}).build(), "nparams 1 but event type 1 (ints_x) has 8"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const DecodeResult r = decode(c.rec);
		EXPECT_FALSE(r);
		EXPECT_EQ(r.error(), c.error);
		// Taking the value of a failed result throws instead of giving out a half-decoded event,
		// so callers have to test the result first.
		EXPECT_THROW(r.value(), std::logic_error);
	}
}

}  // namespace
}  // namespace dravik
