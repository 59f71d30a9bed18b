// The generator refuses data the tables must never hold: each case damages
// one line of a copy of the data files and expects the build step to fail
// with a message that names the fault.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

// Runs the Python schema generator on a private copy of the data files and judges it by exit
// status and error output. The fixture copies the files, damage() edits one of them, and
// generate() starts the script through the shell and collects its stderr. One test expects the
// untouched data to build; the other walks a table of single edits that must each be refused. The
// script itself is run from the source tree, found by going up three levels from this source file,
// and just its input and output lie in the temporary directory.
const fs::path kSchemaDir = fs::path(__FILE__).parent_path().parent_path().parent_path() / "driver" / "schema";

std::string read_file(const fs::path &p)
{
	std::ifstream in(p);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

class SchemaGenerator : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(fs::exists(kSchemaDir / "gen_schema.py")) << kSchemaDir;
		// The process id and the test name keep test processes running at the same time out of
		// each other's directory.
		dir_ = fs::temp_directory_path() /
		       ("dravik_schema_gen_" + std::to_string(getpid()) + "_" +
			testing::UnitTest::GetInstance()->current_test_info()->name());
		// Needed for more than leftovers: SetUp also runs again for each damage case, and
		// copy_file reports an error when the target already exists.
		fs::remove_all(dir_);
		fs::create_directories(dir_);
		for (const char *f : {"events.tbl", "fillers.tbl", "syscalls.tbl", "values.tbl", "dyn.tbl",
				      "ppm_events_public.h"})
			fs::copy_file(kSchemaDir / f, dir_ / f);
	}
	void TearDown() override { fs::remove_all(dir_); }

	// Replaces the first occurrence of `from` in one data file.
	void damage(const char *file, std::string_view from, std::string_view to)
	{
		std::string text = read_file(dir_ / file);
		size_t at = text.find(from);
		// If the data files change so that the pattern is gone, the case must fail here; otherwise
		// it would run the generator on undamaged data.
		ASSERT_NE(at, std::string::npos) << file << ": " << from;
		text.replace(at, from.size(), to);
		// The temporary stream is closed at the end of this statement, so the script started later
		// reads the complete file.
		std::ofstream(dir_ / file) << text;
	}

	// Exit status of the generator; its stderr in `err`.
	int generate(std::string &err)
	{
		fs::path log = dir_ / "stderr.txt";
		// The single quotes keep paths with spaces in one piece when the shell splits the command.
		std::string cmd = "python3 '" + (kSchemaDir / "gen_schema.py").string() + "' --src '" +
				  dir_.string() + "' --out '" + (dir_ / "out").string() + "' 2>'" + log.string() + "'";
		int status = std::system(cmd.c_str());
		err = read_file(log);
		// A generator ended by a signal has no exit status and yields -1, which the tests can't
		// mistake for success.
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

	fs::path dir_;
};

TEST_F(SchemaGenerator, AcceptsTheRealData)
{
	std::string err;
	ASSERT_EQ(generate(err), 0) << err;
	EXPECT_TRUE(fs::exists(dir_ / "out" / "schema_tables.cpp"));
	EXPECT_TRUE(fs::exists(dir_ / "out" / "ppm_fillers.h"));
	EXPECT_TRUE(fs::exists(dir_ / "out" / "ppm_value_tables.h"));
	// Checks the content as well as the presence of the header: a filler named in the data must
	// come out as a declaration.
	EXPECT_NE(read_file(dir_ / "out" / "ppm_fillers.h").find("int f_sys_open_x(filler_args *args);"),
		  std::string::npos);
}

// One edit and the complaint it must cause. `from` has to occur in `file`, and its first
// occurrence is the one replaced; `message` is a fragment to look for in stderr, not the full
// text.
struct damage_case {
	const char *what;
	const char *file;
	const char *from;
	const char *to;
	const char *message;
};

