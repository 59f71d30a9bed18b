// Socket option values: the class of every option number at the socket
// level, the value each class writes, and unreadable values.
#include <set>
#include <string>
#include <vector>

#include "driver/schema/ppm_schema_tables.h"
#include "tests/ppm_events/socket_test_support.h"

namespace {

using namespace socket_test;

// The sockopt_dynamic_param entries, in selector order.
constexpr ppm_param_info kSockoptDyn[5] = {
	{"", PTYPE_BYTEBUF, PRINT_FMT_HEX, nullptr, 0},  {"", PTYPE_ERRNO, PRINT_FMT_DEC, nullptr, 0},
	{"", PTYPE_UINT32, PRINT_FMT_DEC, nullptr, 0},   {"", PTYPE_UINT64, PRINT_FMT_DEC, nullptr, 0},
	{"", PTYPE_RELTIME, PRINT_FMT_DEC, nullptr, 0},
};

// A schema of one row. The arguments built below leave evt_type at 0, so what parse_sockopt writes
// is described by this row's single parameter.
ppm_event_desc g_val_row[1];

constexpr user_addr_t OPTVAL = 0x20000;

class SocketSockopt : public SocketFixture {
protected:
	// Filled with 0xCC so that, on first use, a byte counted in the length but never written shows
	// up as cc instead of a plausible zero.
	std::vector<u8> record = std::vector<u8>(4096, 0xCC);

	void SetUp() override
	{
		SocketFixture::SetUp();
		memset(g_val_row, 0, sizeof g_val_row);
		strscpy(g_val_row[0].name, "sockopt", PPM_MAX_NAME_LEN);
		g_val_row[0].nparams = 1;
		strscpy(g_val_row[0].params[0].name, "val", PPM_MAX_NAME_LEN);
		// A dynamic parameter is written as a selector byte and a value. The selector is an index
		// into kSockoptDyn, so ninfo must stay equal to its number of entries.
		g_val_row[0].params[0].type = PTYPE_DYN;
		g_val_row[0].params[0].info = kSockoptDyn;
		g_val_row[0].params[0].ninfo = 5;
		g_ppm_event_schema = g_val_row;
	}

	void TearDown() override
	{
		g_ppm_event_schema = g_event_info;
		SocketFixture::TearDown();
	}

	// Lays out a record of one 16-bit length followed by `room` bytes for selector and value. The
	// room must stay within 4094, since record holds 4096 bytes.
	filler_args args_with_room(u32 room)
	{
		filler_args a{};
		a.nargs = 1;
		a.buffer = record.data();
		a.buffer_size = 2 + room;
		a.arg_data_offset = 2;
		a.arg_data_size = room;
		return a;
	}

	// The parameter as the record holds it: selector byte, then the value.
	std::string written(const filler_args &a)
	{
		u16 len;
		memcpy(&len, a.buffer, sizeof len);
		return hex(a.buffer + 2, len);
	}

