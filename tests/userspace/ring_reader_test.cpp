/*
 * Exercises RingReader against a ring held in ordinary vectors, mostly in both the plain and the
 * double-mapped layout. TestRing plays the writer: it copies a record in at head, publishes it
 * with ring_publish and refreshes the mirrored copy the reader may be given. The tests then step a
 * reader with next() and advance(), and check that tail moves only on commit(). Malformed bytes
 * are put in with place() and a hand-set head, because write() would move head by itself; skip()
 * is what gets the reader going again after them.
 */
#include "userspace/ring_reader.h"

#include <cstring>
#include <ostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/userspace/reader_test_support.h"

namespace dravik {
namespace {

using test::RecordBuilder;
using test::ints_record;
using test::le;

// A ring as the writer and the consumer see it: the writer's buffer with its
// slack, and the consumer's double mapping kept as a mirrored copy.
struct TestRing {
	// The ring starts zeroed with head and tail at 0. The mirror has no slack: it is two copies of
	// the ring end to end, so a record that wraps is still contiguous in it.
	TestRing(u32 ring_bytes, RingLayout layout)
		: r(ring_bytes), layout(layout), kernel(r + RING_SLACK_BYTES), mirror(2 * r)
	{
	}

	// Writes one record the way the recording path does; false when full.
	bool write(const std::vector<u8> &rec)
	{
		const u32 head = status.head;
		if (rec.size() > ring_free_space(head, status.tail, r))
			return false;
		// The copy is made in one piece and may run past r into the slack, so a record must not be
		// larger than the slack. With r 4096 and head 4086, a 29-byte record leaves 19 bytes in
		// the slack. ring_publish has to bring those to offset 0, because sync() then overwrites
		// the slack.
		std::memcpy(kernel.data() + head, rec.data(), rec.size());
		ring_publish(&status, kernel.data(), r, head, static_cast<u32>(rec.size()));
		sync();
		return true;
	}

	// Puts bytes at a ring offset, wrapping, without touching head.
	void place(u32 off, const std::vector<u8> &b)
	{
		// Each byte is wrapped separately, so nothing lands in the slack. The caller sets
		// status.head afterwards to make the bytes visible to a reader.
		for (size_t i = 0; i < b.size(); i++)
			kernel[(off + i) % r] = b[i];
		sync();
	}

	void sync()
	{
		// The slack is the writer's scratch; a plain-layout reader must never
		// depend on it, so make any such read visible.
		std::memset(kernel.data() + r, 0xee, RING_SLACK_BYTES);
		std::memcpy(mirror.data(), kernel.data(), r);
		std::memcpy(mirror.data() + r, kernel.data(), r);
	}

	// The vectors are never resized, so this pointer stays valid for the life of the ring.
	const u8 *data() const { return layout == RingLayout::double_mapped ? mirror.data() : kernel.data(); }
	// The reader works on this ring's status and buffer, so the ring must outlive it.
	RingReader reader() { return RingReader(&status, data(), r, layout, test::test_table()); }