// Each edit is meant to break one rule while keeping the others. The first case leaves enter type
// 6 and sets exit to 9, where 6 + 1 = 7 is required; the second uses 7 and 8, so the pair is still
// consecutive and the odd enter type is what fails. The long event name has 32 characters, one
// above the limit.
const damage_case kDamage[] = {
	{"exit not enter + 1", "syscalls.tbl", "63\tread\t0x1\t6\t7\t3", "63\tread\t0x1\t6\t9\t3",
	 "is not enter type 6 + 1"},
	{"odd enter type", "syscalls.tbl", "63\tread\t0x1\t6\t7\t3", "63\tread\t0x1\t7\t8\t3",
	 "not an even event type"},
	{"routed to an exit without filler", "syscalls.tbl", "63\tread\t0x1\t6\t7\t3", "63\tbrk\t0x1\t10\t11\t3",
	 "has no filler"},
	{"duplicate syscall code", "syscalls.tbl", "1\t-\t0x0\t0\t0\t160", "1\t-\t0x0\t0\t0\t159",
	 "syscall_code 159 already used"},
	{"code out of range", "syscalls.tbl", "1\t-\t0x0\t0\t0\t160", "1\t-\t0x0\t0\t0\t394", "outside 1..393"},
	{"keep and shed together", "syscalls.tbl", "63\tread\t0x1\t", "63\tread\t0x7\t", "UF_KEEP and UF_SHED"},
	{"unknown parameter type", "events.tbl", "res:ERRNO:d, fd:FD:d", "res:ERRNO:d, fd:FDX:d",
	 "unknown parameter type FDX"},
	{"event name too long", "events.tbl", "1\tsyscall\t", "1\tsyscall_with_a_name_of_32_charsX\t",
	 "longer than 31"},
	{"parameter name too long", "events.tbl", "nativeID:UINT16:d", "nativeID_and_then_some_more_chars:UINT16:d",
	 "longer than 31"},
	{"missing event row", "events.tbl", "453\tkeyctl", "#453\tkeyctl", "453 event rows, expected 454"},
	{"unknown value table", "events.tbl", "FLAGS32:h:file_flags", "FLAGS32:h:file_flagz",
	 "unknown value table file_flagz"},
	{"dynamic count differs", "events.tbl", "sockopt_dynamic_param/5", "sockopt_dynamic_param/4",
	 "count 4 differs"},
	{"relative path to a non-descriptor", "events.tbl", "oldpath:FSRELPATH:-:dir=1", "oldpath:FSRELPATH:-:dir=0",
	 "does not name a descriptor"},
	{"value table too long", "values.tbl", "@access_flags\t4", "@access_flags\t3", "declares 3 rows but has 4"},
	{"value table too short", "values.tbl", "@access_flags\t4", "@access_flags\t5", "declares 5 rows but has 4"},
	{"autofill id above 5", "fillers.tbl", "67\tf_sys_autofill\t0\t-1,0", "67\tf_sys_autofill\t0\t-1,6",
	 "autofill id 6 outside -2..5"},
	{"autofill id below -2", "fillers.tbl", "67\tf_sys_autofill\t0\t-1,0", "67\tf_sys_autofill\t0\t-3,0",
	 "autofill id -3 outside -2..5"},
	{"autofill count differs from parameters", "fillers.tbl", "67\tf_sys_autofill\t0\t-1,0",
	 "67\tf_sys_autofill\t0\t-1", "1 autofill descriptors for 2 parameters"},
	{"one filler, two ids", "fillers.tbl", "\tf_sys_empty\t2\t-\n", "\tf_sys_empty\t3\t-\n", "has ids"},
	{"dynamic entry never written", "dyn.tbl", "bpf_dynamic_param\t0\tFD\td", "bpf_dynamic_param\t0\tDYN\td",
	 "could never be written"},
};

TEST_F(SchemaGenerator, RejectsDamagedData)
{
	for (const damage_case &c : kDamage) {
		SCOPED_TRACE(c.what);
		// Restores the data files, so that each case contains its own damage and none from the
		// cases before it.
		SetUp();
		damage(c.file, c.from, c.to);
		std::string err;
		// Any non-zero result counts as refusal, so the two searches below make sure it was
		// refused for the expected reason and in the expected file.
		EXPECT_NE(generate(err), 0);
		EXPECT_NE(err.find(c.message), std::string::npos) << err;
		EXPECT_NE(err.find(c.file), std::string::npos) << err;
	}
}

}  // namespace
