#include "userspace/capture_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "driver/src/main/ppm_ioctl.h"
#include "userspace/event_format.h"

namespace dravik {

namespace {

void put_u32_le(u8 *p, u32 v)
{
	for (int i = 0; i < 4; ++i)
		p[i] = static_cast<u8>(v >> (8 * i));
}

u32 get_u32_le(const u8 *p)
{
	u32 v = 0;
	for (int i = 0; i < 4; ++i)
		v |= static_cast<u32>(p[i]) << (8 * i);
	return v;
}

std::optional<u64> parse_version(const std::string &text)
{
	unsigned long long major, minor, patch;
	char end;
	if (std::sscanf(text.c_str(), "%llu.%llu.%llu%c", &major, &minor, &patch, &end) != 3)
		return std::nullopt;
	if (major >= (1ULL << 20) || minor >= (1ULL << 20) || patch >= (1ULL << 24))
		return std::nullopt;
	return ppm_pack_version(major, minor, patch);
}

}  // namespace

nlohmann::ordered_json capture_header_json(const CaptureHeader &h)
{
	nlohmann::ordered_json j;
	j["format"] = "dravik capture";
	j["driver_version"] = h.driver_version;
	j["api_version"] = version_text(h.api_version);
	j["schema_version"] = version_text(h.schema_version);
	j["cpu_count"] = h.cpu_count;
	j["ring_bytes"] = h.ring_bytes;
	j["start_ns"] = h.start_ns;
	j["cpu_preserved"] = false;
	return j;
}

std::string format_capture_text(const DecodedEvent &ev)
{
	std::string line = fmt::format("{} {} {} {}", format_time_of_day(ev.ts), ev.tid, ev.is_enter() ? '>' : '<', ev.name());
	for (const DecodedParam &p : ev.params())
		line += fmt::format(" {}={}", p.name(), format_param_text(p));
	return line;
}

nlohmann::ordered_json capture_event_json(const DecodedEvent &ev)
{
	nlohmann::ordered_json j = event_to_json(ev);
	j.erase("cpu");
	return j;
}

namespace {

// Reads up to n bytes; returns how many there were.
size_t read_some(std::istream &in, u8 *dst, size_t n)
{
	in.read(reinterpret_cast<char *>(dst), static_cast<std::streamsize>(n));
	return static_cast<size_t>(in.gcount());
}

}  // namespace

std::string version_text(u64 packed)
{
	return fmt::format("{}.{}.{}", ppm_version_major(packed), ppm_version_minor(packed), ppm_version_patch(packed));
}

// ---- writing ----

CaptureWriter::CaptureWriter(const std::string &path, const CaptureHeader &header) : path_(path)
{
	out_ = std::fopen(path.c_str(), "wb");
	if (!out_)
		throw std::runtime_error(fmt::format("cannot create {}: {}", path, std::strerror(errno)));
	const std::string h = capture_header_json(header).dump();
	u8 len[4];
	put_u32_le(len, static_cast<u32>(h.size()));
	if (std::fwrite(CAPTURE_MAGIC.data(), 1, CAPTURE_MAGIC.size(), out_) != CAPTURE_MAGIC.size() ||
	    std::fwrite(len, 1, 4, out_) != 4 || std::fwrite(h.data(), 1, h.size(), out_) != h.size()) {
		const int err = errno;
		std::fclose(out_);
		out_ = nullptr;
		throw std::runtime_error(fmt::format("cannot write {}: {}", path, std::strerror(err)));
	}
}

CaptureWriter::~CaptureWriter()
{
	if (out_)
		std::fclose(out_);
}

void CaptureWriter::write(std::span<const u8> record)
{
	if (!out_)
		throw std::runtime_error(fmt::format("cannot write {}: already closed", path_));
	if (std::fwrite(record.data(), 1, record.size(), out_) != record.size())
		throw std::runtime_error(fmt::format("cannot write {}: {}", path_, std::strerror(errno)));
	++records_;
}

void CaptureWriter::close()
{
	if (!out_)
		return;
	std::FILE *f = out_;
	out_ = nullptr;
	const bool flushed = std::fflush(f) == 0;
	const int err = errno;
	if (std::fclose(f) != 0 || !flushed)
		throw std::runtime_error(fmt::format("cannot write {}: {}", path_, std::strerror(flushed ? errno : err)));
}

// ---- reading ----

CaptureReader::CaptureReader(const std::string &path) : name_(path)
{
	auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
	if (!*in)
		throw std::runtime_error(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
	in_ = std::move(in);
	read_header();
}

CaptureReader::CaptureReader(std::unique_ptr<std::istream> in, std::string name) : in_(std::move(in)), name_(std::move(name))
{
	read_header();
}

void CaptureReader::read_header()
{
	auto bad = [this](u64 offset, std::string what) {
		header_error_offset_ = offset;
		header_error_ = std::move(what);
	};

	u8 magic[8];
	size_t n = read_some(*in_, magic, sizeof magic);
	if (n < sizeof magic || std::memcmp(magic, CAPTURE_MAGIC.data(), sizeof magic) != 0) {
		bad(0, n < sizeof magic && std::memcmp(magic, CAPTURE_MAGIC.data(), n) == 0
			       ? fmt::format("file ends inside the {}-byte magic", sizeof magic)
			       : "not a dravik capture (no DRVKCAP1 magic)");
		return;
	}
	u8 len_bytes[4];
	n = read_some(*in_, len_bytes, 4);
	if (n < 4) {
		bad(8, fmt::format("file ends inside the header length ({} of 4 bytes)", n));
		return;
	}
	const u32 len = get_u32_le(len_bytes);
	if (len > CAPTURE_MAX_HEADER) {
		bad(8, fmt::format("header length {} beyond the limit of {}", len, CAPTURE_MAX_HEADER));
		return;
	}
	std::string text(len, '\0');
	n = read_some(*in_, reinterpret_cast<u8 *>(text.data()), len);
	if (n < len) {
		bad(12, fmt::format("header of {} bytes cut short after {}", len, n));
		return;
	}
	offset_ = 12 + static_cast<u64>(len);

	nlohmann::json j;
	try {
		j = nlohmann::json::parse(text);
	} catch (const nlohmann::json::parse_error &e) {
		// The library's text starts with its own exception id; the rest
		// says what is wrong where.
		std::string why = e.what();
		if (const size_t cut = why.find("] "); cut != std::string::npos)
			why.erase(0, cut + 2);
		bad(12 + std::min<u64>(e.byte > 0 ? e.byte - 1 : 0, len), "header is not JSON: " + why);
		return;
	} catch (const nlohmann::json::exception &e) {
		// The parser's other complaint: a number too big for any type it
		// has (1e400). As damaged as bad syntax, but without a position.
		std::string why = e.what();
		if (const size_t cut = why.find("] "); cut != std::string::npos)
			why.erase(0, cut + 2);
		bad(12, "header is not JSON: " + why);
		return;
	}
	if (!j.is_object()) {
		bad(12, "header is not a JSON object");
		return;
	}
	// Fields are optional (a later writer may add or drop some) but must
	// have their type when present.
	try {
		if (j.contains("driver_version"))
			header_.driver_version = j.at("driver_version").get<std::string>();
		for (auto [key, field] : {std::pair{"api_version", &header_.api_version},
					 std::pair{"schema_version", &header_.schema_version}}) {
			if (!j.contains(key))
				continue;
			auto v = parse_version(j.at(key).get<std::string>());
			if (!v) {
				bad(12, fmt::format("header field {} is not a version", key));
				return;
			}
			*field = *v;
		}
		// Counts and times are unsigned integers of their field's width: a
		// negative, fractional or out-of-range number (1.7e21 for a u64)
		// is damage, and converting it would not even be defined.
		const auto unsigned_field = [&](const char *key, u64 max, u64 *out) {
			if (!j.contains(key))
				return true;
			const nlohmann::json &v = j.at(key);
			if (!v.is_number_unsigned() || v.get<u64>() > max) {
				bad(12, fmt::format("header field {} of the wrong type: not an unsigned integer up to {}", key,
						    max));
				return false;
			}
			*out = v.get<u64>();
			return true;
		};
		u64 cpu_count = header_.cpu_count, ring_bytes = header_.ring_bytes;
		if (!unsigned_field("cpu_count", UINT32_MAX, &cpu_count) ||
		    !unsigned_field("ring_bytes", UINT32_MAX, &ring_bytes) ||
		    !unsigned_field("start_ns", UINT64_MAX, &header_.start_ns))
			return;
		header_.cpu_count = static_cast<u32>(cpu_count);
		header_.ring_bytes = static_cast<u32>(ring_bytes);
	} catch (const nlohmann::json::exception &e) {
		bad(12, fmt::format("header field of the wrong type: {}", e.what()));
	}
}

CaptureRead CaptureReader::fail(u64 offset, std::string what)
{
	error_ = CaptureRead{CaptureStatus::error, offset, {}, fmt::format("offset {}: {}", offset, what)};
	return *error_;
}

CaptureRead CaptureReader::next()
{
	if (error_)
		return *error_;
	if (!header_ok())
		return fail(header_error_offset_, header_error_);

	record_.resize(PPM_HEADER_LEN);
	const size_t got = read_some(*in_, record_.data(), PPM_HEADER_LEN);
	if (got == 0)
		return CaptureRead{CaptureStatus::end, offset_, {}, {}};
	if (got < PPM_HEADER_LEN)
		return fail(offset_, fmt::format("record cut short: {} of the {} header bytes", got, PPM_HEADER_LEN));

	const RecordHeader h = read_record_header(record_);
	if (h.len < PPM_HEADER_LEN)
		return fail(offset_, fmt::format("corrupt record: len {} shorter than the {}-byte header", h.len, PPM_HEADER_LEN));
	// No record is longer than a ring can hold; a wild len is damage, not
	// a reason to allocate gigabytes.
	if (h.len > (1u << 30))
		return fail(offset_, fmt::format("corrupt record: len {} beyond any ring", h.len));
	// Grown as the bytes arrive: a damaged len in a short file must not
	// cost the whole len in memory before the file is found to end.
	constexpr size_t READ_CHUNK = 64 * 1024;
	size_t rest = 0;
	while (rest < h.len - PPM_HEADER_LEN) {
		const size_t want = std::min<size_t>(h.len - PPM_HEADER_LEN - rest, READ_CHUNK);
		record_.resize(PPM_HEADER_LEN + rest + want);
		const size_t got = read_some(*in_, record_.data() + PPM_HEADER_LEN + rest, want);
		rest += got;
		if (got < want)
			break;
	}
	if (rest < h.len - PPM_HEADER_LEN)
		return fail(offset_, fmt::format("record cut short: len {}, only {} bytes left", h.len, PPM_HEADER_LEN + rest));
	if (auto err = check_record_body(record_, table_))
		return fail(offset_, "corrupt record: " + *err);

	CaptureRead r{CaptureStatus::record, offset_, record_, {}};
	offset_ += h.len;
	++records_;
	return r;
}

}  // namespace dravik