	// A null value stands for unreadable memory: the call then gets an address that no test here
	// maps, and size is not used.
	std::string val(int level, int optname, const void *value, u32 size, u32 optlen)
	{
		if (value)
			map(OPTVAL, value, size);
		filler_args a = args_with_room(1000);
		// EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
		EXPECT_EQ(parse_sockopt(&a, level, optname, value ? OPTVAL : 0x7fff0000, optlen), PPM_OK);
		EXPECT_EQ(a.curarg, 1u);
		return written(a);
	}
};

TEST_F(SocketSockopt, EveryOptionNumberHasItsClass)
{
	// Numbers in neither set and not named in the loop, such as 13 or 17, are expected to be
	// unknown, which means raw bytes.
	const std::set<int> u32_opts = {1,  2,  3,  5,  6,  7,  8,  9,  10, 11, 12, 14, 15, 16, 18, 19, 22, 23, 24, 25,
					27, 30, 31, 32, 33, 34, 36, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49};
	const std::set<int> reltime_opts = {20, 21, 66, 67};
	const u8 value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	// Runs past both ends of the classified numbers, 1 to 67, to cover negative and too large ones
	// as well.
	for (int optname = -3; optname <= 80; ++optname) {
		SCOPED_TRACE(optname);
		u8 selector = PPM_SOCKOPT_IDX_UNKNOWN;
		if (optname == 4)
			selector = PPM_SOCKOPT_IDX_ERRNO;
		else if (optname == 57)
			selector = PPM_SOCKOPT_IDX_UINT64;
		else if (u32_opts.count(optname))
			selector = PPM_SOCKOPT_IDX_UINT32;
		else if (reltime_opts.count(optname))
			selector = PPM_SOCKOPT_IDX_TIMEVAL;
		std::string v = val(1, optname, value, sizeof value, 16);
		// The first two hex digits are the selector; ValueOfEachClass checks the values.
		EXPECT_EQ(v.substr(0, 2), hex(&selector, 1));
		// Any other level is bytes, whatever the number.
		EXPECT_EQ(val(6, optname, value, sizeof value, 16), "00 " + hex(value, 16));
	}
}

TEST_F(SocketSockopt, ValueOfEachClass)
{
	struct timeval64 {
		s64 sec;
		s64 usec;
	};
	const s32 err = 111;
	const u32 rcvbuf = 212992;
	const u64 cookie = 0x1122334455667788ULL;
	// 2 s and 500000 us give 2 * 1000000000 + 500000 * 1000 = 2500000000 ns.
	const timeval64 timeout = {2, 500000};
	const s32 linger[2] = {1, 30};
	// Negating this in 32 bits would overflow; the expected +2147483648 needs the value widened to
	// 64 bits first.
	const s32 min_err = INT32_MIN;
	// size is how many bytes get mapped, optlen the length passed to parse_sockopt: with 8 mapped
	// and an optlen of 4, raw bytes stop after 4.
	struct {
		const char *name;
		int level;
		int optname;
		const void *value;
		u32 size;
		u32 optlen;
		std::string expected;
	} cases[] = {
		{"SO_ERROR is minus the error", 1, 4, &err, 4, 4, "01 " + le(static_cast<u64>(-111), 8)},
		{"SO_ERROR of INT_MIN", 1, 4, &min_err, 4, 4, "01 " + le(0x80000000ULL, 8)},
		{"SO_RCVBUF", 1, 8, &rcvbuf, 4, 4, "02 " + le(rcvbuf, 4)},
		{"SO_COOKIE", 1, 57, &cookie, 8, 8, "03 " + le(cookie, 8)},
		{"SO_RCVTIMEO in nanoseconds", 1, 20, &timeout, 16, 16, "04 " + le(2500000000ULL, 8)},
		{"SO_SNDTIMEO, new numbering", 1, 67, &timeout, 16, 16, "04 " + le(2500000000ULL, 8)},
		{"SO_LINGER as raw bytes", 1, 13, linger, 8, 8, "00 " + hex(linger, 8)},
		{"bytes: only optlen of them", 1, 17, linger, 8, 4, "00 " + hex(linger, 4)},
		{"TCP level, option 1: raw bytes", 6, 1, &rcvbuf, 4, 4, "00 " + le(rcvbuf, 4)},
		{"a zero optlen is an empty buffer", 1, 13, linger, 8, 0, "00"},
		// Unreadable values: 0 in the class's type, or an empty buffer.
		{"unreadable SO_ERROR", 1, 4, nullptr, 0, 4, "01 " + le(0, 8)},
		{"unreadable 32-bit option", 1, 7, nullptr, 0, 4, "02 " + le(0, 4)},
		{"unreadable cookie", 1, 57, nullptr, 0, 8, "03 " + le(0, 8)},
		{"unreadable timeout", 1, 21, nullptr, 0, 16, "04 " + le(0, 8)},
		{"unreadable bytes", 6, 1, nullptr, 0, 4, "00"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(val(c.level, c.optname, c.value, c.size, c.optlen), c.expected);
	}
}

TEST_F(SocketSockopt, HalfReadableValueCountsAsUnreadable)
{
	// A timeout whose second half lies on an unmapped page: the whole value is
	// 0, not seconds alone.
	const s64 sec = 7;
	// 8 bytes before the end of the page, so sec is readable and the 8 bytes after it are not.
	const user_addr_t at = OPTVAL + PAGE_SIZE - 8;
	map(at, &sec, sizeof sec);
	filler_args a = args_with_room(100);
	ASSERT_EQ(parse_sockopt(&a, 1, 20, at, 16), PPM_OK);
	EXPECT_EQ(written(a), "04 " + le(0, 8));
}

TEST_F(SocketSockopt, SerializerFailureIsReturned)
{
	const u64 cookie = 1;
	map(OPTVAL, &cookie, sizeof cookie);
	// Room for the selector but not for an 8-byte value.
	filler_args a = args_with_room(5);
	// The selector and a 64-bit value need 1 + 8 = 9 bytes, and only 5 are there.
	EXPECT_EQ(parse_sockopt(&a, 1, 57, OPTVAL, 8), PPM_ERR_NO_ROOM);
	// With no room at all, even the selector byte does not fit.
	filler_args full = args_with_room(0);
	EXPECT_EQ(parse_sockopt(&full, 1, 4, OPTVAL, 4), PPM_ERR_NO_ROOM);
}

}  // namespace
