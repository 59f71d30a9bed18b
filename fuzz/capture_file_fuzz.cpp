// The capture-file reader on arbitrary bytes: a damaged or hostile file
// must end in a clean end or one error, never in a crash, an exception,
// an endless loop or an allocation far beyond the file's own size; every
// record it hands out passes the framing checks, and those that decode
// also format.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "userspace/capture_file.h"
#include "userspace/event_format.h"
#include "userspace/record_check.h"

namespace {

[[noreturn]] void broken(const char *what)
{
	fprintf(stderr, "capture file fuzz: %s\n", what);
	abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	auto in = std::make_unique<std::istringstream>(std::string(reinterpret_cast<const char *>(data), size));
	dravik::CaptureReader reader(std::move(in), "fuzz input");
	// Every record takes at least a header's bytes of the file.
	const size_t max_records = size / PPM_HEADER_LEN + 1;
	for (size_t n = 0;; ++n) {
		if (n > max_records)
			broken("more records than the file can hold");
		dravik::CaptureRead r = reader.next();
		if (r.status == dravik::CaptureStatus::end)
			break;
		if (r.status == dravik::CaptureStatus::error) {
			if (r.error.empty())
				broken("an error without a reason");
			dravik::CaptureRead again = reader.next();
			if (again.status != dravik::CaptureStatus::error || again.error != r.error)
				broken("an error that does not stay");
			break;
		}
		if (r.offset + r.bytes.size() > size)
			broken("a record beyond the end of the file");
		if (dravik::check_record(r.bytes, dravik::default_event_table()))
			broken("a record that fails the framing checks");
		dravik::DecodeResult d = dravik::decode_event(r.bytes, 0);
		if (d) {
			(void)dravik::format_capture_text(*d);
			(void)dravik::capture_event_json(*d).dump();
		}
	}
	if (reader.header_ok()) {
		(void)dravik::capture_header_json(reader.header()).dump();
		(void)dravik::version_text(reader.header().api_version);
	}
	return 0;
}
