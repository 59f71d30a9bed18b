// The consumer's ring reader and decoder on arbitrary ring contents: a
// status page (head, tail) and data bytes a broken or hostile writer could
// have left. Nothing may read outside the ring, loop forever or crash; a
// record the reader hands out must pass the framing checks again on its
// own, and everything that decodes must also format.
//
// Input: u32 head, u32 tail, u8 flags (bit 0: plain layout, else doubled),
// then the ring's bytes (their count is the ring size).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "userspace/event_decoder.h"
#include "userspace/event_format.h"
#include "userspace/record_check.h"
#include "userspace/ring_reader.h"

namespace {

constexpr size_t HEADER_BYTES = 9;
// Steps of next/advance/skip per input: far more than any ring of fuzzer
// size holds records, so a reader that stops making progress is caught.
constexpr int MAX_STEPS = 20000;

[[noreturn]] void broken(const char *what)
{
	fprintf(stderr, "record reader fuzz: %s\n", what);
	abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < HEADER_BYTES + 1 || size > HEADER_BYTES + (1u << 18))
		return 0;
	ppm_ring_status status{};
	memcpy(&status.head, data, 4);
	memcpy(&status.tail, data + 4, 4);
	const bool plain = data[8] & 1;
	const u32 ring_bytes = static_cast<u32>(size - HEADER_BYTES);
	const u8 *ring = data + HEADER_BYTES;

	// Exactly the readable bytes of each layout, so that any read past them
	// is caught by the address sanitizer.
	std::vector<u8> buf(plain ? ring_bytes : 2 * static_cast<size_t>(ring_bytes));
	memcpy(buf.data(), ring, ring_bytes);
	if (!plain)
		memcpy(buf.data() + ring_bytes, ring, ring_bytes);

	dravik::RingReader reader(&status, buf.data(), ring_bytes,
				  plain ? dravik::RingLayout::plain : dravik::RingLayout::double_mapped);
	for (int step = 0; step < MAX_STEPS; ++step) {
		dravik::ReadResult r = reader.next();
		if (r.status == dravik::ReadStatus::empty)
			return 0;
		if (r.status == dravik::ReadStatus::malformed) {
			if (r.error.empty())
				broken("a malformed record without a reason");
			if (!reader.skip())
				return 0;
			continue;
		}
		if (auto err = dravik::check_record(r.bytes, dravik::default_event_table()))
			broken("the reader handed out a record that fails the framing checks");
		dravik::DecodeResult d = dravik::decode_event(r.bytes, 0);
		if (d) {
			(void)dravik::format_event_text(*d);
			(void)dravik::event_to_json(*d).dump();
		}
		reader.advance();
		if (step % 7 == 0)
			reader.commit();
	}
	broken("the reader made no progress");
}
