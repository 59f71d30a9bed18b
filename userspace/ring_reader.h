// The consumer side of one ring: walks the records between `tail` and `head`
// and hands them out as contiguous byte spans.
//
// Ordering (pairs with the writer's comment in ppm_ringbuffer.h):
//   load_acquire(head)   pairs with the writer's smp_wmb + store of head, so
//                        every byte before head is visible once head is;
//   store_release(tail)  is issued only after the caller is done with the
//                        records before it, so the writer cannot overwrite
//                        bytes that are still being read.
// The reader writes nothing in the ring but `tail`.
//
// Usage:
//   RingReader r(status, data, ring_bytes, RingLayout::double_mapped);
//   while (auto rec = r.next()) { use(rec.bytes); r.advance(); }
//   r.commit();
#pragma once

#include <span>
#include <string>
#include <vector>

#include "userspace/record_check.h"

namespace dravik {

enum class RingLayout {
	// The R bytes are mapped twice in a row (2 x R readable bytes), so every
	// record reads contiguously from its offset.
	double_mapped,
	// Only the R bytes are readable (anything behind them, such as the
	// writer's slack, is not trusted); a record that wraps past R is
	// reassembled into a buffer owned by the reader.
	plain,
};

enum class ReadStatus {
	record,     // `bytes` holds one well-framed record
	empty,      // tail has reached head
	malformed,  // the bytes at `offset` are not a record; see `error`
};

struct ReadResult {
	ReadStatus status = ReadStatus::empty;
	u32 offset = 0;              // ring offset of the record or of the bad bytes
	std::span<const u8> bytes;   // the record, valid until the next call on the reader
	std::string error;           // "record at offset N: ..." when malformed

	explicit operator bool() const { return status == ReadStatus::record; }
};

class RingReader {
public:
	// `data` points to 2 x ring_bytes readable bytes for double_mapped and
	// to ring_bytes for plain. The reader starts at the status page's tail.
	// Throws std::invalid_argument for null pointers or a ring size outside
	// 1 .. 2^30.
	RingReader(ppm_ring_status *status, const u8 *data, u32 ring_bytes, RingLayout layout,
		   EventTable table = default_event_table());

	// The record at the reader's position, framing-checked against the
	// event table. Calling it again without advance() returns the same
	// record. Once a record is malformed the reader stays stopped at it and
	// every call returns the same error, until skip().
	ReadResult next();

	// Moves the position past the record the last next() returned. The
	// writer does not see this until commit(). No effect unless that call
	// returned a record.
	void advance();

	// Publishes the position as `tail` (release store). Spans returned
	// before the commit may be overwritten by the writer afterwards.
	void commit();

	// Leaves a malformed record behind and resumes: by the record's len when
	// the framing error left that len trustworthy (at least a header and
	// within the bytes up to head), otherwise by jumping to head, dropping
	// everything unread. Returns false, and stays stopped, when head itself
	// is unusable; returns false when not stopped. Like advance(), it needs
	// commit() to reach the writer.
	bool skip();

	bool stopped() const { return stopped_; }
	u32 position() const { return pos_; }
	u32 ring_bytes() const { return ring_bytes_; }

private:
	ReadResult fail(u32 offset, std::string message, u32 skip_len);
	std::span<const u8> bytes_at(u32 offset, u32 len);
	bool refresh_head();

	ppm_ring_status *status_;
	const u8 *data_;
	u32 ring_bytes_;
	RingLayout layout_;
	EventTable table_;

	u32 pos_ = 0;        // where the next record starts
	u32 head_ = 0;       // last head loaded, already checked < ring_bytes_
	u32 current_len_ = 0;  // len of the record last returned, 0 when none
	bool stopped_ = false;
	u32 skip_len_ = 0;   // trusted len of the malformed record, 0 = skip to head
	ReadResult error_;
	std::vector<u8> assembly_;  // wrapped records in the plain layout
};

}  // namespace dravik
