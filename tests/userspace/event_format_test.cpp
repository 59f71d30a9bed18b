/*
 * Pins down the exact text and JSON that decoded events turn into. Records are built by hand,
 * decoded against test_table and formatted, so an expected string depends on the decoder as well
 * as on the formatter. The parameter cases format one value at a time, while the line and JSON
 * cases check whole events with their order of fields. One test uses the default event table
 * instead, and the last checks the time of day without any record.
 */
#include "userspace/event_format.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/userspace/reader_test_support.h"

namespace dravik {
namespace {

using test::RecordBuilder;
using test::bytes;
using test::cstr;
using test::le;

// The text of parameter `index` of a record of `type` in which only that
// parameter has a value.
std::string param_text(u16 type, size_t index, std::vector<u8> value)
{
	// The decoder refuses a record whose parameter count differs from its table row, so every slot
	// is filled in and the others stay empty.
	std::vector<std::vector<u8>> values(test::test_table()[type].nparams);
	values[index] = std::move(value);
	const auto rec = RecordBuilder(type, std::move(values)).build();
	const DecodeResult r = decode_event(rec, 0, test::test_table());
	// A decoding failure comes back as text, so the failed comparison shows its reason next to the
	// case name and the other cases still run.
	if (!r)
		return "decode error: " + r.error();
	return format_param_text(r->params()[index]);
}

struct TextCase {
	const char *name;
	u16 type;
	size_t index;
	std::vector<u8> value;
	std::string text;
};

TEST(EventFormat, ParameterText)
{
	using test::EV_DYN_E;
	using test::EV_FLAGS_E;
	using test::EV_INTS_X;
	using test::EV_STRS_X;
	std::vector<u8> dyn_errno = {1};
	const auto minus2 = le(-2, 8);
	dyn_errno.insert(dyn_errno.end(), minus2.begin(), minus2.end());
	// Selector 2 picks the 32-bit entry; the next four bytes are 0x10, low byte first.
	std::vector<u8> dyn_u32 = {2, 0x10, 0, 0, 0};

	// Flag rows are taken in table order, each removing its bits: 7 matches O_CREAT (4), the 3
	// left over matches O_RDWR, and nothing remains for O_WRONLY or O_RDONLY. Bits left at the end
	// are printed in hex, as with 0x10004. In mode 0x6180, S_IFCHR (0x2000) lies inside the type
	// field 0x6000 but must not be named, since the whole field is S_IFBLK. The 8-bit 0xff matches
	// the row 0xFFFF by its low byte.
	const TextCase cases[] = {
		// Numbers in the descriptor's print format.
		{"dec_signed", EV_INTS_X, 0, le(0xff, 1), "-1"},
		{"hex_signed_is_twos_complement", EV_INTS_X, 2, le(0xfffffffe, 4), "0xfffffffe"},
		{"dec_errno", EV_INTS_X, 3, le(-13, 8), "-13"},
		{"dec_unsigned", EV_INTS_X, 6, le(0xffffffff, 4), "4294967295"},
		{"hex_u64", EV_INTS_X, 7, le(0xdeadbeef00ull, 8), "0xdeadbeef00"},
		// Flag sets: O_RDWR (3) is one row, not O_RDONLY|O_WRONLY.
		{"flags_multi_bit_row", EV_FLAGS_E, 0, le(3, 4), "0x3(O_RDWR)"},
		{"flags_or_of_rows", EV_FLAGS_E, 0, le(7, 4), "0x7(O_CREAT|O_RDWR)"},
		{"flags_single", EV_FLAGS_E, 0, le(2, 4), "0x2(O_WRONLY)"},
		{"flags_zero_row", EV_FLAGS_E, 0, le(0, 4), "0x0(O_NONE)"},
		{"flags_unnamed_bits", EV_FLAGS_E, 0, le(0x10004, 4), "0x10004(O_CREAT|0x10000)"},
		{"flags_nothing_named", EV_FLAGS_E, 0, le(0x10000, 4), "0x10000"},
		{"flags_no_table", EV_FLAGS_E, 3, le(0x1f, 2), "0x1f"},
		// Modes in octal; a file-type field beats the single bits inside it.
		{"mode_perms_and_type", EV_FLAGS_E, 1, le(0x6180, 4), "060600(S_IWUSR|S_IRUSR|S_IFBLK)"},
		{"mode_other_type", EV_FLAGS_E, 1, le(0x2100, 4), "020400(S_IRUSR|S_IFCHR)"},
		{"mode_zero_without_zero_row", EV_FLAGS_E, 1, le(0, 4), "0"},
		// Enumerations: one row, an 8-bit value matching a wider row's low byte.
		{"enum_low_byte_of_wide_row", EV_FLAGS_E, 2, le(0xff, 1), "255(SHUT_UNKNOWN)"},
		{"enum_zero_row", EV_FLAGS_E, 2, le(0, 1), "0(SHUT_RD)"},
		{"enum_unnamed", EV_FLAGS_E, 2, le(7, 1), "7"},
		// Strings and buffers, quoted and escaped.
		{"string_escapes", EV_STRS_X, 0, cstr("a\"b\\c\n\x01\xc3\xa9~"), R"("a\"b\\c\x0a\x01\xc3\xa9~")"},
		{"string_present_but_empty", EV_STRS_X, 2, cstr(""), R"("")"},
		{"bytebuf", EV_STRS_X, 3, bytes(std::string("\0GET \x7f", 6)), R"("\x00GET \x7f")"},
		{"sockaddr_hex", EV_STRS_X, 4, {0x02, 0x00, 0x1f, 0x90, 0xab}, "02001f90ab"},
		{"empty", EV_STRS_X, 1, {}, "<NA>"},
		// Dynamic parameters show the selected value in the entry's format.
		{"dyn_errno", EV_DYN_E, 0, dyn_errno, "-2"},
		{"dyn_hex", EV_DYN_E, 0, dyn_u32, "0x10"},
		{"dyn_bytes", EV_DYN_E, 0, {0, 'h', 'i'}, R"("hi")"},
		{"dyn_empty", EV_DYN_E, 0, {}, "<NA>"},
		{"dyn_selector_alone", EV_DYN_E, 0, {2}, "<NA>"},
	};
	for (const TextCase &c : cases)
		EXPECT_EQ(param_text(c.type, c.index, c.value), c.text) << c.name;
}

TEST(EventFormat, EventLine)
{
	// 1970-01-02 13:45:07.000000123 UTC.
	const u64 ts = (86400ull + 13 * 3600 + 45 * 60 + 7) * 1'000'000'000 + 123;
	// The time is one day plus 49,507 seconds and 123 ns; the day is dropped in the output,
	// leaving 13:45:07. The last value is left empty to show that a missing parameter keeps its
	// name and prints <NA>.
	const auto exit_rec = RecordBuilder(test::EV_INTS_X,
					    {le(1, 1), le(2, 2), le(3, 4), le(-4, 8), le(5, 1), le(6, 2), le(7, 4), {}},
					    42, ts)
				      .build();
	const DecodeResult ex = decode_event(exit_rec, 3, test::test_table());
	ASSERT_TRUE(ex) << ex.error();
	// After the time come the CPU passed to decode_event, the thread id and the direction, "<" for
	// an exit and ">" for an enter event.
	EXPECT_EQ(format_event_text(*ex),
		  "13:45:07.000000123 3 42 < ints_x i8=1 i16=2 i32=0x3 res=-4 u8=5 u16=6 u32=7 u64=<NA>");

	const auto enter_rec = RecordBuilder(test::EV_EMPTY_E, {}, 1, 5).build();
	const DecodeResult en = decode_event(enter_rec, 0, test::test_table());
	ASSERT_TRUE(en) << en.error();
	EXPECT_EQ(format_event_text(*en), "00:00:00.000000005 0 1 > empty_e");
}

TEST(EventFormat, Json)
{
	std::vector<u8> dyn = {1};
	const auto minus2 = le(-2, 8);
	dyn.insert(dyn.end(), minus2.begin(), minus2.end());
	// A value with a name table becomes an object, and "unknown" appears only when flag bits are
	// left without a name: 65540 is O_CREAT (4) plus 65536. An unnamed enumeration value gets an
	// empty name list and no "unknown". A parameter without a table, such as raw, stays a plain
	// number, and buffers are written as hex digits, so "GET" becomes 474554. An empty parameter
	// is null, while a present but empty string is "".
	const struct {
		std::vector<u8> rec;
		const char *json;
	} cases[] = {
		{RecordBuilder(test::EV_FLAGS_E, {le(0x10004, 4), {}, le(0xff, 1), le(3, 2)}, 9, 5).build(),
		 R"({"ts":5,"cpu":2,"tid":9,"dir":">","type":2,"name":"flags_e","params":{)"
		 R"("flags":{"value":65540,"names":["O_CREAT"],"unknown":65536},"mode":null,)"
		 R"("how":{"value":255,"names":["SHUT_UNKNOWN"]},"raw":3}})"},
		{RecordBuilder(test::EV_FLAGS_E, {le(0x10000, 4), le(0, 4), le(7, 1), {}}, -1, 0).build(),
		 R"({"ts":0,"cpu":2,"tid":-1,"dir":">","type":2,"name":"flags_e","params":{)"
		 R"("flags":{"value":65536,"names":[],"unknown":65536},"mode":{"value":0,"names":[]},)"
		 R"("how":{"value":7,"names":[]},"raw":null}})"},
		// Invalid UTF-8 becomes U+FFFD; valid multi-byte text stays.
		{RecordBuilder(test::EV_STRS_X, {cstr("a\xff" "b"), cstr("/tmp/\xc3\xa9"), cstr(""), bytes("GET"), {}}, 1, 0)
			 .build(),
		 R"({"ts":0,"cpu":2,"tid":1,"dir":"<","type":3,"name":"strs_x","params":{)"
		 "\"name\":\"a\xef\xbf\xbd" "b\",\"path\":\"/tmp/\xc3\xa9\","
		 R"("rel":"","data":"474554","addr":null}})"},
		{RecordBuilder(test::EV_DYN_E, {dyn}, 1, 0).build(),
		 R"({"ts":0,"cpu":2,"tid":1,"dir":">","type":4,"name":"dyn_e","params":{"val":{"selector":1,"value":-2}}})"},
		{RecordBuilder(test::EV_DYN_E, {{}}, 1, 0).build(),
		 R"({"ts":0,"cpu":2,"tid":1,"dir":">","type":4,"name":"dyn_e","params":{"val":null}})"},
	};
	for (const auto &c : cases) {
		const DecodeResult r = decode_event(c.rec, 2, test::test_table());
		ASSERT_TRUE(r) << r.error();
		// The comparison is on the dumped text, so the order of the keys is checked along with
		// their values.
		EXPECT_EQ(event_to_json(*r).dump(), c.json);
	}
}

// The generated table is the default one: an openat enter event names its
// flags from file_flags, in that table's stored order.
TEST(EventFormat, DefaultTableOpenatEnter)
{
	// Type 306 is looked up in the default table because decode_event gets no table here. The four
	// values must keep the count, order and widths of that row, or the record would not decode.
	const auto rec = RecordBuilder(306, {le(-100, 8), cstr("/etc/passwd"), le(7, 4), le(0644, 4)}, 1234, 0).build();
	const DecodeResult r = decode_event(rec, 1);
	ASSERT_TRUE(r) << r.error();
	EXPECT_EQ(format_event_text(*r),
		  R"(00:00:00.000000000 1 1234 > openat dirfd=-100 name="/etc/passwd" flags=0x7(O_CREAT|O_RDWR) mode=0644)");
}

TEST(EventFormat, TimeOfDay)
{
	// The clock wraps at 86,400 seconds. The largest u64 is 18,446,744,073 whole seconds, which
	// leaves 84,873 after full days: 23 hours, 34 minutes and 33 seconds.
	EXPECT_EQ(format_time_of_day(0), "00:00:00.000000000");
	EXPECT_EQ(format_time_of_day(86399'999999999ull), "23:59:59.999999999");
	EXPECT_EQ(format_time_of_day(86400'000000000ull), "00:00:00.000000000");
	EXPECT_EQ(format_time_of_day(~0ull), "23:34:33.709551615");
}

}  // namespace
}  // namespace dravik
