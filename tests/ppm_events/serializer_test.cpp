// The serializer against rows of the test's own: encodings, limits,
// truncation, empty parameters and the log lines of schema faults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/kernel/sim/sim.h"
#include "driver/schema/ppm_schema_tables.h"
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/main/ppm_ringbuffer.h"
#include "driver/src/ppm_events/ppm_events.h"

namespace {

// The selector passed as the last argument of val_to_ring indexes this table: 0 picks a signed
// 64-bit value, 1 a string.
constexpr ppm_param_info kDynTable[2] = {
	{"", PTYPE_INT64, PRINT_FMT_DEC, nullptr, 0},
	{"", PTYPE_CHARBUF, PRINT_FMT_NONE, nullptr, 0},
};
// Its single entry is again PTYPE_DYN, so resolving selector 0 leads to another dynamic type and
// not to one with an encoding of its own.
constexpr ppm_param_info kDynNested[1] = {{"", PTYPE_DYN, PRINT_FMT_NONE, kDynTable, 2}};

// Row 0: one parameter whose type the test chooses (rewritten per case).
// Row 1: eleven parameters. Row 2: a DYN parameter. Row 3: a DYN without table.
// Row 4: a DYN whose entry is itself DYN. Row 5: autofill ret + string arg.
ppm_event_desc g_rows[6];
// Runs parallel to g_rows: the event type indexes both, so a row and its filler entry must keep
// the same position.
ppm_filler_entry g_fillers[6];

// Leaving out info and ninfo resets them to null and 0, so a parameter that is rewritten keeps no
// table from an earlier call. The caller must keep i within the row's params array.
void set_param(ppm_event_desc &row, u32 i, const char *name, u32 type, const void *info = nullptr, u8 ninfo = 0)
{
	strscpy(row.params[i].name, name, PPM_MAX_NAME_LEN);
	row.params[i].type = type;
	row.params[i].info = info;
	row.params[i].ninfo = ninfo;
}

class Serializer : public ::testing::Test {
protected:
	static constexpr u32 R = 1 << 20;
	// The slack lies behind the R bytes of the ring proper. Filling with 0xCC and not with zero
	// makes a length or value that was never written stand out: an unwritten length would read as
	// 0xCCCC, not as 0.
	std::vector<u8> data = std::vector<u8>(R + RING_SLACK_BYTES, 0xCC);
	ppm_consumer_state consumer{};
	task_struct *task = nullptr;

	void SetUp() override
	{
		// The reset comes before get_current(), so the task kept for mapping user memory belongs
		// to the fresh simulation state.
		sim::reset();
		task = get_current();
		// The rows are globals that outlive a test, and several tests rewrite row 0, so each test
		// starts from zeroed tables.
		memset(g_rows, 0, sizeof g_rows);
		memset(g_fillers, 0, sizeof g_fillers);
		strscpy(g_rows[0].name, "one", PPM_MAX_NAME_LEN);
		g_rows[0].nparams = 1;
		strscpy(g_rows[1].name, "eleven", PPM_MAX_NAME_LEN);
		g_rows[1].nparams = 11;
		for (u32 i = 0; i < 11; ++i)
			set_param(g_rows[1], i, "p", PTYPE_UINT8);
		strscpy(g_rows[2].name, "dyn", PPM_MAX_NAME_LEN);
		g_rows[2].nparams = 1;
		set_param(g_rows[2], 0, "val", PTYPE_DYN, kDynTable, 2);
		strscpy(g_rows[3].name, "dyn_null", PPM_MAX_NAME_LEN);
		g_rows[3].nparams = 1;
		set_param(g_rows[3], 0, "val", PTYPE_DYN, nullptr, 2);
		strscpy(g_rows[4].name, "dyn_nested", PPM_MAX_NAME_LEN);
		g_rows[4].nparams = 1;
		set_param(g_rows[4], 0, "val", PTYPE_DYN, kDynNested, 1);
		strscpy(g_rows[5].name, "auto", PPM_MAX_NAME_LEN);
		g_rows[5].nparams = 2;
		set_param(g_rows[5], 0, "res", PTYPE_ERRNO);
		set_param(g_rows[5], 1, "path", PTYPE_FSPATH);
		g_fillers[5].n_autofill = 2;
		// The first descriptor takes the return value; the second, with id 1, takes system call
		// argument 1. They line up with the "res" and "path" parameters of row 5.
		g_fillers[5].autofill[0].id = AF_RETVAL;
		g_fillers[5].autofill[1].id = 1;
		// The serializer finds its tables through these global pointers. TearDown must put the
		// real ones back, or later tests in the same process would run against these rows.
		g_ppm_event_schema = g_rows;
		g_ppm_filler_table = g_fillers;
		consumer.snaplen = SNAPLEN_DEFAULT;
	}

