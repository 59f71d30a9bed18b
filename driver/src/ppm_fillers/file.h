// The file and path fillers: the open family, close, directory, link and
// mount calls, locks, permission and owner changes and the calls that only
// name a descriptor. Their shared conversions of kernel arguments to wire
// values, and the two glances at the descriptor an open returned.
#pragma once

#include "driver/kernel/types.h"
#include "driver/src/ppm_events/ppm_events.h"

// Wire values of the tables these fillers write. Kept in a namespace of
// their own: other filler groups name a few file_flags bits the same way.
namespace ppm_file {

// file_flags. O_RDWR is O_RDONLY | O_WRONLY: the access mode is a number.
enum : u32 {
	PPM_O_NONE = 0,
	PPM_O_RDONLY = 0x1,
	PPM_O_WRONLY = 0x2,
	PPM_O_RDWR = 0x3,
	PPM_O_CREAT = 0x4,
	PPM_O_APPEND = 0x8,
	PPM_O_DSYNC = 0x10,
	PPM_O_EXCL = 0x20,
	PPM_O_NONBLOCK = 0x40,
	PPM_O_SYNC = 0x80,
	PPM_O_TRUNC = 0x100,
	PPM_O_DIRECT = 0x200,
	PPM_O_DIRECTORY = 0x400,
	PPM_O_LARGEFILE = 0x800,
	PPM_O_CLOEXEC = 0x1000,
	PPM_O_TMPFILE = 0x2000,
	PPM_O_F_CREATED = 0x4000,
	PPM_FD_UPPER_LAYER = 0x8000,
	PPM_FD_LOWER_LAYER = 0x10000,
};

// creat_flags.
enum : u16 {
	PPM_FD_UPPER_LAYER_CREAT = 1,
	PPM_FD_LOWER_LAYER_CREAT = 2,
};

// openat2_flags.
enum : u32 {
	PPM_RESOLVE_BENEATH = 0x01,
	PPM_RESOLVE_IN_ROOT = 0x02,
	PPM_RESOLVE_NO_MAGICLINKS = 0x04,
	PPM_RESOLVE_NO_SYMLINKS = 0x08,
	PPM_RESOLVE_NO_XDEV = 0x10,
	PPM_RESOLVE_CACHED = 0x20,
};

// fchownat_flags (AT_SYMLINK_NOFOLLOW differs from the kernel's 0x100).
enum : u32 {
	PPM_AT_SYMLINK_NOFOLLOW_CHOWN = 0x400,
	PPM_AT_EMPTY_PATH_CHOWN = 0x1000,
};

// mknod_mode: the file types (the permission bits equal the kernel's).
enum : u32 {
	PPM_S_IFIFO = 0x1000,
	PPM_S_IFCHR = 0x2000,
	PPM_S_IFBLK = 0x6000,
	PPM_S_IFREG = 0x8000,
	PPM_S_IFSOCK = 0xC000,
};

// Tables whose wire values equal the kernel's, as the masks that keep
// their bits: unlinkat_flags, linkat_flags, newfstatat_flags, umount_flags,
// flock_flags, access_flags, close_range_flags, chmod_mode.
enum : u32 {
	PPM_UNLINKAT_FLAGS_MASK = 0x200,     // AT_REMOVEDIR
	PPM_LINKAT_FLAGS_MASK = 0x1400,      // AT_SYMLINK_FOLLOW, AT_EMPTY_PATH
	PPM_NEWFSTATAT_FLAGS_MASK = 0x1900,  // AT_SYMLINK_NOFOLLOW, AT_NO_AUTOMOUNT, AT_EMPTY_PATH
	PPM_UMOUNT_FLAGS_MASK = 0xF,         // FORCE, DETACH, EXPIRE, NOFOLLOW
	PPM_FLOCK_FLAGS_MASK = 0xF,          // LOCK_SH, LOCK_EX, LOCK_NB, LOCK_UN
	PPM_ACCESS_FLAGS_MASK = 0x7,         // R_OK, W_OK, X_OK
	PPM_CLOSE_RANGE_FLAGS_MASK = 0x6,    // CLOSE_RANGE_UNSHARE, CLOSE_RANGE_CLOEXEC
	PPM_CHMOD_MODE_MASK = 0xFFF,         // permission, set-id and sticky bits
};

// fsconfig_cmds: the commands whose value the event carries.
enum : u32 {
	PPM_FSCONFIG_SET_STRING = 1,
	PPM_FSCONFIG_SET_BINARY = 2,
	PPM_FSCONFIG_SET_PATH = 3,
	PPM_FSCONFIG_SET_PATH_EMPTY = 4,
};

// x0 at exit: the call's result, a descriptor or 0, or a negative error.
inline s64 syscall_result(const filler_args *args)
{
	return args->regs ? static_cast<s64>(args->regs->regs[0]) : 0;
}

// The next parameter: a fixed-size value, or a string the caller passed.
[[nodiscard]] inline int put_num(filler_args *args, u64 value) { return val_to_ring(args, value, 0, false, 0); }
[[nodiscard]] inline int put_user_str(filler_args *args, user_addr_t addr)
{
	return val_to_ring(args, addr, 0, true, 0);
}

[[nodiscard]] inline int put_res(filler_args *args) { return put_num(args, static_cast<u64>(syscall_result(args))); }
[[nodiscard]] inline int put_low32(filler_args *args, u64 arg) { return put_num(args, static_cast<u32>(arg)); }
[[nodiscard]] int put_dirfd(filler_args *args, u64 arg);

}  // namespace ppm_file

// Stops the filler at the first failing write.
#define FILE_TRY(expr)                      \
	do {                                \
		int file_res_ = (expr);     \
		if (file_res_ != PPM_OK)    \
			return file_res_;   \
	} while (0)

// ---- conversions of arguments ----

// A descriptor argument as the call reads it: the low 32 bits, sign-extended
// (so AT_FDCWD is -100).
s64 dirfd_to_wire(u64 arg);

// Kernel open flags to file_flags bits. The created and layer bits are the
// exit fillers' to add.
u32 open_flags_to_wire(u64 flags);
// The mode of an open: the permission, set-id and sticky bits when the open
// may create a file (O_CREAT, or all of O_TMPFILE), else 0.
u32 open_mode_to_wire(u64 flags, u64 mode);
// open_how.resolve to openat2_flags bits.
u32 openat2_resolve_to_wire(u64 resolve);
// A mknod mode to mknod_mode: the permission bits and the type; type 0 is a
// regular file, a type mknod cannot make (directory, link) adds nothing.
u32 mknod_mode_to_wire(u64 mode);
// mount flags: unchanged, but without the legacy magic 0xC0ED in bits 16 to
// 31 (only the low 16 bits are flags then).
u32 mount_flags_to_wire(u64 flags);
// fchownat flags to fchownat_flags bits.
u32 fchownat_flags_to_wire(u64 flags);

// ---- the descriptor an open returned ----

// The device (user-space encoding), inode number and overlay layer of the
// current task's descriptor `fd`. Leaves each output as the caller set it
// (0) when `fd` is no descriptor number (negative, beyond an int), is not
// open, or its file has no inode or super block.
void get_dev_ino_overlay_from_fd(s64 fd, u32 *dev, u64 *ino, int *layer);
// Adds O_F_CREATED to *flags when descriptor `fd` of the current task names
// a file its open created.
void get_fd_fmode_created(s64 fd, u32 *flags);
