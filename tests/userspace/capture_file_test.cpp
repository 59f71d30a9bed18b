// Capture files: the layout the writer produces, records coming back
// exactly as read from the rings, every kind of damage reported with its
// offset after the records before it, and `dravik read` on both.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/userspace/consumer_test_support.h"
#include "userspace/capture_file.h"

namespace dravik::test {
namespace {

// Takes three records from a simulated session, writes them to a capture file, and checks the
// file's bytes, what CaptureReader returns for it and what the dravik tool prints. CaptureTest
// prepares the records, the header and a private directory before each test, and write_capture
// turns them into a file. The damage tests edit a good file's bytes and write them out again.
// ReadToolTest runs the built tool on such files with its output redirected. All of it relies on
// one layout: 8 bytes of magic, a 4-byte little-endian header length, the JSON header, then the
// records without gaps.
std::vector<u8> read_file(const std::string &path)
{
	// Binary mode keeps the bytes as stored. A file that does not open yields an empty vector,
	// which is why the layout test checks the size before it indexes.
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::vector<u8> &bytes)
{
	// Opening truncates, so one path can serve many cases in turn, and the stream's destructor
	// flushes the bytes before the caller opens the file to read.
	std::ofstream out(path, std::ios::binary);
	out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class CaptureTest : public LibraryTest {
protected:
	void SetUp() override
	{
		// The base fixture comes first, because the records below are made with what it provides.
		LibraryTest::SetUp();
		// The process id and the test name keep tests that run at the same time out of each
		// other's files.
		dir_ = std::filesystem::temp_directory_path() /
		       ("dravik-capture-" + std::to_string(getpid()) + "-" +
			::testing::UnitTest::GetInstance()->current_test_info()->name());
		std::filesystem::create_directories(dir_);
		path_ = (dir_ / "c.cap").string();

		// Real records, as the rings hold them: three calls, one of them
		// failing, on two CPUs.
		Consumer &c = open();
		call_on(0);
		call_on(1);
		sim::advance_time_ns(1000);
		// The failing call, with result -22, makes the third record.
		sim::syscall(traced_, GENERIC_NR, {}, -22);
		records_ = drain();
		// The damage cases index three record offsets. A fatal failure in SetUp also keeps the
		// test body from running.
		ASSERT_EQ(records_.size(), 3u);
		header_.driver_version = c.driver_version();
		header_.api_version = c.api_version();
		header_.schema_version = c.schema_version();
		header_.cpu_count = static_cast<u32>(c.cpus().size());
		header_.ring_bytes = c.ring_bytes();
		// Above 2^53, and not a value a double can hold: doubles near 1.7e18 lie 256 apart. A
		// reader that passed the time through floating point would return another number.
		header_.start_ns = 1'700'000'000'123'456'789ULL;
	}
	void TearDown() override
	{
		std::filesystem::remove_all(dir_);
		LibraryTest::TearDown();
	}

	// Closes the writer explicitly, so the file is complete before the count is checked and before
	// a caller reads it.
	void write_capture(const std::string &path)
	{
		CaptureWriter w(path, header_);
		for (const auto &r : records_)
			w.write(r);
		w.close();
		EXPECT_EQ(w.records(), records_.size());
	}

	// Offsets of the records in a capture of header length `h`.
	std::vector<u64> record_offsets(u32 h) const
	{
		std::vector<u64> out;
		// The 12 bytes are the magic (8) and the header length (4). With h = 200 the first record
		// starts at 212, and if it is 40 bytes long the second starts at 252.
		u64 off = 12 + h;
		for (const auto &r : records_) {
			out.push_back(off);
			off += r.size();
		}
		return out;
	}

	std::filesystem::path dir_;
	std::string path_;
	// Each record's full bytes, in the order written; expected results are built from these, not
	// from the file.
	std::vector<std::vector<u8>> records_;
	CaptureHeader header_;
};

TEST_F(CaptureTest, TheFileIsMagicLengthHeaderAndTheRecordsAsRead)
{
	write_capture(path_);
	const std::vector<u8> f = read_file(path_);
	ASSERT_GE(f.size(), 12u);
	EXPECT_EQ(std::string(f.begin(), f.begin() + 8), "DRVKCAP1");
	// Lowest byte first: 2c 01 00 00 is 300. The top byte is widened to u32 before the shift,
	// because a byte of 0x80 or more shifted by 24 as an int would reach the sign bit.
	const u32 h = f[8] | f[9] << 8 | f[10] << 16 | static_cast<u32>(f[11]) << 24;
	const auto j = nlohmann::json::parse(std::string(f.begin() + 12, f.begin() + 12 + h));
	EXPECT_EQ(j.at("driver_version"), "10.2.0+driver");
	EXPECT_EQ(j.at("api_version"), "10.1.0");
	EXPECT_EQ(j.at("schema_version"), "4.5.1");
	EXPECT_EQ(j.at("cpu_count"), 4);
	EXPECT_EQ(j.at("ring_bytes"), SMALL_RING);
	EXPECT_EQ(j.at("start_ns"), 1'700'000'000'123'456'789ULL);
	// Tells a reader that the records come without the CPU they were read from.
	EXPECT_EQ(j.at("cpu_preserved"), false);

	std::vector<u8> records(f.begin() + 12 + h, f.end());
	std::vector<u8> expected;
	for (const auto &r : records_)
		expected.insert(expected.end(), r.begin(), r.end());
	EXPECT_EQ(records, expected) << "back to back, byte for byte";
}

TEST_F(CaptureTest, RecordsComeBackInOrderWithTheHeader)
{
	write_capture(path_);
	CaptureReader r(path_);
	ASSERT_TRUE(r.header_ok());
	EXPECT_EQ(r.header().driver_version, header_.driver_version);
	EXPECT_EQ(r.header().api_version, header_.api_version);
	EXPECT_EQ(r.header().schema_version, header_.schema_version);
	EXPECT_EQ(r.header().cpu_count, 4u);
	EXPECT_EQ(r.header().ring_bytes, SMALL_RING);
	EXPECT_EQ(r.header().start_ns, header_.start_ns);
	for (const auto &expected : records_) {
		CaptureRead rec = r.next();
		ASSERT_TRUE(rec) << rec.error;
		EXPECT_EQ(std::vector<u8>(rec.bytes.begin(), rec.bytes.end()), expected);
	}
	// Asked twice, because the end has to stay the end, and neither call may raise the record
	// count checked below.
	EXPECT_EQ(r.next().status, CaptureStatus::end);
	EXPECT_EQ(r.next().status, CaptureStatus::end);
	EXPECT_EQ(r.records(), 3u);
}

TEST_F(CaptureTest, DamageIsReportedAtItsOffsetAfterTheRecordsBeforeIt)
{
	write_capture(path_);
	const std::vector<u8> good = read_file(path_);
	const u32 h = good[8] | good[9] << 8 | good[10] << 16 | static_cast<u32>(good[11]) << 24;
	const std::vector<u64> off = record_offsets(h);

	// Keeps the first n bytes, as if writing had stopped there.
	auto cut = [&](u64 n) { return std::vector<u8>(good.begin(), good.begin() + static_cast<long>(n)); };
	// Overwrites bytes in place and leaves the file's length alone, so the patch must fit inside
	// the good file.
	auto patched = [&](u64 at, std::vector<u8> bytes) {
		std::vector<u8> f = good;
		std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<long>(at));
		return f;
	};
	// Swaps in another JSON header with a matching length and keeps the records, so the JSON text
	// is the only thing at fault.
	auto with_header = [&](const std::string &json) {
		std::vector<u8> f(good.begin(), good.begin() + 8);
		const u32 n = static_cast<u32>(json.size());
		for (int i = 0; i < 4; ++i)
			f.push_back(static_cast<u8>(n >> (8 * i)));
		f.insert(f.end(), json.begin(), json.end());
		f.insert(f.end(), good.begin() + static_cast<long>(off[0]), good.end());
		return f;
	};
	// The patches rest on a record's 26-byte header, with len at byte 16 and the event type at
	// byte 20, both little-endian. So {0, 0, 0, 0x10} is a len of 0x10000000, or 268435456, and
	// {0x0f, 0x27} is type 9999. A cut at 10 leaves 2 of the 4 length bytes, and a cut at 20
	// leaves 8 bytes of JSON.
	const struct {
		const char *what;
		std::vector<u8> file;
		// Whole records that must still come out before the error.
		size_t delivered;
		// Where the damaged part starts: 0 for the magic, 8 for the length, 12 for the header, or
		// the record's own offset. Only broken JSON syntax is placed more exactly, at the byte
		// where parsing stops.
		u64 offset;
		std::string message;  // part of the error
	} cases[] = {
		{"empty file", {}, 0, 0, "file ends inside the 8-byte magic"},
		{"another format", patched(0, {'P', 'K', 3, 4}), 0, 0, "not a dravik capture"},
		{"cut in the header length", cut(10), 0, 8, "file ends inside the header length (2 of 4 bytes)"},
		{"header length beyond reason", patched(8, {0xff, 0xff, 0xff, 0x7f}), 0, 8, "beyond the limit"},
		{"cut in the header", cut(20), 0, 12, "cut short after 8"},
		// Where the JSON breaks off: after its 16 bytes.
		{"header not JSON", with_header("{\"cpu_count\": 4,"), 0, 12 + 16, "header is not JSON"},
		{"header not an object", with_header("[1, 2]"), 0, 12, "not a JSON object"},
		{"header number beyond any type", with_header("{\"start_ns\": 8889e333444}"), 0, 12, "number overflow"},
		{"header field of the wrong type", with_header("{\"ring_bytes\": \"big\"}"), 0, 12, "wrong type"},
		{"header count beyond its field", with_header("{\"cpu_count\": 4294967296}"), 0, 12, "cpu_count of the wrong type"},
		{"header time not an integer", with_header("{\"start_ns\": 1.7007e+21}"), 0, 12, "start_ns of the wrong type"},
		{"header count below zero", with_header("{\"ring_bytes\": -1}"), 0, 12, "ring_bytes of the wrong type"},
		{"header version unreadable", with_header("{\"api_version\": \"ten\"}"), 0, 12, "api_version is not a version"},
		{"cut in the second record's header", cut(off[1] + 10), 1, off[1],
		 "record cut short: 10 of the 26 header bytes"},
		{"cut in the third record's values", cut(off[2] + 30), 2, off[2], "only 30 bytes left"},
		// Read as it comes, not allocated whole first.
		{"a long len in a short file", patched(off[2] + 16, {0, 0, 0, 0x10}), 2, off[2], "len 268435456, only"},
		{"a record shorter than its header", patched(off[1] + 16, {5, 0, 0, 0}), 1, off[1],
		 "len 5 shorter than the 26-byte header"},
		{"an unknown event type", patched(off[2] + 20, {0x0f, 0x27}), 2, off[2], "corrupt record"},
		{"a wild length", patched(off[0] + 16, {0xff, 0xff, 0xff, 0xff}), 0, off[0], "beyond any ring"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string p = (dir_ / "damaged.cap").string();
		write_file(p, c.file);
		CaptureReader r(p);
		size_t delivered = 0;
		CaptureRead last;
		// The assignment is the condition: a result that holds a record is true, so last ends up
		// as the first result without one, with its status and error.
		while ((last = r.next()))
			++delivered;
		EXPECT_EQ(delivered, c.delivered);
		ASSERT_EQ(last.status, CaptureStatus::error);
		EXPECT_EQ(last.offset, c.offset);
		// rfind with position 0 can match only at the very start, so this tests for a prefix.
		EXPECT_EQ(last.error.rfind("offset " + std::to_string(c.offset) + ": ", 0), 0u) << last.error;
		EXPECT_NE(last.error.find(c.message), std::string::npos) << last.error;
		EXPECT_EQ(r.next().error, last.error) << "it stays at the damage";
	}
}

TEST_F(CaptureTest, UnknownHeaderFieldsAreIgnored)
{
	std::ostringstream f;
	const std::string json = R"({"ring_bytes": 65536, "written_by": "a later tool"})";
	const u32 n = static_cast<u32>(json.size());
	// The JSON is 51 bytes long, so its length fits in the lowest byte and the other three are
	// zero. They are written as characters, since a string literal "\0" would add nothing.
	f << "DRVKCAP1" << static_cast<char>(n) << '\0' << '\0' << '\0' << json;
	// Reads from memory: the reader takes over the stream, and a plain name replaces the path.
	CaptureReader r(std::make_unique<std::istringstream>(f.str()), "memory");
	ASSERT_TRUE(r.header_ok());
	EXPECT_EQ(r.header().ring_bytes, 65536u);
	EXPECT_EQ(r.next().status, CaptureStatus::end) << "a capture without records";
}

TEST_F(CaptureTest, FilesThatCannotBeOpenedOrCreated)
{
	// A file that cannot be opened throws from the constructor, unlike damage inside an opened
	// file, which next() reports.
	EXPECT_THROW(CaptureReader((dir_ / "missing.cap").string()), std::runtime_error);
	try {
		CaptureWriter w((dir_ / "no" / "such" / "dir.cap").string(), header_);
		// Reached only if the constructor fails to throw.
		ADD_FAILURE();
	} catch (const std::runtime_error &e) {
		EXPECT_NE(std::string(e.what()).find("cannot create"), std::string::npos);
	}
}

// ---- dravik read ----

struct tool_run {
	// The tool's exit status, or -1 if the run did not exit normally; real exit statuses are not
	// negative.
	int status;
	std::string out;
	std::string err;
};

// Runs the tool through the shell with both output streams sent to files in dir. Each call
// overwrites those files, so their text is copied into the result before returning. The arguments
// are passed unquoted and must not contain spaces or shell characters.
tool_run run_tool(const std::string &args, const std::filesystem::path &dir)
{
	const std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
	const std::string cmd = std::string(DRAVIK_BINARY_DIR) + "/tools/dravik/dravik " + args + " >" + out + " 2>" + err;
	const int rc = std::system(cmd.c_str());
	auto text = [](const std::string &p) {
		std::ifstream in(p);
		return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	};
	return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, text(out), text(err)};
}

// A final newline adds no empty line: "a\nb\n" gives two lines, and so does "a\nb".
std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);)
		out.push_back(l);
	return out;
}

