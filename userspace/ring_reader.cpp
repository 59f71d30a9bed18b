#include "userspace/ring_reader.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace dravik {

namespace {

// Ring arithmetic is 32-bit on the writer's side, which keeps R at or below
// 2^30 so that head + len stays below 2^31.
constexpr u32 k_max_ring_bytes = 1u << 30;

u32 load_head(ppm_ring_status *status)
{
	// Pairs with the writer's smp_wmb before its store of head: every record
	// byte before the head we see is visible to us.
	return std::atomic_ref<u32>(status->head).load(std::memory_order_acquire);
}

}  // namespace

RingReader::RingReader(ppm_ring_status *status, const u8 *data, u32 ring_bytes,
		       RingLayout layout, EventTable table)
	: status_(status), data_(data), ring_bytes_(ring_bytes), layout_(layout), table_(table)
{
	if (status == nullptr || data == nullptr)
		throw std::invalid_argument("ring reader: null status page or data buffer");
	if (ring_bytes == 0 || ring_bytes > k_max_ring_bytes)
		throw std::invalid_argument(
			fmt::format("ring reader: ring size {} outside 1 .. {}", ring_bytes, k_max_ring_bytes));
	// Only this reader writes tail, so a relaxed load reads our own value.
	pos_ = std::atomic_ref<u32>(status->tail).load(std::memory_order_relaxed);
	head_ = pos_;
}

ReadResult RingReader::fail(u32 offset, std::string message, u32 skip_len)
{
	stopped_ = true;
	skip_len_ = skip_len;
	error_ = ReadResult{ReadStatus::malformed, offset, {}, std::move(message)};
	return error_;
}

bool RingReader::refresh_head()
{
	const u32 h = load_head(status_);
	if (h >= ring_bytes_) {
		fail(h, fmt::format("head {} beyond the ring of {} bytes", h, ring_bytes_), 0);
		return false;
	}
	head_ = h;
	return true;
}

std::span<const u8> RingReader::bytes_at(u32 offset, u32 len)
{
	if (layout_ == RingLayout::double_mapped || offset + static_cast<u64>(len) <= ring_bytes_)
		return {data_ + offset, len};
	const u32 first = ring_bytes_ - offset;
	assembly_.resize(len);
	std::memcpy(assembly_.data(), data_ + offset, first);
	std::memcpy(assembly_.data() + first, data_, len - first);
	return assembly_;
}

ReadResult RingReader::next()
{
	if (stopped_)
		return error_;
	current_len_ = 0;
	if (pos_ >= ring_bytes_)
		return fail(pos_, fmt::format("tail {} beyond the ring of {} bytes", pos_, ring_bytes_),
			    0);
	if (pos_ == head_) {
		if (!refresh_head())
			return error_;
		if (pos_ == head_)
			return ReadResult{ReadStatus::empty, pos_, {}, {}};
	}

	// Records are published whole, so everything up to the head we hold
	// belongs to complete records; nothing past it is ours to read.
	const u32 avail = head_ > pos_ ? head_ - pos_ : ring_bytes_ - pos_ + head_;
	const auto where = [this](std::string_view what) {
		return fmt::format("record at offset {}: {}", pos_, what);
	};
	if (avail < PPM_HEADER_LEN)
		return fail(pos_,
			    where(fmt::format("only {} bytes before head, fewer than the {}-byte header",
					      avail, PPM_HEADER_LEN)),
			    0);

	const RecordHeader h = read_record_header(bytes_at(pos_, PPM_HEADER_LEN));
	if (auto err = check_record_len(h.len, avail))
		return fail(pos_, where(*err), 0);
	const std::span<const u8> rec = bytes_at(pos_, h.len);
	if (auto err = check_record_body(rec, table_))
		return fail(pos_, where(*err), h.len);

	current_len_ = h.len;
	return ReadResult{ReadStatus::record, pos_, rec, {}};
}

void RingReader::advance()
{
	if (current_len_ == 0)
		return;
	pos_ = static_cast<u32>((static_cast<u64>(pos_) + current_len_) % ring_bytes_);
	current_len_ = 0;
}

void RingReader::commit()
{
	// The caller is done with every record before pos_; the release orders
	// those reads before the writer may reuse the bytes.
	std::atomic_ref<u32>(status_->tail).store(pos_, std::memory_order_release);
}

bool RingReader::skip()
{
	if (!stopped_)
		return false;
	if (skip_len_ != 0) {
		pos_ = static_cast<u32>((static_cast<u64>(pos_) + skip_len_) % ring_bytes_);
	} else {
		const u32 h = load_head(status_);
		if (h >= ring_bytes_)
			return false;
		head_ = h;
		pos_ = h;
	}
	stopped_ = false;
	skip_len_ = 0;
	current_len_ = 0;
	error_ = {};
	return true;
}

}  // namespace dravik