	void TearDown() override
	{
		g_ppm_event_schema = g_event_info;
		g_ppm_filler_table = g_ppm_events;
	}

	// Working record of event `type` with `value_room` bytes for values, as
	// the recording path sets it up at ring offset 0.
	filler_args args_for(u32 type, u32 value_room)
	{
		// Value initialisation leaves curarg at 0 and apply_snaplen off; tests that need other
		// settings change them afterwards.
		filler_args a{};
		a.consumer = &consumer;
		a.evt_type = type;
		a.nargs = g_rows[type].nparams;
		a.buffer = data.data() + PPM_HEADER_LEN;
		// A 2-byte length per parameter comes first, then the values. For row 1 with 100 bytes of
		// value room, the lengths take 22 bytes, the buffer is 122 bytes and the first value
		// starts at offset 22.
		a.buffer_size = 2 * a.nargs + value_room;
		a.arg_data_offset = 2 * a.nargs;
		a.arg_data_size = value_room;
		return a;
	}

	// Reads through memcpy because the lengths follow a header and need not be aligned for a u16.
	static u16 len_of(const filler_args &a, u32 i)
	{
		u16 l;
		memcpy(&l, a.buffer + 2 * i, 2);
		return l;
	}

	// Points at the first value. Later values have no offset of their own and are reached by
	// adding up the lengths before them.
	static const u8 *value_of(const filler_args &a) { return a.buffer + 2 * a.nargs; }

