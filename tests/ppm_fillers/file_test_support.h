// Shared set-up of the file and path filler tests: strings in the task's
// memory, files on plain and overlay file systems installed as descriptors,
// and the written parameters compared with expected ones encoded at the
// width of the row's types.
#pragma once

#include <optional>
#include <variant>

#include "driver/kernel/dcache.h"
#include "driver/kernel/fs.h"
#include "driver/kernel/sim/sim_net.h"
#include "driver/src/ppm_fillers/file.h"
#include "tests/ppm_fillers/proc_test_support.h"

namespace file_test {

using namespace std::string_literals;
using namespace ppm_file;
using proc_test::written;

constexpr unsigned long EXT4_MAGIC = 0xEF53;

// An expected parameter: a number, encoded at the parameter's width, or
// the exact bytes of a variable-length value ("" for an empty parameter).
using param = std::variant<u64, std::string>;

// A C string as the record holds it, with its NUL.
inline std::string cstr(const std::string &s) { return s + '\0'; }

inline std::string encode(u32 type, u64 v)
{
	const u32 n = ppm_param_type_fixed_size(type);
	return std::string(reinterpret_cast<const char *>(&v), n);
}

// Every parameter of the event, in order, against `want`.
inline void expect_params(const written &w, const std::vector<param> &want, const std::string &what = "")
{
	const ppm_event_desc &row = g_event_info[w.type];
	ASSERT_EQ(w.values.size(), want.size()) << what << ": event " << w.type;
	for (size_t i = 0; i < want.size(); ++i) {
		const std::string expected = std::holds_alternative<u64>(want[i])
						     ? encode(row.params[i].type, std::get<u64>(want[i]))
						     : std::get<std::string>(want[i]);
		EXPECT_EQ(w.values[i], expected) << what << ": " << row.name << " parameter " << row.params[i].name;
	}
}

// The layer a test file lies on.
enum class layer { none, upper, lower };

struct file_spec {
	std::string path = "/data/file";
	u32 dev = (8u << 20) | 1;  // 8:1, the kernel's encoding
	unsigned long ino = 1234;
	layer on = layer::none;
	bool created = false;    // FMODE_CREATED
	bool no_inode = false;   // the file has no inode
	bool no_sb = false;      // its inode has no super block
	bool upper_ino_zero = false;  // the upper copy's inode number is 0
	int path_error = 0;      // d_path fails with it
};

class FileFillerTest : public proc_test::ProcFillerTest {
protected:
	static constexpr user_addr_t STR_A = 0x700000;
	static constexpr user_addr_t STR_B = 0x701000;
	static constexpr user_addr_t STR_C = 0x702000;
	static constexpr user_addr_t HOW = 0x710000;
	static constexpr user_addr_t UNMAPPED = 0x7ff000;

	void TearDown() override
	{
		EXPECT_EQ(sim::held_file_refs(), 0) << "a filler kept a file reference";
		EXPECT_EQ(sim::files_locks_held(), 0) << "a filler kept the descriptor table locked";
		EXPECT_EQ(sim::unlocked_fd_lookups(), 0) << "a slot was read without the table's lock";
	}

	// A system call exit whose lengths array lies, as in a ring, after room
	// for the record's header (a filler's fault logs the header's bytes).
	filler_args syscall_exit(u32 type, s64 ret, std::initializer_list<u64> sc_args = {})
	{
		filler_args a = ProcFillerTest::syscall_exit(type, ret, sc_args);
		a.buffer += PPM_HEADER_LEN;
		return a;
	}

	void user_str(user_addr_t addr, const std::string &s) { sim::map_user_bytes(task, addr, s.c_str(), s.size() + 1); }

	// A file as `shape` describes it, installed as descriptor `fd`.
	struct file *install(int fd, const file_spec &shape = {})
	{
		const unsigned long magic = shape.on == layer::none ? EXT4_MAGIC : OVERLAYFS_SUPER_MAGIC;
		super_block *sb = sim::new_super_block(magic, shape.dev);
		struct inode *inode = nullptr;
		if (!shape.no_inode) {
			inode = sim::new_inode(shape.no_sb ? nullptr : sb, {.ino = shape.ino});
			if (shape.on == layer::upper) {
				super_block *upper_sb = sim::new_super_block(EXT4_MAGIC, shape.dev);
				struct inode *real = sim::new_inode(upper_sb, {.ino = shape.upper_ino_zero ? 0 : shape.ino + 1});
				sim::set_ovl_upperdentry(inode, sim::new_dentry("upper", real, upper_sb, nullptr));
			}
		}
		struct dentry *parent = sim::new_dentry("", nullptr, sb, nullptr);
		const std::string name = shape.path.substr(shape.path.rfind('/') + 1);
		struct dentry *d = sim::new_dentry(name, inode, sb, parent);
		struct file *f = sim::new_path_file(shape.path, d, inode, shape.path_error);
		if (shape.created)
			f->f_mode |= FMODE_CREATED;
		sim::install_fd(task, fd, f);
		return f;
	}
};

}  // namespace file_test
