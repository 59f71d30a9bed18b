// The conversions of file-call arguments to wire values, and the wire
// constants the fillers use against the value tables consumers decode with.
#include <cstring>

#include "driver/kernel/fcntl.h"
#include "tests/ppm_fillers/file_test_support.h"

namespace file_test {
namespace {

// Tests the argument conversions as plain functions, without a task or an event, and then compares
// the wire constants with the tables consumers decode with. The first three tests pass kernel
// values in and expect wire values out, including inputs whose bits have to be dropped. The last
// one looks constants up by table and name in g_value_tables, so that a constant changed on one
// side alone fails. It also rebuilds the fillers' masks from the table rows.
TEST(FileValues, OpenFlags)
{
	struct {
		const char *name;
		u64 kernel;
		u32 wire;
	} cases[] = {
		{"read-only", KERNEL_O_RDONLY, PPM_O_RDONLY},
		{"write-only", KERNEL_O_WRONLY, PPM_O_WRONLY},
		{"read-write", KERNEL_O_RDWR, PPM_O_RDWR},
		{"access mode 3 counts as read-only", 3, PPM_O_RDONLY},
		{"create exclusive", KERNEL_O_WRONLY | KERNEL_O_CREAT | KERNEL_O_EXCL, PPM_O_WRONLY | PPM_O_CREAT | PPM_O_EXCL},
		{"append, truncate, non-blocking", KERNEL_O_APPEND | KERNEL_O_TRUNC | KERNEL_O_NONBLOCK,
		 PPM_O_RDONLY | PPM_O_APPEND | PPM_O_TRUNC | PPM_O_NONBLOCK},
		{"dsync alone", KERNEL_O_DSYNC, PPM_O_RDONLY | PPM_O_DSYNC},
		{"sync includes dsync", KERNEL_O_SYNC, PPM_O_RDONLY | PPM_O_SYNC | PPM_O_DSYNC},
		{"the sync bit without dsync is not sync", KERNEL___O_SYNC, PPM_O_RDONLY},
		{"directory is not tmpfile", KERNEL_O_DIRECTORY, PPM_O_RDONLY | PPM_O_DIRECTORY},
		{"tmpfile includes directory", KERNEL_O_TMPFILE | KERNEL_O_RDWR, PPM_O_RDWR | PPM_O_TMPFILE | PPM_O_DIRECTORY},
		{"the tmpfile bit without directory is not tmpfile", KERNEL___O_TMPFILE, PPM_O_RDONLY},
		{"direct, large file, close-on-exec", KERNEL_O_DIRECT | KERNEL_O_LARGEFILE | KERNEL_O_CLOEXEC,
		 PPM_O_RDONLY | PPM_O_DIRECT | PPM_O_LARGEFILE | PPM_O_CLOEXEC},
		{"dropped: noctty, async, nofollow, noatime, path",
		 KERNEL_O_NOCTTY | KERNEL_FASYNC | KERNEL_O_NOFOLLOW | KERNEL_O_NOATIME | KERNEL_O_PATH, PPM_O_RDONLY},
		{"bits above 32 are not flags", 1ULL << 40 | KERNEL_O_WRONLY, PPM_O_WRONLY},
	};
	for (const auto &c : cases)
		EXPECT_EQ(open_flags_to_wire(c.kernel), c.wire) << c.name;
}

// A mode counts when the flags contain O_CREAT or the complete O_TMPFILE, and is written as 0
// otherwise, so stray values a caller passed do not reach the record.
TEST(FileValues, OpenMode)
{
	EXPECT_EQ(open_mode_to_wire(KERNEL_O_CREAT, 0644), 0644u);
	// Set-user-ID, set-group-ID and sticky bits are kept along with the permissions: 0107755 loses
	// 0100000 and leaves 07755.
	EXPECT_EQ(open_mode_to_wire(KERNEL_O_CREAT, 0107755), 07755u) << "type bits are not part of it";
	EXPECT_EQ(open_mode_to_wire(KERNEL_O_TMPFILE | KERNEL_O_RDWR, 0600), 0600u);
	// O_TMPFILE contains the directory bit, so this bit alone must not be taken for it. The next
	// check does the same for the other half.
	EXPECT_EQ(open_mode_to_wire(KERNEL_O_DIRECTORY, 0600), 0u);
	EXPECT_EQ(open_mode_to_wire(KERNEL___O_TMPFILE, 0600), 0u);
	EXPECT_EQ(open_mode_to_wire(KERNEL_O_RDWR, 0777), 0u) << "no mode without a create";
}

TEST(FileValues, ResolveMknodMountChownAndDirfd)
{
	EXPECT_EQ(openat2_resolve_to_wire(KERNEL_RESOLVE_NO_XDEV), u32{PPM_RESOLVE_NO_XDEV});
	EXPECT_EQ(openat2_resolve_to_wire(KERNEL_RESOLVE_NO_MAGICLINKS), u32{PPM_RESOLVE_NO_MAGICLINKS});
	EXPECT_EQ(openat2_resolve_to_wire(KERNEL_RESOLVE_NO_SYMLINKS), u32{PPM_RESOLVE_NO_SYMLINKS});
	EXPECT_EQ(openat2_resolve_to_wire(KERNEL_RESOLVE_BENEATH), u32{PPM_RESOLVE_BENEATH});
	EXPECT_EQ(openat2_resolve_to_wire(KERNEL_RESOLVE_IN_ROOT), u32{PPM_RESOLVE_IN_ROOT});
	// The unknown bit 0x40 and bit 33, above the 32-bit wire value, are both dropped.
	EXPECT_EQ(openat2_resolve_to_wire(KERNEL_RESOLVE_CACHED | 0x40 | 1ULL << 33), u32{PPM_RESOLVE_CACHED});

	// A mode without a type is written as a regular file, while a directory or symbolic link type
	// is dropped and leaves the permission bits alone. For a FIFO, 0x1000 | 0644 (0x1A4) gives
	// 0x11A4.
	struct {
		u64 mode;
		u32 wire;
	} mknod[] = {
		{KERNEL_S_IFIFO | 0644, 0x11A4},
		{0644, PPM_S_IFREG | 0644},  // no type: a regular file
		{KERNEL_S_IFREG | 04755, PPM_S_IFREG | 04755},
		{KERNEL_S_IFCHR | 0600, PPM_S_IFCHR | 0600},
		{KERNEL_S_IFBLK | 0660, PPM_S_IFBLK | 0660},
		{KERNEL_S_IFSOCK | 0777, PPM_S_IFSOCK | 0777},
		{KERNEL_S_IFDIR | 0755, 0755},
		{KERNEL_S_IFLNK | 0777, 0777},
	};
	for (const auto &c : mknod)
		EXPECT_EQ(mknod_mode_to_wire(c.mode), c.wire) << std::oct << c.mode;

	// The old magic number fills the top 16 bits. When they are exactly 0xC0ED they are removed,
	// so 0xC0ED0001 becomes 1; otherwise the flags pass through whole, as the last of these checks
	// shows.
	EXPECT_EQ(mount_flags_to_wire(0xC0ED0001), 1u);
	EXPECT_EQ(mount_flags_to_wire(0xC0ED0000 | 0x1000 | 0x20), 0x1020u);
	// 0x200000 lies in the upper half too, so that half cannot simply be cut off.
	EXPECT_EQ(mount_flags_to_wire(0x200000 | 0x4000 | 0x1000), 0x205000u) << "MS_RELATIME | MS_REC | MS_BIND";
	EXPECT_EQ(mount_flags_to_wire(0xC0EE0001), 0xC0EE0001u) << "not the magic";

	// This flag has a different value on the wire: 0x100 goes in and 0x400 comes out.
	EXPECT_EQ(fchownat_flags_to_wire(0x100), u32{PPM_AT_SYMLINK_NOFOLLOW_CHOWN});
	EXPECT_EQ(fchownat_flags_to_wire(0x1000 | 0x100 | 0x200),
		  u32{PPM_AT_EMPTY_PATH_CHOWN | PPM_AT_SYMLINK_NOFOLLOW_CHOWN});
	// As an input, 0x400 is an unknown bit and is dropped, although the same number is the wire
	// value of the no-follow flag.
	EXPECT_EQ(fchownat_flags_to_wire(0x400), 0u);

	// The descriptor is the low 32 bits read as a signed number, so 0xFFFFFF9C gives -100 whether
	// the high half is set or clear, and 0x1234567800000003 gives 3.
	EXPECT_EQ(dirfd_to_wire(static_cast<u64>(-100)), -100);
	EXPECT_EQ(dirfd_to_wire(0xFFFFFF9Cu), -100) << "AT_FDCWD with a clear high half";
	EXPECT_EQ(dirfd_to_wire(0xFFFFFFFFu), -1);
	EXPECT_EQ(dirfd_to_wire(0x1234567800000003ULL), 3);
}

// The constants the fillers write are the rows of the tables consumers
// decode with.
TEST(FileValues, WireConstantsAreTheTablesRows)
{
	// Returns an empty optional for an unknown table or name, so that a missing row cannot be
	// mistaken for one whose value is 0.
	auto row = [](const char *table, const char *name) -> std::optional<u64> {
		for (size_t t = 0; t < g_value_tables_count; ++t) {
			if (strcmp(g_value_tables[t].name, table) != 0)
				continue;
			// The row list has no length; a null name marks its end.
			for (const value_name_entry *r = g_value_tables[t].rows; r->name; ++r)
				if (strcmp(r->name, name) == 0)
					return r->value;
		}
		return std::nullopt;
	};
	struct {
		const char *table;
		const char *name;
		u64 value;
	} cases[] = {
		{"file_flags", "O_NONE", PPM_O_NONE},
		{"file_flags", "O_RDONLY", PPM_O_RDONLY},
		{"file_flags", "O_WRONLY", PPM_O_WRONLY},
		{"file_flags", "O_RDWR", PPM_O_RDWR},
		{"file_flags", "O_CREAT", PPM_O_CREAT},
		{"file_flags", "O_APPEND", PPM_O_APPEND},
		{"file_flags", "O_DSYNC", PPM_O_DSYNC},
		{"file_flags", "O_EXCL", PPM_O_EXCL},
		{"file_flags", "O_NONBLOCK", PPM_O_NONBLOCK},
		{"file_flags", "O_SYNC", PPM_O_SYNC},
		{"file_flags", "O_TRUNC", PPM_O_TRUNC},
		{"file_flags", "O_DIRECT", PPM_O_DIRECT},
		{"file_flags", "O_DIRECTORY", PPM_O_DIRECTORY},
		{"file_flags", "O_LARGEFILE", PPM_O_LARGEFILE},
		{"file_flags", "O_CLOEXEC", PPM_O_CLOEXEC},
		{"file_flags", "O_TMPFILE", PPM_O_TMPFILE},
		{"file_flags", "O_F_CREATED", PPM_O_F_CREATED},
		{"file_flags", "FD_UPPER_LAYER", PPM_FD_UPPER_LAYER},
		{"file_flags", "FD_LOWER_LAYER", PPM_FD_LOWER_LAYER},
		{"creat_flags", "FD_UPPER_LAYER_CREAT", PPM_FD_UPPER_LAYER_CREAT},
		{"creat_flags", "FD_LOWER_LAYER_CREAT", PPM_FD_LOWER_LAYER_CREAT},
		{"openat2_flags", "RESOLVE_BENEATH", PPM_RESOLVE_BENEATH},
		{"openat2_flags", "RESOLVE_IN_ROOT", PPM_RESOLVE_IN_ROOT},
		{"openat2_flags", "RESOLVE_NO_MAGICLINKS", PPM_RESOLVE_NO_MAGICLINKS},
		{"openat2_flags", "RESOLVE_NO_SYMLINKS", PPM_RESOLVE_NO_SYMLINKS},
		{"openat2_flags", "RESOLVE_NO_XDEV", PPM_RESOLVE_NO_XDEV},
		{"openat2_flags", "RESOLVE_CACHED", PPM_RESOLVE_CACHED},
		{"fchownat_flags", "AT_SYMLINK_NOFOLLOW", PPM_AT_SYMLINK_NOFOLLOW_CHOWN},
		{"fchownat_flags", "AT_EMPTY_PATH", PPM_AT_EMPTY_PATH_CHOWN},
		{"mknod_mode", "S_IFIFO", PPM_S_IFIFO},
		{"mknod_mode", "S_IFCHR", PPM_S_IFCHR},
		{"mknod_mode", "S_IFBLK", PPM_S_IFBLK},
		{"mknod_mode", "S_IFREG", PPM_S_IFREG},
		{"mknod_mode", "S_IFSOCK", PPM_S_IFSOCK},
		{"fsconfig_cmds", "FSCONFIG_SET_STRING", PPM_FSCONFIG_SET_STRING},
		{"fsconfig_cmds", "FSCONFIG_SET_BINARY", PPM_FSCONFIG_SET_BINARY},
		{"fsconfig_cmds", "FSCONFIG_SET_PATH", PPM_FSCONFIG_SET_PATH},
		{"fsconfig_cmds", "FSCONFIG_SET_PATH_EMPTY", PPM_FSCONFIG_SET_PATH_EMPTY},
	};
	// Comparing optionals makes a missing row fail like a wrong value, and the message names the
	// table and the constant.
	for (const auto &c : cases)
		EXPECT_EQ(row(c.table, c.name), std::optional<u64>(c.value)) << c.table << " " << c.name;

	// A mask keeps exactly the bits of its table's rows.
	struct {
		const char *table;
		// The bits a filler keeps from the call's argument.
		u64 mask;
	} masks[] = {
		{"unlinkat_flags", PPM_UNLINKAT_FLAGS_MASK},   {"linkat_flags", PPM_LINKAT_FLAGS_MASK},
		{"newfstatat_flags", PPM_NEWFSTATAT_FLAGS_MASK}, {"umount_flags", PPM_UMOUNT_FLAGS_MASK},
		{"flock_flags", PPM_FLOCK_FLAGS_MASK},         {"access_flags", PPM_ACCESS_FLAGS_MASK},
		{"close_range_flags", PPM_CLOSE_RANGE_FLAGS_MASK}, {"chmod_mode", PPM_CHMOD_MODE_MASK},
	};
	for (const auto &m : masks) {
		// Collects the bits of the table's rows. If no table has the name, this stays 0 and a mask
		// that is not 0 fails the comparison.
		u64 bits = 0;
		for (size_t t = 0; t < g_value_tables_count; ++t)
			if (strcmp(g_value_tables[t].name, m.table) == 0)
				for (const value_name_entry *r = g_value_tables[t].rows; r->name; ++r)
					bits |= r->value;
		// Equality catches both directions: a mask bit without a row, which consumers could not
		// name, and a row whose bit the filler would drop.
		EXPECT_EQ(bits, m.mask) << m.table;
	}
}

}  // namespace
}  // namespace file_test