class ReadToolTest : public CaptureTest {
protected:
	void SetUp() override
	{
		CaptureTest::SetUp();
		// Skipping here also skips the test body, but TearDown still runs and removes the
		// directory.
		if (!std::filesystem::exists(std::string(DRAVIK_BINARY_DIR) + "/tools/dravik/dravik"))
			GTEST_SKIP() << "the dravik tool is not built";
		write_capture(path_);
	}
};

TEST_F(ReadToolTest, PrintsEveryEventAsTextOrJsonWithoutACpu)
{
	tool_run text = run_tool("read " + path_, dir_);
	EXPECT_EQ(text.status, 0) << text.err;
	const auto lines = lines_of(text.out);
	ASSERT_EQ(lines.size(), 3u);
	for (size_t i = 0; i < lines.size(); ++i) {
		// The capture stores no CPU, so 0 is a filler; the expected line must not depend on it.
		auto ev = decode_event(records_[i], 0);
		ASSERT_TRUE(ev.ok());
		EXPECT_EQ(lines[i], format_capture_text(*ev));
	}
	// 777 is the traced thread's id, the same number the JSON output gives as tid.
	EXPECT_NE(lines[0].find(" 777 < syscall "), std::string::npos) << lines[0];

	tool_run json = run_tool("read --json " + path_, dir_);
	EXPECT_EQ(json.status, 0) << json.err;
	const auto jl = lines_of(json.out);
	ASSERT_EQ(jl.size(), 3u);
	for (const auto &l : jl) {
		auto j = nlohmann::json::parse(l);
		EXPECT_EQ(j.at("tid"), 777);
		EXPECT_FALSE(j.contains("cpu"));
	}

	const std::string out = (dir_ / "out.txt").string();
	// With -o everything goes to the named file, so standard output must stay empty; --header puts
	// a line about the capture ahead of the events.
	tool_run to_file = run_tool("read -o " + out + " --header " + path_, dir_);
	EXPECT_EQ(to_file.status, 0);
	EXPECT_TRUE(to_file.out.empty());
	std::ifstream in(out);
	std::string first;
	std::getline(in, first);
	EXPECT_EQ(first.rfind("# driver 10.2.0+driver, API 10.1.0, schema 4.5.1, 4 CPUs", 0), 0u) << first;
}