	void map(u64 addr, const std::string &bytes) { sim::map_user_bytes(task, addr, bytes.data(), bytes.size()); }
};

TEST_F(Serializer, FixedSizeTypesWriteTheirLowBytesLittleEndian)
{
	struct {
		u32 type;
		u32 size;
	} cases[] = {
		{PTYPE_INT8, 1}, {PTYPE_UINT8, 1}, {PTYPE_SIGTYPE, 1}, {PTYPE_FLAGS8, 1}, {PTYPE_ENUMFLAGS8, 1},
		{PTYPE_INT16, 2}, {PTYPE_UINT16, 2}, {PTYPE_SYSCALLID, 2}, {PTYPE_FLAGS16, 2}, {PTYPE_ENUMFLAGS16, 2},
		{PTYPE_INT32, 4}, {PTYPE_UINT32, 4}, {PTYPE_FLAGS32, 4}, {PTYPE_UID, 4}, {PTYPE_GID, 4},
		{PTYPE_SIGSET, 4}, {PTYPE_MODE, 4}, {PTYPE_ENUMFLAGS32, 4},
		{PTYPE_INT64, 8}, {PTYPE_UINT64, 8}, {PTYPE_ERRNO, 8}, {PTYPE_FD, 8}, {PTYPE_PID, 8},
		{PTYPE_RELTIME, 8}, {PTYPE_ABSTIME, 8},
	};
	// Eight different bytes show which part of the value is kept: a 2-byte type must give 11 22.
	// The memcmp against the start of value relies on a little-endian host.
	const u64 value = 0x8877665544332211ULL;
	for (const auto &c : cases) {
		set_param(g_rows[0], 0, "v", c.type);
		// Exactly enough room works; one byte less is no room.
		filler_args a = args_for(0, c.size);
		ASSERT_EQ(val_to_ring(&a, value, 0, false, 0), PPM_OK) << c.type;
		EXPECT_EQ(len_of(a, 0), c.size);
		EXPECT_EQ(memcmp(value_of(a), &value, c.size), 0);
		EXPECT_EQ(a.curarg, 1u);
		// The room was exactly the size of the type, so nothing may be left over.
		EXPECT_EQ(a.arg_data_size, 0u);
		filler_args small = args_for(0, c.size - 1);
		EXPECT_EQ(val_to_ring(&small, value, 0, false, 0), PPM_ERR_NO_ROOM)
			<< c.type;
	}
}

TEST_F(Serializer, NoRoomAtAllFailsBeforeTheTypeIsLookedAt)
{
	// PTYPE_NONE would otherwise give PPM_ERR_SCHEMA and a log line. Getting PPM_ERR_NO_ROOM and
	// an empty log shows that the room check comes first.
	set_param(g_rows[0], 0, "v", PTYPE_NONE);
	filler_args a = args_for(0, 0);
	EXPECT_EQ(val_to_ring(&a, 1, 0, false, 0), PPM_ERR_NO_ROOM);
	EXPECT_TRUE(sim::log_lines().empty());
}

TEST_F(Serializer, Strings)
{
	// Read from 0x10001, the 4-byte chunk that holds a NUL at 0x10ffd covers
	// 0x10ffd .. 0x11000 and so runs into the unmapped page.
	const std::string page_end(PAGE_SIZE - 4, 'x');
	map(0x1000, std::string("\0", 1));
	map(0x3000, "abcdefghij" + std::string("\0", 1));
	// NUL in the last 3 bytes before an unmapped page: the 4-byte chunk that
	// holds it runs into the hole, so the read fails.
	map(0x10001, page_end + std::string("\0", 1));  // NUL at 0x10ffd
	// Makes sure the page behind the string is a hole, so that the last 4-byte read faults.
	sim::unmap_user(task, 0x11000, PAGE_SIZE);
	// NUL exactly at the end of a 4-byte chunk just before the hole reads fine.
	map(0x20000, std::string(PAGE_SIZE - 1, 'y') + std::string("\0", 1));
	static const char kernel_str[] = "0123456789";

	// A null pointer gives length 0, while an empty string gives length 1, because the terminator
	// counts. A cut string still ends in NUL: "0123456789" with 5 bytes of room becomes "0123"
	// plus the NUL. An unreadable string is not an error but an empty parameter.
	struct {
		const char *what;
		u64 value;
		bool from_user;
		u32 room;
		u32 len;
		std::string bytes;
	} cases[] = {
		{"null pointer", 0, true, 100, 0, ""},
		{"empty user string", 0x1000, true, 100, 1, std::string("\0", 1)},
		{"kernel string", reinterpret_cast<u64>(kernel_str), false, 100, 11, std::string("0123456789\0", 11)},
		{"kernel string cut", reinterpret_cast<u64>(kernel_str), false, 5, 5, std::string("0123\0", 5)},
		{"user string cut at the room", 0x3000, true, 4, 4, std::string("abc\0", 4)},
		{"user string exactly fits", 0x3000, true, 11, 11, std::string("abcdefghij\0", 11)},
		{"unreadable user string", 0x9000, true, 100, 0, ""},
		{"NUL in the last 3 bytes before a hole", 0x10001, true, 8192, 0, ""},
		{"NUL at a chunk end before a hole", 0x20000, true, 8192, PAGE_SIZE, std::string(PAGE_SIZE - 1, 'y') + '\0'},
	};
	for (u32 type : {PTYPE_CHARBUF, PTYPE_FSPATH, PTYPE_FSRELPATH}) {
		set_param(g_rows[0], 0, "s", type);
		for (const auto &c : cases) {
			filler_args a = args_for(0, c.room);
			// The length argument of 12345 must have no effect, since strings are measured by
			// their NUL.
			ASSERT_EQ(val_to_ring(&a, c.value, 12345, c.from_user, 0), PPM_OK) << c.what;
			EXPECT_EQ(len_of(a, 0), c.len) << c.what;
			EXPECT_EQ(std::string(reinterpret_cast<const char *>(value_of(a)), c.len), c.bytes) << c.what;
			// The single length entry takes 2 bytes, so the next value would start at 2 plus the
			// bytes written.
			EXPECT_EQ(a.arg_data_offset, 2 + c.len);
		}
	}
}

TEST_F(Serializer, LongStringsAreCappedAt65000Bytes)
{
	set_param(g_rows[0], 0, "s", PTYPE_CHARBUF);
	std::string big(70000, 'z');
	map(0x100000, big + std::string("\0", 1));
	for (bool from_user : {false, true}) {
		// The room is far above 70000 bytes, so the cut can only come from the cap and not from
		// the buffer. The kept 65000 bytes are 64999 characters and the NUL, which still fits the
		// 16-bit length.
		filler_args a = args_for(0, 200000);
		u64 v = from_user ? 0x100000 : reinterpret_cast<u64>(big.c_str());
		ASSERT_EQ(val_to_ring(&a, v, 0, from_user, 0), PPM_OK);
		EXPECT_EQ(len_of(a, 0), 65000);
		EXPECT_EQ(value_of(a)[64998], 'z');
		EXPECT_EQ(value_of(a)[64999], '\0');
	}
}

TEST_F(Serializer, UserByteBuffersAndTheSnapLength)
{
	// The pattern changes from byte to byte, so a copy that starts at the wrong offset fails the
	// comparison.
	std::string payload(6000, '\0');
	for (size_t i = 0; i < payload.size(); ++i)
		payload[i] = static_cast<char>(i * 7);
	map(0x40000, payload);
	// Only the first 16 bytes readable.
	map(0x50000 + PAGE_SIZE - 16, payload.substr(0, 16));

	// User buffers are read in two steps, a lookahead of up to 16 bytes and then the rest. The
	// lookahead needs more room than its own size: 16 bytes into 16 is PPM_ERR_NO_ROOM, and so is
	// 10 into 10. Beyond that a long buffer is cut, as with 5000 bytes into 3000. If the second
	// step faults, the parameter ends up empty even though 16 bytes were read.
	struct {
		const char *what;
		u64 addr;
		u32 length;
		bool apply_snaplen;
		u32 snaplen;
		u32 room;
		int result;
		u32 len;
	} cases[] = {
		{"10 bytes copied whole despite a snaplen of 4", 0x40000, 10, true, 4, 1000, PPM_OK, 10},
		{"100 bytes, snaplen 80", 0x40000, 100, true, 80, 1000, PPM_OK, 80},
		{"100 bytes, snaplen 10: 16 read, 10 kept", 0x40000, 100, true, 10, 1000, PPM_OK, 10},
		{"100 bytes, snaplen not applied", 0x40000, 100, false, 10, 1000, PPM_OK, 100},
		{"5000 bytes into 3000 bytes of room", 0x40000, 5000, false, 80, 3000, PPM_OK, 3000},
		{"snaplen above the room is cut to the room", 0x40000, 5000, true, 4000, 3000, PPM_OK, 3000},
		{"first 16 bytes do not fit", 0x40000, 100, false, 80, 16, PPM_ERR_NO_ROOM, 0},
		{"short buffer does not fit", 0x40000, 10, false, 80, 10, PPM_ERR_NO_ROOM, 0},
		{"null address", 0, 10, false, 80, 1000, PPM_OK, 0},
		{"zero length", 0x40000, 0, false, 80, 1000, PPM_OK, 0},
		{"unreadable", 0x90000, 100, false, 80, 1000, PPM_OK, 0},
		{"rest unreadable after the lookahead", 0x50000 + PAGE_SIZE - 16, 100, false, 80, 1000, PPM_OK, 0},
	};
	set_param(g_rows[0], 0, "data", PTYPE_BYTEBUF);
	for (const auto &c : cases) {
		// The working record points at this consumer, so the new limit applies to the call below.
		consumer.snaplen = c.snaplen;
		filler_args a = args_for(0, c.room);
		a.apply_snaplen = c.apply_snaplen;
		ASSERT_EQ(val_to_ring(&a, c.addr, c.length, true, 0), c.result) << c.what;
		// After a failure there is no finished parameter whose length or bytes could be checked.
		if (c.result != PPM_OK)
			continue;
		EXPECT_EQ(len_of(a, 0), c.len) << c.what;
		EXPECT_EQ(memcmp(value_of(a), payload.data(), c.len), 0) << c.what;
		EXPECT_EQ(a.curarg, 1u);
	}
}

TEST_F(Serializer, KernelBuffersAddressesAndListsMustFitWhole)
{
	// Unlike a long user byte buffer, a kernel one is not shortened to the room. The room must be
	// larger than the data: 3000 bytes into 3000 fail, 2999 succeed.
	std::vector<u8> blob(5000, 0x5A);
	for (u32 type : {PTYPE_BYTEBUF, PTYPE_SOCKADDR, PTYPE_SOCKTUPLE, PTYPE_FDLIST}) {
		set_param(g_rows[0], 0, "b", type);
		filler_args a = args_for(0, 3000);
		EXPECT_EQ(val_to_ring(&a, reinterpret_cast<u64>(blob.data()), 5000, false, 0), PPM_ERR_NO_ROOM) << type;
		filler_args exact = args_for(0, 3000);
		EXPECT_EQ(val_to_ring(&exact, reinterpret_cast<u64>(blob.data()), 3000, false, 0), PPM_ERR_NO_ROOM) << type;
		filler_args ok = args_for(0, 3000);
		ASSERT_EQ(val_to_ring(&ok, reinterpret_cast<u64>(blob.data()), 2999, false, 0), PPM_OK) << type;
		EXPECT_EQ(len_of(ok, 0), 2999);
		filler_args null = args_for(0, 3000);
		ASSERT_EQ(val_to_ring(&null, 0, 10, false, 0), PPM_OK);
		EXPECT_EQ(len_of(null, 0), 0);
	}
	// From user memory an address that cannot be read is written empty.
	set_param(g_rows[0], 0, "addr", PTYPE_SOCKADDR);
	// The explicit size is needed because the bytes contain zeros, at which a plain C string would
	// end.
	map(0x60000, std::string("\x02\x7f\x00\x00\x01\x00\x50", 7));
	filler_args u = args_for(0, 100);
	ASSERT_EQ(val_to_ring(&u, 0x60000, 7, true, 0), PPM_OK);
	EXPECT_EQ(len_of(u, 0), 7);
	EXPECT_EQ(memcmp(value_of(u), "\x02\x7f\x00\x00\x01\x00\x50", 7), 0);
	filler_args bad = args_for(0, 100);
	ASSERT_EQ(val_to_ring(&bad, 0x70000, 7, true, 0), PPM_OK);
	EXPECT_EQ(len_of(bad, 0), 0);
}

TEST_F(Serializer, KernelByteBufferHonoursTheSnapLength)
{
	set_param(g_rows[0], 0, "data", PTYPE_BYTEBUF);
	std::vector<u8> blob(500, 1);
	consumer.snaplen = 80;
	filler_args a = args_for(0, 1000);
	// The snap length cuts 500 bytes to 80 only with this flag set; the other kernel buffer test
	// leaves it off.
	a.apply_snaplen = true;
	ASSERT_EQ(val_to_ring(&a, reinterpret_cast<u64>(blob.data()), 500, false, 0), PPM_OK);
	EXPECT_EQ(len_of(a, 0), 80);
}

TEST_F(Serializer, DynamicParameters)
{
	filler_args a = args_for(2, 100);
	ASSERT_EQ(val_to_ring(&a, static_cast<u64>(-5LL), 0, false, 0), PPM_OK);
	// The length covers the selector byte as well as the 8-byte value, which is why the value is
	// read from offset 1 below.
	EXPECT_EQ(len_of(a, 0), 1 + 8);
	EXPECT_EQ(value_of(a)[0], 0);
	s64 v;
	memcpy(&v, value_of(a) + 1, 8);
	EXPECT_EQ(v, -5);

	static const char s[] = "hi";
	filler_args b = args_for(2, 100);
	ASSERT_EQ(val_to_ring(&b, reinterpret_cast<u64>(s), 0, false, 1), PPM_OK);
	EXPECT_EQ(len_of(b, 0), 1 + 3);
	EXPECT_EQ(memcmp(value_of(b), "\x01hi\0", 4), 0);

	// A selector out of range fails quietly.
	filler_args c = args_for(2, 100);
	// Row 2 has two entries, so 2 is the first selector out of range.
	EXPECT_EQ(val_to_ring(&c, 1, 0, false, 2), PPM_ERR_SCHEMA);
	EXPECT_TRUE(sim::log_lines().empty());

	// Only the selector fits: the value has no room left.
	filler_args d = args_for(2, 4);
	// Of the 4 bytes the selector takes one, and the remaining 3 cannot hold an s64.
	EXPECT_EQ(val_to_ring(&d, 1, 0, false, 0), PPM_ERR_NO_ROOM);
	// A string after a selector that took the last byte is written empty.
	filler_args e = args_for(2, 1);
	ASSERT_EQ(val_to_ring(&e, reinterpret_cast<u64>(s), 0, false, 1), PPM_OK);
	// Only the selector is counted; not even a NUL follows it.
	EXPECT_EQ(len_of(e, 0), 1);
}

TEST_F(Serializer, UnwritableTypesAreSchemaFaultsWithTheirLogLine)
{
	const u32 unwritable[] = {PTYPE_NONE, PTYPE_PORT, PTYPE_L4PROTO, PTYPE_SOCKFAMILY, PTYPE_BOOL, PTYPE_IPV4ADDR,
				  PTYPE_DOUBLE, PTYPE_CHARBUFARRAY, PTYPE_CHARBUF_PAIR_ARRAY, PTYPE_IPV4NET,
				  PTYPE_IPV6ADDR, PTYPE_IPV6NET, PTYPE_IPADDR, PTYPE_IPNET, PTYPE_FD32, PTYPE_PID32};
	for (u32 type : unwritable) {
		// The log is emptied for each type because exactly one new line is expected.
		sim::clear_log();
		set_param(g_rows[0], 0, "v", type);
		filler_args a = args_for(0, 100);
		EXPECT_EQ(val_to_ring(&a, 1, 1, false, 0), PPM_ERR_SCHEMA);
		auto lines = sim::log_lines();
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_EQ(lines[0].level, LOGLEVEL_ERR);
		EXPECT_EQ(lines[0].text, "dravik: val_to_ring: invalid argument type " + std::to_string(type) +
						 ". Event 0 (one) might have less parameters than what has been declared in nparams");
	}
	// A DYN without a table, and a DYN entry that is itself DYN, report the row's type (27).
	for (u32 row : {3u, 4u}) {
		sim::clear_log();
		filler_args a = args_for(row, 100);
		// Selector 0 is within range for both rows, so the fault comes from the missing table in
		// row 3 and from the nested type in row 4.
		EXPECT_EQ(val_to_ring(&a, 1, 0, false, 0), PPM_ERR_SCHEMA);
		auto lines = sim::log_lines();
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_EQ(lines[0].text, "dravik: val_to_ring: invalid argument type 27. Event " + std::to_string(row) + " (" +
						 g_rows[row].name +
						 ") might have less parameters than what has been declared in nparams");
	}
}

TEST_F(Serializer, TooManyArgumentsLogsTheRecordStart)
{
	// The CPU number and the task id both appear in the expected message, as "(2)" and "tid:4242".
	sim::set_cpu(2);
	sim::set_current(sim::create_task(4242, 4242));
	// A header as the recording path writes it, at the start of the record.
	ppm_event_header h{0x0102030405060708ULL, 4242, 0, 1, 11};
	// args_for places the buffer PPM_HEADER_LEN bytes after the start of data, so the header has
	// to sit at offset 0 for the dump to begin with it.
	memcpy(data.data(), &h, sizeof h);
	for (bool empty : {false, true}) {
		sim::clear_log();
		filler_args a = args_for(1, 100);
		a.event_number = 77;
		// These eleven calls use up the declared parameters, so curarg equals nargs and the next
		// push, empty or not, is one too many.
		for (u32 i = 0; i < 11; ++i)
			ASSERT_EQ(val_to_ring(&a, i, 0, false, 0), PPM_OK);
		// Both ways of adding a parameter must give the same result and the same text, including
		// the name val_to_ring in the message.
		EXPECT_EQ(empty ? push_empty_param(&a) : val_to_ring(&a, 1, 0, false, 0), PPM_ERR_SCHEMA);
		auto lines = sim::log_lines();
		ASSERT_EQ(lines.size(), 5u);
		EXPECT_EQ(lines[0].level, LOGLEVEL_ERR);
		EXPECT_EQ(lines[0].text,
			  "dravik: (2)val_to_ring: too many arguments for event #77, type=1, curarg=11, nargs=11 tid:4242");
		EXPECT_EQ(lines[1].level, LOGLEVEL_INFO);
		EXPECT_EQ(lines[1].text, "dravik: 08 07 06 05 04 03 02 01");
		// The thread id 4242 is 0x1092, stored low byte first.
		EXPECT_EQ(lines[2].text, "dravik: 92 10 00 00 00 00 00 00");
		// Four bytes of record length 0, then type 1, then the low half of the parameter count 11
		// (0x0b).
		EXPECT_EQ(lines[3].text, "dravik: 00 00 00 00 01 00 0b 00");
		// Then the lengths array: eleven one-byte parameters.
		EXPECT_EQ(lines[4].text, "dravik: 00 00 01 00 01 00 01 00");
	}
}

TEST_F(Serializer, PushEmptyParamNeedsNoRoom)
{
	filler_args a = args_for(1, 0);
	for (u32 i = 0; i < 11; ++i)
		ASSERT_EQ(push_empty_param(&a), PPM_OK);
	EXPECT_EQ(a.curarg, 11u);
	// The offset stays at 2 * 11, where the values would begin, since empty parameters add only
	// lengths.
	EXPECT_EQ(a.arg_data_offset, 22u);
	for (u32 i = 0; i < 11; ++i)
		EXPECT_EQ(len_of(a, i), 0);
}

TEST_F(Serializer, AutofillWritesReturnValueAndUserArguments)
{
	map(0x7000, std::string("/etc/passwd\0", 12));
	pt_regs regs{};
	regs.regs[0] = static_cast<u64>(-2LL);
	filler_args a = args_for(5, 100);
	a.regs = &regs;
	// Index 1 matches the id of the second descriptor of row 5.
	a.syscall_args[1] = 0x7000;
	ASSERT_EQ(f_sys_autofill(&a), PPM_OK);
	EXPECT_EQ(a.curarg, 2u);
	EXPECT_EQ(len_of(a, 0), 8);
	// The 11 characters of the path and its NUL.
	EXPECT_EQ(len_of(a, 1), 12);
	s64 res;
	memcpy(&res, value_of(a), 8);
	EXPECT_EQ(res, -2);
	// The path follows the 8 bytes of the return value directly, without padding.
	EXPECT_STREQ(reinterpret_cast<const char *>(value_of(a) + 8), "/etc/passwd");

	// The first failure stops the filler.
	filler_args full = args_for(5, 4);
	full.regs = &regs;
	EXPECT_EQ(f_sys_autofill(&full), PPM_ERR_NO_ROOM);
	EXPECT_EQ(full.curarg, 0u);

	// A row without descriptors writes nothing.
	filler_args none = args_for(0, 100);
	// Row 0 declares one parameter, yet the filler still returns PPM_OK: it goes by n_autofill,
	// which is 0 here, and not by nparams.
	EXPECT_EQ(f_sys_autofill(&none), PPM_OK);
	EXPECT_EQ(none.curarg, 0u);
}

TEST_F(Serializer, UserReadersRunWithPageFaultsDisabledAndReportFaults)
{
	map(0x8000, "abcd");
	char buf[16] = {};
	// The result is the number of bytes not copied, so 0 means success and the 4 below means that
	// nothing was copied.
	EXPECT_EQ(ppm_copy_from_user(buf, 0x8000, 4), 0u);
	EXPECT_EQ(ppm_copy_from_user(buf, TASK_SIZE - 2, 4), 4u);  // outside user space
	// The string reader returns the bytes taken including the NUL, the full limit when no NUL was
	// found, and -1 on a fault. A limit of 0 gives 0.
	EXPECT_EQ(ppm_strncpy_from_user(buf, 0x8000, 0), 0);
	EXPECT_EQ(ppm_strncpy_from_user(buf, 0x8000, 3), 3);  // no NUL in 3 bytes
	EXPECT_EQ(ppm_strncpy_from_user(buf, 0x8000, 16), 5);  // "abcd" and a zero byte of the page
	EXPECT_EQ(ppm_strncpy_from_user(buf, 0xA0000, 16), -1);
	// Checked after failed reads as well as successful ones: a reader that left page faults
	// disabled on its error path would show up here.
	EXPECT_FALSE(sim::pagefaults_disabled());
}

}  // namespace
