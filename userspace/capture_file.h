// Capture files: the records of a capture, exactly as read from the rings,
// after a small header. The format is described in docs/capture-format.md:
//
//   "DRVKCAP1"  u32 LE header length H  H bytes of JSON header  records...
//
// Records carry no CPU number and the file adds none, so a capture does not
// preserve which CPU an event ran on.
#pragma once

#include <cstdio>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/kernel/types.h"
#include "userspace/event_decoder.h"
#include "userspace/record_check.h"

namespace dravik {

constexpr std::string_view CAPTURE_MAGIC = "DRVKCAP1";
// A header longer than this is taken for a damaged length field.
constexpr u32 CAPTURE_MAX_HEADER = 1u << 20;

struct CaptureHeader {
	std::string driver_version;  // "10.2.0+driver"
	u64 api_version = 0;         // packed major.minor.patch, as the driver reports it
	u64 schema_version = 0;
	u32 cpu_count = 0;           // rings the capture was read from
	u32 ring_bytes = 0;
	u64 start_ns = 0;            // wall-clock nanoseconds when the capture began
};

// "10.1.0" of a packed version.
std::string version_text(u64 packed);

// An event of a capture as a text line or JSON object: format_event_text
// and event_to_json without the CPU, which a capture does not keep.
std::string format_capture_text(const DecodedEvent &ev);
nlohmann::ordered_json capture_event_json(const DecodedEvent &ev);
// The header as the writer stores it.
nlohmann::ordered_json capture_header_json(const CaptureHeader &header);

class CaptureWriter {
public:
	// Creates (or truncates) `path` and writes the magic and the header.
	// Throws std::runtime_error naming the path and the reason.
	CaptureWriter(const std::string &path, const CaptureHeader &header);
	~CaptureWriter();
	CaptureWriter(const CaptureWriter &) = delete;
	CaptureWriter &operator=(const CaptureWriter &) = delete;

	// Appends one record as it is. Throws std::runtime_error on a write error.
	void write(std::span<const u8> record);
	// Flushes and closes; throws on an error. The destructor closes too,
	// without reporting.
	void close();

	u64 records() const { return records_; }

private:
	std::string path_;
	std::FILE *out_ = nullptr;
	u64 records_ = 0;
};

enum class CaptureStatus {
	record,  // `bytes` holds one record
	end,     // the file ended cleanly after the last record
	error,   // the file is damaged at `offset`; see `error`
};

struct CaptureRead {
	CaptureStatus status = CaptureStatus::end;
	u64 offset = 0;             // file offset of the record or of the problem
	std::span<const u8> bytes;  // valid until the next call of next()
	std::string error;          // "offset N: ..." when status is error

	explicit operator bool() const { return status == CaptureStatus::record; }
};

class CaptureReader {
public:
	// Throws std::runtime_error when the file cannot be opened. A damaged
	// header is not thrown: header_ok() is false and next() reports it.
	explicit CaptureReader(const std::string &path);
	// Reads from `in`; `name` is for messages.
	CaptureReader(std::unique_ptr<std::istream> in, std::string name);

	bool header_ok() const { return header_error_.empty(); }
	const CaptureHeader &header() const { return header_; }

	// The next record, framing-checked against the event table. After an
	// error every call returns the same error; records before it were
	// delivered.
	CaptureRead next();

	u64 records() const { return records_; }

private:
	void read_header();
	CaptureRead fail(u64 offset, std::string what);

	std::unique_ptr<std::istream> in_;
	std::string name_;
	CaptureHeader header_;
	std::string header_error_;
	u64 header_error_offset_ = 0;
	u64 offset_ = 0;
	u64 records_ = 0;
	std::vector<u8> record_;
	std::optional<CaptureRead> error_;
	EventTable table_ = default_event_table();
};

}  // namespace dravik
