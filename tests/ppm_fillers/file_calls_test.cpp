// The fillers of the calls that name, link, mount, lock, check and change
// files, and of those that only name a descriptor: each call's arguments
// against the parameters written, one row per case.
#include "driver/kernel/fcntl.h"
#include "tests/ppm_fillers/file_test_support.h"

namespace file_test {
namespace {

// Feeds simulated system call exits to the file-call fillers and compares the complete list of
// written parameters with the expected one. SetUp places three strings and a byte array in the
// task's memory; the case tables refer to them by address in the arguments and by content in the
// expected values. A case goes through syscall_exit, the filler and expect_params, which encodes
// expected numbers at the width given by the event's row. fsconfig has a table of its own because
// its command decides which parameter receives the value.
constexpr u64 AT_FDCWD_ARG = static_cast<u64>(-100);
// Fits a parameter of any width up to 8, because encode keeps the low bytes: a 4-byte parameter is
// expected to hold FF FF FF FF.
constexpr u64 MINUS_ONE = static_cast<u64>(-1);

class PathFillers : public FileFillerTest {
protected:
	static constexpr user_addr_t BIN = 0x703000;

	void SetUp() override
	{
		FileFillerTest::SetUp();
		user_str(STR_A, "/src/old");
		user_str(STR_B, "/dst/new");
		user_str(STR_C, "ext4");
		// Four bytes more than the 16 the fsconfig case asks for, so a copy that ignored the given
		// length would show up as extra bytes.
		const u8 bin[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
		sim::map_user_bytes(task, BIN, bin, sizeof bin);
	}
};

// Many arguments carry bits that must not reach the record: close gets 0x100000003 and writes 3,
// flock gets 0x16 and writes 6, mount gets 0xC0ED0001 and writes 1. Others are translated:
// fchownat gets 0x100 and writes 0x400. unlinkat writes the directory 0xFFFFFFFF as -1, while
// linkat writes it unchanged.
TEST_F(PathFillers, EachCallsParameters)
{
	const std::string a = cstr("/src/old"), b = cstr("/dst/new"), c = cstr("ext4");
	const u64 fdcwd = static_cast<u64>(-100);
	struct {
		const char *name;
		int (*filler)(filler_args *);
		u32 type;
		// A failed call returns a negative error number. Its input arguments are still expected in
		// the record, but getcwd's path is expected empty, although the buffer is readable.
		s64 ret;
		std::vector<u64> args;
		// The length counts too: a filler that writes one parameter more or less than listed fails
		// the case.
		std::vector<param> want;  // every parameter, the result first
	} cases[] = {
		{"close", f_sys_close_x, 5, 0, {0x100000003}, {u64{0}, u64{3}}},
		{"close of a bad descriptor", f_sys_close_x, 5, -EBADF, {0xFFFFFFFF}, {static_cast<u64>(-EBADF), MINUS_ONE}},
		{"close_range", f_sys_close_range_x, 451, 0, {3, 0xFFFFFFFF, 1 | 2 | 4 | 8},
		 {u64{0}, u64{3}, u64{0xFFFFFFFF}, u64{6}}},
		{"mkdir", f_sys_mkdir_x, 277, 0, {STR_A, 0x1000001ED}, {u64{0}, a, u64{0x1ED}}},
		{"mkdirat", f_sys_mkdirat_x, 305, -EEXIST, {AT_FDCWD_ARG, STR_A, 0755},
		 {static_cast<u64>(-EEXIST), fdcwd, a, u64{0755}}},
		{"unlinkat", f_sys_unlinkat_x, 303, 0, {0xFFFFFFFF, STR_A, 0x200 | 0x100},
		 {u64{0}, MINUS_ONE, a, u64{0x200}}},
		// linkat's directories keep their whole argument, unless it is AT_FDCWD.
		{"linkat", f_sys_linkat_x, 311, 0, {0xFFFFFFFF, STR_A, 0x12345678FFFFFF9C, STR_B, 0x1400 | 0x100},
		 {u64{0}, u64{0xFFFFFFFF}, a, fdcwd, b, u64{0x1400}}},
		{"renameat", f_sys_renameat_x, 177, 0, {3, STR_A, 0x1FFFFFF9C, STR_B}, {u64{0}, u64{3}, a, fdcwd, b}},
		{"renameat2", f_sys_renameat2_x, 319, 0, {3, STR_A, 4, STR_B, 0x100000002},
		 {u64{0}, u64{3}, a, u64{4}, b, u64{2}}},
		{"symlinkat", f_sys_symlinkat_x, 181, 0, {STR_A, 4, STR_B}, {u64{0}, a, u64{4}, b}},
		// The device argument is written in its own (user-space) encoding.
		{"mknod of a character device", f_sys_mknod_x, 415, 0, {STR_A, KERNEL_S_IFCHR | 0600, 0x103},
		 {u64{0}, a, u64{0x2180}, u64{0x103}}},
		{"mknodat of a FIFO", f_sys_mknodat_x, 417, 0, {AT_FDCWD_ARG, STR_A, KERNEL_S_IFIFO | 0644, 0},
		 {u64{0}, fdcwd, a, u64{0x11A4}, u64{0}}},
		{"mknodat of a block device with a wide minor", f_sys_mknodat_x, 417, 0,
		 {3, STR_A, KERNEL_S_IFBLK | 0660, 0x1234501}, {u64{0}, u64{3}, a, u64{0x61B0}, u64{0x1234501}}},
		{"mount with the legacy magic", f_sys_mount_x, 257, 0, {STR_B, STR_A, STR_C, 0xC0ED0001}, {u64{0}, b, a, c, u64{1}}},
		{"mount without a source", f_sys_mount_x, 257, 0, {0, STR_A, STR_C, 0x1000 | 0x4000},
		 {u64{0}, ""s, a, c, u64{0x5000}}},
		{"umount", f_sys_umount_x, 387, -EBUSY, {STR_A}, {static_cast<u64>(-EBUSY), a}},
		{"umount2", f_sys_umount2_x, 391, 0, {STR_A, 0x12}, {u64{0}, a, u64{2}}},
		{"flock", f_sys_flock_x, 243, 0, {3, 0x16}, {u64{0}, u64{3}, u64{6}}},
		{"access", f_sys_access_x, 265, -EACCES, {STR_A, 0x100000004 | 0x8},
		 {static_cast<u64>(-EACCES), a, u64{4}}},
		{"chmod", f_sys_chmod_x, 315, 0, {STR_A, 0104755}, {u64{0}, a, u64{04755}}},
		{"fchmod", f_sys_fchmod_x, 317, 0, {3, 0644}, {u64{0}, u64{3}, u64{0644}}},
		{"fchmodat", f_sys_fchmodat_x, 313, 0, {AT_FDCWD_ARG, STR_A, 01777}, {u64{0}, fdcwd, a, u64{01777}}},
		{"chown", f_sys_chown_x, 379, 0, {STR_A, 1000, 0xFFFFFFFF}, {u64{0}, a, u64{1000}, u64{0xFFFFFFFF}}},
		{"lchown", f_sys_lchown_x, 381, 0, {STR_A, 0x100000000 | 7, 8}, {u64{0}, a, u64{7}, u64{8}}},
		{"fchown", f_sys_fchown_x, 383, 0, {3, 5, 6}, {u64{0}, u64{3}, u64{5}, u64{6}}},
		{"fchownat without following links", f_sys_fchownat_x, 385, 0, {AT_FDCWD_ARG, STR_A, 0, 0, 0x100},
		 {u64{0}, fdcwd, a, u64{0}, u64{0}, u64{0x400}}},
		{"fchownat of the descriptor itself", f_sys_fchownat_x, 385, 0, {3, 0, 1, 2, 0x1000 | 0x200},
		 {u64{0}, u64{3}, ""s, u64{1}, u64{2}, u64{0x1000}}},
		{"newfstatat", f_sys_newfstatat_x, 419, 0, {3, STR_A, 0x7000, 0x100 | 0x800 | 0x1000 | 0x200},
		 {u64{0}, u64{3}, a, u64{0x1900}}},
		{"fstat", f_sys_fstat_x, 71, 0, {0x100000007}, {u64{0}, u64{7}}},
		{"getdents", f_sys_getdents_x, 237, 48, {7, 0x7000, 4096}, {u64{48}, u64{7}}},
		{"getdents64", f_sys_getdents64_x, 239, 0, {7, 0x7000, 4096}, {u64{0}, u64{7}}},
		{"fchdir", f_sys_fchdir_x, 97, -ENOTDIR, {7}, {static_cast<u64>(-ENOTDIR), u64{7}}},
		{"getcwd", f_sys_getcwd_x, 93, 9, {STR_A, 4096}, {u64{9}, a}},
		{"getcwd that failed", f_sys_getcwd_x, 93, -ERANGE, {STR_A, 2}, {static_cast<u64>(-ERANGE), ""s}},
		{"an unreadable path", f_sys_unlinkat_x, 303, -EFAULT, {3, UNMAPPED, 0},
		 {static_cast<u64>(-EFAULT), u64{3}, ""s, u64{0}}},
	};
	for (const auto &k : cases) {
		filler_args args = syscall_exit(k.type, k.ret);
		// The arguments sit in a vector, which cannot be passed as the initializer_list
		// syscall_exit takes, so they are copied in afterwards. A row may not list more than
		// syscall_args holds.
		for (size_t i = 0; i < k.args.size(); ++i)
			args.syscall_args[i] = k.args[i];
		written w = run_ok(k.filler, args);
		expect_params(w, k.want, k.name);
	}
}

// The value goes to the byte parameter for command 2, to the string parameter for 1, 3 and 4, and
// to neither for the other commands here or when the call failed. The unused parameter is still
// written, empty, so that the ones after it keep their positions.
TEST_F(PathFillers, FsconfigValueByCommand)
{
	const std::string key = cstr("/src/old"), str = cstr("/dst/new");
	const std::string bin16 = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"s;
	struct {
		const char *name;
		s64 ret;
		u32 cmd;
		user_addr_t value;
		// The length for binary bytes (16 of the 20 mapped), the directory for a path, the
		// descriptor itself for command 5. It is expected in the record even when the value is
		// left out.
		u32 aux;
		std::string bytebuf, charbuf;
	} cases[] = {
		{"set a flag", 0, 0, 0, 0, "", ""},
		{"set a string", 0, 1, STR_B, 0, "", str},
		{"set binary bytes", 0, 2, BIN, 16, bin16, ""},
		{"set a path", 0, 3, STR_B, static_cast<u32>(-100), "", str},
		{"set an empty path", 0, 4, STR_B, 3, "", str},
		{"set a descriptor", 0, 5, 0, 7, "", ""},
		{"create", 0, 6, 0, 0, "", ""},
		{"a command no table names", 0, 99, STR_B, 0, "", ""},
		{"a string that was refused", -EINVAL, 1, STR_B, 0, "", ""},
		{"bytes that were refused", -EINVAL, 2, BIN, 16, "", ""},
		{"binary bytes the task cannot read", 0, 2, UNMAPPED, 16, "", ""},
	};
	for (const auto &c : cases) {
		written w = run_ok(f_sys_fsconfig_x, syscall_exit(373, c.ret, {3, c.cmd, STR_A, c.value, c.aux}));
		expect_params(w, {static_cast<u64>(c.ret), u64{3}, u64{c.cmd}, key, c.bytebuf, c.charbuf, u64{c.aux}},
			      c.name);
	}
}

}  // namespace
}  // namespace file_test
