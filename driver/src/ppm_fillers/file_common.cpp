// Conversions of file-call arguments to wire values, and what the file
// fillers learn about the descriptor an open returned.
#include "driver/kernel/dcache.h"
#include "driver/kernel/fcntl.h"
#include "driver/kernel/fdtable.h"
#include "driver/kernel/fs.h"
#include "driver/kernel/sched.h"
#include "driver/kernel/sched_signal.h"
#include "driver/src/ppm_fillers/file.h"
#include "driver/src/ppm_fillers/proc.h"

using namespace ppm_file;

namespace {

struct flag_row {
	u32 kernel;
	u32 wire;
};

// Single-bit flags; the access mode and the multi-bit O_SYNC and O_TMPFILE
// are tested apart.
constexpr flag_row k_open_flags[] = {
	{KERNEL_O_CREAT, PPM_O_CREAT},
	{KERNEL_O_APPEND, PPM_O_APPEND},
	{KERNEL_O_DSYNC, PPM_O_DSYNC},
	{KERNEL_O_EXCL, PPM_O_EXCL},
	{KERNEL_O_NONBLOCK, PPM_O_NONBLOCK},
	{KERNEL_O_TRUNC, PPM_O_TRUNC},
	{KERNEL_O_DIRECT, PPM_O_DIRECT},
	{KERNEL_O_DIRECTORY, PPM_O_DIRECTORY},
	{KERNEL_O_LARGEFILE, PPM_O_LARGEFILE},
	{KERNEL_O_CLOEXEC, PPM_O_CLOEXEC},
};

constexpr flag_row k_resolve_flags[] = {
	{KERNEL_RESOLVE_NO_XDEV, PPM_RESOLVE_NO_XDEV},
	{KERNEL_RESOLVE_NO_MAGICLINKS, PPM_RESOLVE_NO_MAGICLINKS},
	{KERNEL_RESOLVE_NO_SYMLINKS, PPM_RESOLVE_NO_SYMLINKS},
	{KERNEL_RESOLVE_BENEATH, PPM_RESOLVE_BENEATH},
	{KERNEL_RESOLVE_IN_ROOT, PPM_RESOLVE_IN_ROOT},
	{KERNEL_RESOLVE_CACHED, PPM_RESOLVE_CACHED},
};

constexpr flag_row k_mknod_types[] = {
	{KERNEL_S_IFREG, PPM_S_IFREG},
	{KERNEL_S_IFCHR, PPM_S_IFCHR},
	{KERNEL_S_IFBLK, PPM_S_IFBLK},
	{KERNEL_S_IFIFO, PPM_S_IFIFO},
	{KERNEL_S_IFSOCK, PPM_S_IFSOCK},
};

// The kernel's AT_* values the fchownat conversion reads.
constexpr u32 KERNEL_AT_SYMLINK_NOFOLLOW = 0x100;
constexpr u32 KERNEL_AT_EMPTY_PATH = 0x1000;

// The legacy mount magic: old programs put it in the top half of the flags.
constexpr u32 MS_MGC_MSK = 0xFFFF0000;
constexpr u32 MS_MGC_VAL = 0xC0ED0000;

bool has_all(u64 flags, u32 bits) { return (flags & bits) == bits; }

}  // namespace

s64 dirfd_to_wire(u64 arg) { return static_cast<s64>(static_cast<s32>(static_cast<u32>(arg))); }

int ppm_file::put_dirfd(filler_args *args, u64 arg) { return put_num(args, static_cast<u64>(dirfd_to_wire(arg))); }

u32 open_flags_to_wire(u64 flags)
{
	u32 wire = 0;
	switch (flags & KERNEL_O_ACCMODE) {
	case KERNEL_O_WRONLY:
		wire = PPM_O_WRONLY;
		break;
	case KERNEL_O_RDWR:
		wire = PPM_O_RDWR;
		break;
	default:  // O_RDONLY, and 3 (neither read nor write)
		wire = PPM_O_RDONLY;
		break;
	}
	for (const auto &row : k_open_flags)
		if (flags & row.kernel)
			wire |= row.wire;
	if (has_all(flags, KERNEL_O_SYNC))
		wire |= PPM_O_SYNC;
	if (has_all(flags, KERNEL_O_TMPFILE))
		wire |= PPM_O_TMPFILE;
	return wire;
}

u32 open_mode_to_wire(u64 flags, u64 mode)
{
	if ((flags & KERNEL_O_CREAT) || has_all(flags, KERNEL_O_TMPFILE))
		return static_cast<u32>(mode & KERNEL_S_IALLUGO);
	return 0;
}

u32 openat2_resolve_to_wire(u64 resolve)
{
	u32 wire = 0;
	for (const auto &row : k_resolve_flags)
		if (resolve & row.kernel)
			wire |= row.wire;
	return wire;
}

u32 mknod_mode_to_wire(u64 mode)
{
	u32 wire = static_cast<u32>(mode & KERNEL_S_IALLUGO);
	u32 type = static_cast<u32>(mode & KERNEL_S_IFMT);
	// mknod makes a regular file when no type is given.
	if (type == 0)
		type = KERNEL_S_IFREG;
	for (const auto &row : k_mknod_types)
		if (type == row.kernel)
			wire |= row.wire;
	return wire;
}

u32 mount_flags_to_wire(u64 flags)
{
	u32 f = static_cast<u32>(flags);
	if ((f & MS_MGC_MSK) == MS_MGC_VAL)
		f &= ~MS_MGC_MSK;
	return f;
}

u32 fchownat_flags_to_wire(u64 flags)
{
	u32 wire = 0;
	if (flags & KERNEL_AT_SYMLINK_NOFOLLOW)
		wire |= PPM_AT_SYMLINK_NOFOLLOW_CHOWN;
	if (flags & KERNEL_AT_EMPTY_PATH)
		wire |= PPM_AT_EMPTY_PATH_CHOWN;
	return wire;
}

void get_dev_ino_overlay_from_fd(s64 fd, u32 *dev, u64 *ino, int *layer)
{
	if (fd < 0 || fd > INT32_MAX)
		return;
	struct files_struct *files = task_files(get_current());
	if (!files)
		return;
	// A glance at the slot under the table's lock, without a reference: the
	// file cannot go away while the lock is held.
	spin_lock_files(files);
	struct file *file = files_lookup_fd_locked(files, static_cast<unsigned int>(fd));
	if (file) {
		*layer = ppm_get_overlay_layer(file);
		struct inode *inode = file_inode(file);
		if (inode) {
			*ino = inode_ino(inode);
			struct super_block *sb = inode_sb(inode);
			if (sb)
				*dev = encode_dev_number(sb_dev(sb));
		}
	}
	spin_unlock_files(files);
}

void get_fd_fmode_created(s64 fd, u32 *flags)
{
	if (fd < 0 || fd > INT32_MAX)
		return;
	struct files_struct *files = task_files(get_current());
	if (!files)
		return;
	spin_lock_files(files);
	struct file *file = files_lookup_fd_locked(files, static_cast<unsigned int>(fd));
	if (file && (file_f_mode(file) & FMODE_CREATED))
		*flags |= PPM_O_F_CREATED;
	spin_unlock_files(files);
}
