// The sim backend's user memory, log formatting and string helpers, as the
// driver relies on them.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "driver/kernel/kernel.h"
#include "driver/kernel/sim/sim.h"

namespace {

// The sim's state is global, so every test starts from a reset; the log test, for one, expects
// exactly its own four lines.
class SimKernel : public ::testing::Test {
protected:
	void SetUp() override { sim::reset(); }
};

TEST_F(SimKernel, CopyStopsAtFirstUnmappedPageAndReportsTheRest)
{
	task_struct *t = get_current();
	const u64 base = 0x10000;
	sim::map_user(t, base, PAGE_SIZE);  // the next page stays unmapped
	std::vector<u8> pattern(PAGE_SIZE);
	// Each byte is its offset modulo 256, so a copy that starts at the wrong place shows up in the
	// values.
	for (size_t i = 0; i < pattern.size(); ++i)
		pattern[i] = static_cast<u8>(i);
	ASSERT_TRUE(sim::poke_user(t, base, pattern.data(), pattern.size()));

	struct {
		u64 from, n, left;
	} cases[] = {
		{base, 16, 0},
		{base + PAGE_SIZE - 10, 30, 20},  // crosses into the hole
		{base + PAGE_SIZE, 8, 8},         // starts in the hole
		{base - 4, 8, 8},                 // the page before is a hole too
		{base, 0, 0},
	};
	for (const auto &c : cases) {
		// The return value is the count not copied: 30 bytes asked for 10 before the page's end
		// give 10 copied, 20 left. Every n has to fit these 64 bytes.
		std::vector<u8> dst(64, 0xEE);
		EXPECT_EQ(raw_copy_from_user(dst.data(), c.from, c.n), c.left) << "from " << c.from;
		u64 copied = c.n - c.left;
		for (u64 i = 0; i < copied; ++i)
			EXPECT_EQ(dst[i], static_cast<u8>((c.from - base + i) & 0xFF));
		// Nothing past the copied bytes is touched (no zero-fill).
		for (u64 i = copied; i < dst.size(); ++i)
			ASSERT_EQ(dst[i], 0xEE);
	}
}

TEST_F(SimKernel, EachTaskHasItsOwnAddressSpace)
{
	task_struct *a = get_current();
	task_struct *b = sim::create_task(2, 2);
	u32 v = 0xAABBCCDD;
	sim::map_user_bytes(a, 0x5000, &v, sizeof v);
	u32 out = 0;
	EXPECT_EQ(raw_copy_from_user(&out, 0x5000, 4), 0u);
	EXPECT_EQ(out, v);
	// Copies read through the current task, so the same address now falls in b's empty space and
	// all 4 bytes are left.
	sim::set_current(b);
	EXPECT_EQ(raw_copy_from_user(&out, 0x5000, 4), 4u);
	EXPECT_EQ(task_pid_nr(get_current()), 2);
}

TEST(AccessOk, RejectsRangesOutsideUserSpace)
{
	EXPECT_TRUE(access_ok(0, 0));
	EXPECT_TRUE(access_ok(TASK_SIZE - 8, 8));
	EXPECT_FALSE(access_ok(TASK_SIZE - 8, 9));
	// The sum overflows to 5, which a bare end-against-limit comparison would accept.
	EXPECT_FALSE(access_ok(~0ULL - 2, 8));  // wraps around
	EXPECT_FALSE(access_ok(0, ~0ULL));
}

TEST_F(SimKernel, LogKeepsLevelAndPrefixAndFormatsHexDumps)
{
	const u8 bytes[] = {0x00, 0x1a, 0xff, 0x7f, 0x80, 0x01, 0x02, 0x03};
	pr_err("value %d and %s", -5, "text");
	pr_info("%*ph", 8, bytes);
	// The width argument is the byte count: 3 of the 8 bytes are dumped, and %u must still find
	// its own argument after the pointer.
	pr_info("%*ph|%u", 3, bytes, 7u);
	pr_info("%llu %lu %ld %x %%", 18446744073709551615ULL, 42UL, -42L, 0xbeefu);
	auto lines = sim::log_lines();
	ASSERT_EQ(lines.size(), 4u);
	EXPECT_EQ(lines[0].level, LOGLEVEL_ERR);
	EXPECT_EQ(lines[0].text, "dravik: value -5 and text");
	EXPECT_EQ(lines[1].level, LOGLEVEL_INFO);
	EXPECT_EQ(lines[1].text, "dravik: 00 1a ff 7f 80 01 02 03");
	EXPECT_EQ(lines[2].text, "dravik: 00 1a ff|7");
	EXPECT_EQ(lines[3].text, "dravik: 18446744073709551615 42 -42 beef %");
}

TEST(Strscpy, CutsAndTerminates)
{
	char dst[8];
	EXPECT_EQ(strscpy(dst, "abc", sizeof dst), 3);
	EXPECT_STREQ(dst, "abc");
	// Eight characters and the terminator need 9 bytes, so seven are kept and the cut is reported
	// instead of a length.
	EXPECT_EQ(strscpy(dst, "abcdefgh", sizeof dst), E2BIG_RESULT);
	EXPECT_STREQ(dst, "abcdefg");
	EXPECT_EQ(strscpy(dst, "abcdefg", sizeof dst), 7);  // exactly fits
	// With size 0 there is no room even for the terminator.
	EXPECT_EQ(strscpy(dst, "x", 0), E2BIG_RESULT);
}

TEST_F(SimKernel, ClockIsSettableAndCurrentCpuIsPerThread)
{
	sim::set_realtime_ns(123456789);
	EXPECT_EQ(ktime_get_with_offset(TK_OFFS_REAL), 123456789u);
	sim::advance_time_ns(11);
	EXPECT_EQ(ktime_get_with_offset(TK_OFFS_REAL), 123456800u);
	sim::set_cpu(3);
	EXPECT_EQ(smp_processor_id(), 3);
	int other = -1;
	// The CPU set above belongs to this thread; a new one starts at 0. The -1 would show that the
	// lambda never stored a result.
	std::thread([&] { other = smp_processor_id(); }).join();
	EXPECT_EQ(other, 0);
}

}  // namespace