	// Declared before kernel and mirror, which are sized from it: members are initialised in
	// declaration order.
	u32 r;
	RingLayout layout;
	ppm_ring_status status{};
	std::vector<u8> kernel;
	std::vector<u8> mirror;
};

// Copies the bytes, since std::span has no operator== for the comparisons.
std::vector<u8> as_vec(std::span<const u8> s) { return {s.begin(), s.end()}; }

class RingReaderTest : public ::testing::TestWithParam<RingLayout> {};

INSTANTIATE_TEST_SUITE_P(Layouts, RingReaderTest,
			 ::testing::Values(RingLayout::double_mapped, RingLayout::plain),
			 [](const auto &info) {
				 return info.param == RingLayout::plain ? "plain" : "double_mapped";
			 });

TEST_P(RingReaderTest, EmptyRingYieldsNothingAndCommitKeepsTail)
{
	TestRing ring(4096, GetParam());
	// Equal offsets mean empty. A value other than 0 would expose a commit that reset tail instead
	// of keeping it.
	ring.status.head = ring.status.tail = 100;
	RingReader rd = ring.reader();
	const ReadResult res = rd.next();
	EXPECT_EQ(res.status, ReadStatus::empty);
	EXPECT_FALSE(res);
	rd.advance();
	rd.commit();
	EXPECT_EQ(ring.status.tail, 100u);
}

TEST_P(RingReaderTest, ReadsRecordsInOrderAndTouchesOnlyTail)
{
	TestRing ring(4096, GetParam());
	std::vector<std::vector<u8>> written;
	for (s64 tid = 1; tid <= 3; tid++) {
		written.push_back(ints_record(tid));
		ASSERT_TRUE(ring.write(written.back()));
	}
	written.push_back(RecordBuilder(test::EV_EMPTY_E).build());  // header alone
	ASSERT_TRUE(ring.write(written.back()));

	// Snapshots of the status and both buffers, compared at the end to prove that reading wrote to
	// none of them apart from tail.
	ppm_ring_status before = ring.status;
	const std::vector<u8> kernel_before = ring.kernel, mirror_before = ring.mirror;

	RingReader rd = ring.reader();
	u32 expect_off = 0;
	for (const auto &w : written) {
		ReadResult res = rd.next();
		ASSERT_TRUE(res) << res.error;
		EXPECT_EQ(res.offset, expect_off);
		EXPECT_EQ(as_vec(res.bytes), w);
		EXPECT_EQ(as_vec(rd.next().bytes), w) << "next() without advance() repeats";
		rd.advance();
		expect_off += static_cast<u32>(w.size());
	}
	EXPECT_EQ(rd.next().status, ReadStatus::empty);
	EXPECT_EQ(ring.status.tail, 0u) << "nothing published before commit()";
	rd.commit();

	// Tail is the one field allowed to differ, so it is set to its expected value before the whole
	// struct is compared.
	before.tail = ring.status.head;
	EXPECT_EQ(std::memcmp(&before, &ring.status, sizeof before), 0);
	EXPECT_EQ(ring.kernel, kernel_before);
	EXPECT_EQ(ring.mirror, mirror_before);
}

// A 30-byte record written at R - 10 wraps 20 bytes to the start; one that
// ends exactly at R wraps nothing and leaves head at 0.
TEST_P(RingReaderTest, WrappedRecordReadsWhole)
{
	const std::vector<u8> rec30 = RecordBuilder(test::EV_STRS_X, {test::cstr("ab"), {}, {}, {}, {}}).build();
	ASSERT_EQ(rec30.size(), 39u);
	const std::vector<u8> rec = RecordBuilder(test::EV_DYN_E, {{1}}).build();
	ASSERT_EQ(rec.size(), 29u);
	// With a gap of 10, the 29-byte record wraps 19 bytes and head becomes 19. With a gap of 29 it
	// ends exactly at the ring's end and head becomes 0. The 39-byte record then follows from
	// there.
	for (u32 start_gap : {10u, 29u}) {
		SCOPED_TRACE(start_gap);
		TestRing ring(4096, GetParam());
		ring.status.head = ring.status.tail = ring.r - start_gap;
		ASSERT_TRUE(ring.write(rec));
		EXPECT_EQ(ring.status.head, (rec.size() - start_gap) % ring.r);
		ASSERT_TRUE(ring.write(rec30));

		RingReader rd = ring.reader();
		ReadResult res = rd.next();
		ASSERT_TRUE(res) << res.error;
		EXPECT_EQ(res.offset, ring.r - start_gap);
		EXPECT_EQ(as_vec(res.bytes), rec);
		rd.advance();
		res = rd.next();
		ASSERT_TRUE(res) << res.error;
		EXPECT_EQ(as_vec(res.bytes), rec30);
		rd.advance();
		EXPECT_EQ(rd.next().status, ReadStatus::empty);
		rd.commit();
		EXPECT_EQ(ring.status.tail, ring.status.head);
	}
}

// Many laps through a small ring with the writer filling whatever room the
// reader's commits leave: every record written is read back once, in order.
TEST_P(RingReaderTest, ManyLapsConserveRecords)
{
	// Records here take 36 to 96 bytes (26 of header, five 2-byte lengths, up to 60 of data), so a
	// 256-byte ring fills within a few writes and wraps constantly.
	TestRing ring(256, GetParam());
	std::mt19937 rng(12345);
	u64 written = 0, read = 0;
	std::vector<std::vector<u8>> pending;
	size_t next_pending = 0;
	for (int round = 0; round < 2000; round++) {
		const auto len = std::uniform_int_distribution<size_t>(0, 60)(rng);
		std::vector<u8> data(len);
		for (auto &b : data)
			b = static_cast<u8>(rng());
		// The running count goes in as the tid, so records differ even when their random data is
		// empty.
		auto rec = RecordBuilder(test::EV_STRS_X, {{}, {}, {}, data, {}},
					 static_cast<s64>(written)).build();
		// A full ring refuses the record. It is dropped and not counted, and only accepted records
		// join the list of expected ones.
		if (ring.write(rec)) {
			pending.push_back(std::move(rec));
			written++;
		}
		if (round % 3 == 0) {
			// A new reader each time has to pick up at the tail the previous one committed.
			RingReader rd = ring.reader();
			// The loop ends on a malformed record as well as on an empty ring, so the status is
			// checked after it.
			while (ReadResult res = rd.next()) {
				ASSERT_LT(next_pending, pending.size());
				ASSERT_EQ(as_vec(res.bytes), pending[next_pending++]);
				rd.advance();
				read++;
			}
			ASSERT_EQ(rd.next().status, ReadStatus::empty) << rd.next().error;
			rd.commit();
		}
	}
	// The last drain in the loop is in round 1998, so a record from round 1999 may still be
	// waiting.
	RingReader rd = ring.reader();
	while (rd.next()) {
		rd.advance();
		read++;
	}
	EXPECT_EQ(read, written);
	// Guards against a pass in which hardly anything was written.
	EXPECT_GT(written, 100u);
}

struct FramingCase {
	const char *name;
	std::vector<u8> bad;     // placed after one good record
	u32 head_extra;          // bytes of the bad record counted as published (0: all)
	std::string error;       // after "record at offset N: "
	bool skip_lands_on_next; // skip() by len reaches the following good record

