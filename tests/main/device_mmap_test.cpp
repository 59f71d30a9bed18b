// Mapping a ring: which lengths, offsets and protections map what, and that
// the mappings are the very pages the recording path writes, the data
// twice in a row.
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/main/device_test_support.h"
#include "userspace/event_decoder.h"
#include "userspace/ring_reader.h"

namespace device_test {
namespace {

// "rw-s", "r--s", ... of the host mapping that holds `addr`.
std::string host_protection(const void *addr)
{
	// The host kernel's own list of mappings is read, so the protection reported is the one in
	// force and not the one the test asked for.
	std::ifstream maps("/proc/self/maps");
	const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
	std::string l;
	while (std::getline(maps, l)) {
		// Each range in the list is half open, so an address equal to `hi` belongs to the next
		// mapping. The `%4s` stores four characters and a terminator, which fit in the eight bytes
		// of `perms`.
		uintptr_t lo, hi;
		char perms[8] = {};
		if (sscanf(l.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 && a >= lo && a < hi)
			return perms;
	}
	// An address that no mapping holds gives an empty text, which fails every comparison with a
	// real protection.
	return "";
}

// Starts each test with ring 0 held open by task 100. The tests compare two views of that ring:
// `ring_`, the driver's own structure, and the pointers that `map` returns.
class MmapTest : public DeviceTest {
protected:
	void SetUp() override
	{
		DeviceTest::SetUp();
		load();
		owner_ = task(100);
		file_ = open_as(owner_, "dravik0");
		ASSERT_NE(file_, nullptr);
		ring_ = ppm_consumer_ring(consumer_of(owner_), 0);
	}
	void TearDown() override
	{
		// The mappings must go before the base class closes the files and unloads the module,
		// because a mapping keeps its file open and the consumer with it.
		for (auto &[addr, len] : maps_)
			sim::vfs_munmap(addr, len);
		DeviceTest::TearDown();
	}

	// Maps part of `file_` and remembers it for TearDown. On failure it returns null, leaves the
	// error in `err_` and records nothing, as there is nothing to unmap.
	void *map(size_t len, int prot, off_t off = 0)
	{
		void *p = sim::vfs_mmap(file_, len, prot, off, &err_);
		if (p)
			maps_.emplace_back(p, len);
		return p;
	}

	task_struct *owner_ = nullptr;
	struct file *file_ = nullptr;
	// Belongs to the consumer, so it is valid only while that consumer is registered.
	ppm_cpu_ring *ring_ = nullptr;
	int err_ = 0;
	std::vector<std::pair<void *, size_t>> maps_;
};

TEST_F(MmapTest, TheLengthChoosesWhatIsMapped)
{
	// Two shapes are accepted: up to one page for the status, and exactly 2 * 16384 = 32768 bytes,
	// read-only, for the data. Both must start at offset 0.
	const struct {
		const char *what;
		size_t len;
		int prot;
		// Given in bytes, while the driver's message counts pages: 4096 is reported as pgoff 1 and
		// 8192 as pgoff 2.
		off_t offset;
		int err;        // 0: mapped
		std::string line;
	} cases[] = {
		{"less than a page", 100, PROT_READ | PROT_WRITE, 0, 0, ""},
		{"one page", 4096, PROT_READ | PROT_WRITE, 0, 0, ""},
		{"two pages", 8192, PROT_READ | PROT_WRITE, 0, -EIO, line("Invalid mmap size 8192")},
		{"the doubled data", 2 * RING, PROT_READ, 0, 0, ""},
		{"the doubled data, writable", 2 * RING, PROT_READ | PROT_WRITE, 0, -EIO,
		 line("invalid mmap flags 0x3b")},
		{"the data once", RING, PROT_READ, 0, -EIO, line("Invalid mmap size 16384")},
		{"a page past the data", 2 * RING + 4096, PROT_READ, 0, -EIO, line("Invalid mmap size 36864")},
		{"the status page at an offset", 4096, PROT_READ | PROT_WRITE, 4096, -EIO,
		 line("invalid pgoff 1, must be 0")},
		{"the data at an offset", 2 * RING, PROT_READ, 8192, -EIO, line("invalid pgoff 2, must be 0")},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Without this, a line logged by an earlier case could satisfy the check of a later one.
		sim::clear_log();
		void *p = map(c.len, c.prot, c.offset);
		// A successful mapping must also set the error back to 0: "the doubled data" runs right
		// after a case that left -EIO in `err_`.
		EXPECT_EQ(err_, c.err);
		EXPECT_EQ(p != nullptr, c.err == 0);
		if (!c.line.empty()) {
			EXPECT_TRUE(logged(LOGLEVEL_ERR, c.line)) << c.line;
		}
	}
}

TEST_F(MmapTest, TheStatusPageIsTheRingsAndTheTailWrittenThereIsWhatTheDriverReads)
{
	auto *st = static_cast<ppm_ring_status *>(map(4096, PROT_READ | PROT_WRITE));
	ASSERT_NE(st, nullptr);
	EXPECT_EQ(host_protection(st), "rw-s");
	// Written on the driver's side and read through the mapping, then the other way round for the
	// tail, which shows shared memory in both directions.
	ring_->status->head = 4242;
	ring_->status->evt = 17;
	EXPECT_EQ(st->head, 4242u);
	EXPECT_EQ(st->evt, 17u);
	st->tail = 128;
	EXPECT_EQ(ring_->status->tail, 128u);

	// A read-only request gets read-only pages, not more than it asked for.
	void *ro = map(4096, PROT_READ);
	ASSERT_NE(ro, nullptr);
	EXPECT_EQ(host_protection(ro), "r--s");
}

TEST_F(MmapTest, TheDataIsMappedTwiceReadOnlyWithoutTheSlack)
{
	auto *data = static_cast<const u8 *>(map(2 * RING, PROT_READ));
	ASSERT_NE(data, nullptr);
	EXPECT_EQ(host_protection(data), "r--s");
	EXPECT_EQ(host_protection(data + RING), "r--s");
	// The bytes are written after the mapping was made, so a copy taken at mapping time would not
	// match. The values wrap at 256: k = 36 gives 255 and k = 37 gives 6.
	for (u32 k = 0; k < RING; ++k)
		ring_->data[k] = static_cast<u8>(k * 7 + 3);
	ring_->data[RING] = 0xEE;  // slack: never shown
	for (u32 k = 0; k < RING; ++k) {
		ASSERT_EQ(data[k], ring_->data[k]) << k;
		ASSERT_EQ(data[RING + k], data[k]) << k;
	}
	// This position must show byte 0 of the ring again, which holds 0 * 7 + 3 = 3. With the slack
	// mapped in between, it would read 0xEE.
	EXPECT_NE(data[RING], 0xEE);
}

TEST_F(MmapTest, VerboseLinesNameTheMapping)
{
	// Set directly in the variable, because the parameter cannot be written once the module is
	// loaded.
	verbose = true;
	void *st = map(4096, PROT_READ | PROT_WRITE);
	void *data = map(2 * RING, PROT_READ);
	ASSERT_TRUE(st && data);
	const std::string me = ptr_text(owner_);
	EXPECT_TRUE(logged(LOGLEVEL_INFO, line("mmap for consumer " + me + ", CPU 0, start=" +
						std::to_string(reinterpret_cast<uintptr_t>(st)) + " len=4096 page_size=4096")));
	EXPECT_TRUE(logged(LOGLEVEL_INFO, line("mapping the ring info")));
	EXPECT_TRUE(logged(LOGLEVEL_INFO, line("mmap for consumer " + me + ", CPU 0, start=" +
						std::to_string(reinterpret_cast<uintptr_t>(data)) + " len=32768 page_size=4096")));
	EXPECT_TRUE(logged(LOGLEVEL_INFO, line("mapping the data buffer")));
}

TEST_F(MmapTest, AFailedPageInstallationIsReported)
{
	const struct {
		const char *what;
		size_t len;
		int prot;
		// Which installation call fails. Each half of the data takes 16384 / 4096 = 4 calls, so
		// call 2 lies in the first half and call 4 + 3 = 7 in the second.
		unsigned int nth;
	} cases[] = {
		{"status page", 4096, PROT_READ | PROT_WRITE, 1},
		{"first half of the data", 2 * RING, PROT_READ, 2},
		{"second half of the data", 2 * RING, PROT_READ, RING / 4096 + 3},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		sim::clear_log();
		sim::fail_at(sim::fail_point::remap_pfn_range, c.nth, -EAGAIN);
		EXPECT_EQ(map(c.len, c.prot), nullptr);
		EXPECT_EQ(err_, -EAGAIN);
		EXPECT_TRUE(logged(LOGLEVEL_ERR, line("remap_pfn_range failed (1)")));
	}
	EXPECT_NE(map(4096, PROT_READ | PROT_WRITE), nullptr) << "a failed mapping changed nothing";
}

TEST_F(MmapTest, AFileWhoseConsumerIsGoneMapsNothing)
{
	// Calling the release handler directly removes the consumer while the sim still counts the
	// file as open. The file still names its task, but the lookup of that task now fails, and
	// `ring_` must not be used any more.
	ASSERT_EQ(ppm_release(file_inode(file_), file_), 0);
	EXPECT_EQ(map(4096, PROT_READ | PROT_WRITE), nullptr);
	EXPECT_EQ(err_, -EIO);
	EXPECT_TRUE(logged(LOGLEVEL_ERR, line("mmap: unknown consumer " + ptr_text(owner_))));
	// Closing sends a second release, which finds no consumer. It also takes the file off the list
	// that TearDown closes.
	EXPECT_EQ(close(file_), -EBUSY);
}

TEST_F(MmapTest, AMappingKeepsTheFileOpenUntilItIsUnmapped)
{
	void *st = map(4096, PROT_READ | PROT_WRITE);
	ASSERT_NE(st, nullptr);
	EXPECT_EQ(close(file_), 0);
	EXPECT_NE(consumer_of(owner_), nullptr) << "the mapping still holds the file";
	// Unmapping drops the last reference to the file, and only then does the release run that
	// removes the consumer.
	ASSERT_EQ(sim::vfs_munmap(st, 4096), 0);
	// Already unmapped above, so TearDown must not unmap the address again.
	maps_.clear();
	EXPECT_EQ(consumer_of(owner_), nullptr);
}

// A record that runs past the end of the ring, written by the recording
// path for a real system call, reads as one run through the mapping.
TEST_F(MmapTest, AWrappedRecordReadsContiguouslyThroughTheDoubleMapping)
{
	auto *st = static_cast<ppm_ring_status *>(map(4096, PROT_READ | PROT_WRITE));
	auto *data = static_cast<const u8 *>(map(2 * RING, PROT_READ));
	ASSERT_TRUE(st && data);
	// A new consumer has an empty tracepoint set, so nothing is recorded until this is enabled.
	ASSERT_EQ(ioctl(file_, PPM_IOCTL_ENABLE_TRACEPOINT, TP_SLOT_SYS_EXIT), 0);
	constexpr long NR = 283;  // membarrier: no event of its own, so the generic exit event
	ASSERT_EQ(ioctl(file_, PPM_IOCTL_ENABLE_SYSCALL, NR), 0);

	task_struct *traced = task(555);
	dravik::RingReader reader(st, data, RING, dravik::RingLayout::double_mapped);
	bool wrapped = false;
	// Each pass writes one record and consumes it, so the offset creeps forward until a record
	// crosses the end. Records of 9 bytes or more get there within 2000 passes, since 16384 / 2000
	// is about 8.2.
	for (int i = 0; i < 2000 && !wrapped; ++i) {
		sim::syscall(traced, NR, {1, 2, 3, 4, 5, 6}, 0);
		auto rec = reader.next();
		ASSERT_TRUE(rec) << rec.error;
		const u32 off = rec.offset, len = static_cast<u32>(rec.bytes.size());
		EXPECT_EQ(rec.bytes.data(), data + off) << "read in place, never reassembled";
		// A record that ends exactly at the ring's end does not count as wrapped, and the loop
		// goes on. With offset 16370 and length 30, 14 bytes lie at the end and 16 at the start.
		if (off + len > RING) {
			wrapped = true;
			// The bytes the driver wrote: up to the ring's end, and the
			// rest at the ring's start.
			std::vector<u8> expected(ring_->data + off, ring_->data + RING);
			expected.insert(expected.end(), ring_->data, ring_->data + (off + len - RING));
			ASSERT_EQ(std::vector<u8>(rec.bytes.begin(), rec.bytes.end()), expected);
			auto ev = dravik::decode_event(rec.bytes, 0);
			ASSERT_TRUE(ev.ok()) << ev.error();
			EXPECT_EQ(ev->tid, 555);
			EXPECT_EQ(ev->type, 1u);
		}
		reader.advance();
		// `advance` moves the reader's own position and `commit` stores it as the tail, which
		// tells the driver that the space is free again.
		reader.commit();
		EXPECT_EQ(ring_->status->tail, reader.position()) << "the tail stored through the mapping";
	}
	// Guards against a run in which no record crossed the end and the checks inside the branch
	// were skipped.
	EXPECT_TRUE(wrapped);
	EXPECT_EQ(st->dr_buf, 0u);
}

}  // namespace
}  // namespace device_test