TEST_F(ReadToolTest, ADamagedFileIsReportedInOneLineAfterTheEventsBeforeIt)
{
	std::vector<u8> f = read_file(path_);
	// Three bytes less cuts the tail off the third record and leaves the first two whole.
	f.resize(f.size() - 3);
	write_file(path_, f);
	tool_run r = run_tool("read " + path_, dir_);
	EXPECT_EQ(r.status, 1);
	// The two whole events go to standard output and the single error line to standard error, so a
	// pipe still receives what could be read.
	EXPECT_EQ(lines_of(r.out).size(), 2u);
	const auto err = lines_of(r.err);
	ASSERT_EQ(err.size(), 1u) << r.err;
	EXPECT_EQ(err[0].rfind("dravik read: " + path_ + ": offset ", 0), 0u) << err[0];
}

TEST_F(ReadToolTest, BadInvocations)
{
	tool_run missing = run_tool("read " + (dir_ / "missing.cap").string(), dir_);
	EXPECT_EQ(missing.status, 1);
	EXPECT_EQ(lines_of(missing.err).size(), 1u);
	EXPECT_NE(missing.err.find("cannot open"), std::string::npos);

	tool_run no_file = run_tool("read", dir_);
	// Only a non-zero status is required; the exact number is left open.
	EXPECT_NE(no_file.status, 0);

	tool_run help = run_tool("read --help", dir_);
	// Asking for help is a success, and its text goes to standard output.
	EXPECT_EQ(help.status, 0);
	EXPECT_NE(help.out.find("--json"), std::string::npos);
}

}  // namespace
}  // namespace dravik::test