	// Makes gtest print the case name instead of the raw bytes of the struct.
	friend void PrintTo(const FramingCase &c, std::ostream *os) { *os << c.name; }
};

// Each case breaks one rule of the framing. The good record is 72 bytes: 26 of header, eight
// 2-byte lengths and 30 of values. In the first three cases no usable length exists, so skip() can
// only resume at head; in the others len is sound and skip() steps over just the bad record.
std::vector<FramingCase> framing_cases()
{
	using test::EV_INTS_X;
	auto good = ints_record();
	auto wrong_nparams = good;
	std::memcpy(wrong_nparams.data() + offsetof(ppm_event_header, nparams), "\x02\0\0\0", 4);
	auto wrong_type = good;
	std::memcpy(wrong_type.data() + offsetof(ppm_event_header, type), "\x63\0", 2);

	// The third value has 2 bytes instead of 4. Lengths and len still agree, so only the check
	// against the parameter's type can catch it.
	RecordBuilder bad_size(EV_INTS_X, {le(1, 1), le(2, 2), le(3, 2), le(4, 8), le(5, 1), le(6, 2), le(7, 4), le(8, 8)});
	RecordBuilder padded(EV_INTS_X, {le(1, 1), le(2, 2), le(3, 4), le(4, 8), le(5, 1), le(6, 2), le(7, 4), le(8, 8)});
	padded.padding = 3;
	RecordBuilder short_len(EV_INTS_X);
	short_len.len_override = 20;
	RecordBuilder past_head(EV_INTS_X);
	past_head.len_override = 500;
	RecordBuilder no_room_for_lengths(EV_INTS_X);
	// Eight parameters need 16 bytes of lengths after the header, 42 in total, but the record has
	// only 26.
	no_room_for_lengths.nparams_override = 8;
	RecordBuilder empty_with_values(test::EV_EMPTY_E);
	empty_with_values.padding = 4;

	return {
		{"short_len", short_len.build(), 0, "len 20 shorter than the 26-byte header", false},
		{"len_past_head", past_head.build(), 0, "len 500 runs past the 26 bytes available", false},
		{"fewer_bytes_than_a_header", good, 10, "only 10 bytes before head, fewer than the 26-byte header", false},
		{"type_out_of_range", wrong_type, 0, "type 99 out of range (the event table has 6 rows)", true},
		{"nparams_mismatch", wrong_nparams, 0, "nparams 2 but event type 1 (ints_x) has 8", true},
		{"len_too_short_for_lengths", no_room_for_lengths.build(), 0, "len 26 too short for the lengths of 8 parameters", true},
		{"len_mismatch", padded.build(), 0, "len 75 but header, lengths and values make 72", true},
		{"len_mismatch_no_params", empty_with_values.build(), 0, "len 30 but header, lengths and values make 26", true},
		{"wrong_fixed_size", bad_size.build(), 0, "parameter 2 (i32) has 2 bytes, its type PTYPE_INT32 takes 4", true},
	};
}

class RingFramingTest : public ::testing::TestWithParam<std::tuple<RingLayout, FramingCase>> {};

TEST_P(RingFramingTest, MalformedRecordStopsReaderUntilSkipped)
{
	const auto &[layout, c] = GetParam();
	// Start near the end so that the bad record wraps in the plain layout.
	TestRing ring(4096, layout);
	// The good record takes 72 of the 90 bytes, so the bad one starts 18 bytes before the end and
	// even its 26-byte header is split.
	const u32 start = ring.r - 90;
	ring.status.head = ring.status.tail = start;
	const auto good = ints_record(1);
	ASSERT_TRUE(ring.write(good));
	const u32 bad_off = ring.status.head;
	ring.place(bad_off, c.bad);
	// For the case with head_extra 10, head stops inside the record, as if only its first 10 bytes
	// had been published.
	u32 head = (bad_off + (c.head_extra ? c.head_extra : c.bad.size())) % ring.r;
	const auto after = ints_record(2);
	if (c.skip_lands_on_next) {
		ring.place(head, after);
		head = (head + after.size()) % ring.r;
	}
	ring.status.head = head;

	RingReader rd = ring.reader();
	ASSERT_TRUE(rd.next());
	rd.advance();
	ReadResult res = rd.next();
	ASSERT_EQ(res.status, ReadStatus::malformed);
	EXPECT_EQ(res.offset, bad_off);
	EXPECT_EQ(res.error, "record at offset " + std::to_string(bad_off) + ": " + c.error);
	EXPECT_TRUE(rd.stopped());

	// Stopped: no progress, the same error, nothing committed beyond it.
	rd.advance();
	EXPECT_EQ(rd.next().error, res.error);
	// The commit releases the good record already consumed, but tail stops at the start of the bad
	// one.
	rd.commit();
	EXPECT_EQ(ring.status.tail, bad_off);

	ASSERT_TRUE(rd.skip());
	EXPECT_FALSE(rd.stopped());
	if (c.skip_lands_on_next) {
		res = rd.next();
		ASSERT_TRUE(res) << res.error;
		EXPECT_EQ(as_vec(res.bytes), after);
		rd.advance();
	}
	EXPECT_EQ(rd.next().status, ReadStatus::empty);
	EXPECT_EQ(rd.position(), head);
}

INSTANTIATE_TEST_SUITE_P(Cases, RingFramingTest,
			 ::testing::Combine(::testing::Values(RingLayout::double_mapped, RingLayout::plain),
					    ::testing::ValuesIn(framing_cases())),
			 [](const auto &info) {
				 // The layout prefix keeps the names unique, as gtest requires, since each case
				 // runs once per layout.
				 return std::string(std::get<0>(info.param) == RingLayout::plain ? "plain_"
												  : "double_") +
					std::get<1>(info.param).name;
			 });

TEST(RingReaderOffsets, HeadOrTailOutsideTheRingIsAnError)
{
	TestRing ring(4096, RingLayout::plain);
	// Offsets run from 0 to r - 1. skip() needs a valid head to resume at, so it fails until head
	// is put back in range.
	ring.status.head = 5000;
	RingReader rd = ring.reader();
	EXPECT_EQ(rd.next().error, "head 5000 beyond the ring of 4096 bytes");
	EXPECT_FALSE(rd.skip()) << "no usable head to resume at";
	ring.status.head = 0;
	EXPECT_TRUE(rd.skip());
	EXPECT_EQ(rd.next().status, ReadStatus::empty);

	// Equal to the ring size is already out of range. Here head is valid, so skip() can recover by
	// moving to it.
	ring.status.tail = 4096;
	RingReader rd2 = ring.reader();
	EXPECT_EQ(rd2.next().error, "tail 4096 beyond the ring of 4096 bytes");
	EXPECT_TRUE(rd2.skip());
	EXPECT_EQ(rd2.position(), 0u);
}

TEST(RingReaderOffsets, RejectsUnusableConstruction)
{
	ppm_ring_status st{};
	u8 buf[64] = {};
	EXPECT_THROW(RingReader(nullptr, buf, 64, RingLayout::plain), std::invalid_argument);
	EXPECT_THROW(RingReader(&st, nullptr, 64, RingLayout::plain), std::invalid_argument);
	EXPECT_THROW(RingReader(&st, buf, 0, RingLayout::plain), std::invalid_argument);
	// The size must be refused from the arguments alone, as buf holds only 64 bytes.
	EXPECT_THROW(RingReader(&st, buf, (1u << 30) + 1, RingLayout::plain), std::invalid_argument);
}

// Arbitrary bytes between tail and head: the reader must neither crash nor
// spin; each step either consumes bytes or resumes past them.
TEST_P(RingReaderTest, GarbageNeverHangsOrOverruns)
{
	// The fixed seed makes a failing trial repeatable.
	std::mt19937 rng(777);
	for (int trial = 0; trial < 300; trial++) {
		TestRing ring(512, GetParam());
		std::vector<u8> junk(ring.r);
		for (auto &b : junk)
			b = static_cast<u8>(rng() % 4 == 0 ? rng() : rng() % 40);  // small lens are likelier
		ring.place(0, junk);
		ring.status.tail = static_cast<u32>(rng() % ring.r);
		ring.status.head = static_cast<u32>(rng() % ring.r);
		RingReader rd = ring.reader();
		int steps = 0;
		for (;; steps++) {
			// At most 511 bytes lie between tail and head, and a record or a skip by len takes at
			// least 26, so about 20 steps suffice. Reaching 1000 means the reader is stuck.
			ASSERT_LT(steps, 1000);
			ReadResult res = rd.next();
			if (res.status == ReadStatus::empty)
				break;
			if (res.status == ReadStatus::malformed) {
				// Head is always in range here, so skip() has a place to resume and must succeed.
				ASSERT_TRUE(rd.skip());
			} else {
				ASSERT_GE(res.bytes.size(), PPM_HEADER_LEN);
				rd.advance();
			}
			ASSERT_LT(rd.position(), ring.r);
		}
		EXPECT_EQ(rd.position(), ring.status.head);
	}
}

}  // namespace
}  // namespace dravik
