// Free space, record room and publication of records in a ring.
#include <gtest/gtest.h>

#include <vector>

#include "driver/src/main/ppm_ringbuffer.h"

namespace {

constexpr u32 R = 16384;

TEST(RingFreeSpace, OneByteAlwaysStaysFree)
{
	struct {
		u32 head, tail, free;
	} cases[] = {
		{0, 0, R - 1},         // fresh ring
		{R - 1, 0, 0},         // full
		{100, 100, R - 1},     // drained
		{10, 20, 9},           // head behind tail: may never reach it
		{20, 10, R - 1 - 10},
		{0, 1, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ring_free_space(c.head, c.tail, R), c.free) << c.head << "/" << c.tail;
}

TEST(RingRecordRoom, NeverPastTheSlack)
{
	EXPECT_EQ(ring_record_room(R - 1, 0, R), R - 1);
	// Near the end the slack bounds the room: R + 8191 - head.
	EXPECT_EQ(ring_record_room(R - 1, R - 10, R), 10u + 8191u);
	EXPECT_EQ(ring_record_room(5, R - 10, R), 5u);
}

struct ring_fixture {
	ppm_ring_status status{};
	std::vector<u8> data = std::vector<u8>(R + RING_SLACK_BYTES, 0);
};

TEST(RingPublish, RecordPastTheEndIsCopiedToTheStart)
{
	ring_fixture r;
	const u32 head = R - 10, len = 30;
	for (u32 i = 0; i < len; ++i)
		r.data[head + i] = static_cast<u8>(i + 1);
	EXPECT_EQ(ring_publish(&r.status, r.data.data(), R, head, len), 20u);
	EXPECT_EQ(r.status.head, 20u);
	for (u32 i = 0; i < 20; ++i)
		EXPECT_EQ(r.data[i], static_cast<u8>(11 + i));
	EXPECT_EQ(r.data[20], 0);
}

TEST(RingPublish, RecordEndingExactlyAtTheEndWrapsHeadToZero)
{
	ring_fixture r;
	r.data[R] = 0xAB;  // stale slack byte must not be copied
	EXPECT_EQ(ring_publish(&r.status, r.data.data(), R, R - 30, 30), 0u);
	EXPECT_EQ(r.data[0], 0);
	EXPECT_EQ(ring_publish(&r.status, r.data.data(), R, 0, 40), 40u);
	EXPECT_EQ(r.status.head, 40u);
}

}  // namespace
