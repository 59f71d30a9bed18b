// The open family: open, creat, openat, openat2 and open_by_handle_at. The
// enter events carry the arguments as the call got them; the exit events add
// what the returned descriptor names: whether the open created the file,
// which overlay layer it is on, its device and inode.
#include "driver/kernel/dcache.h"
#include "driver/kernel/err.h"
#include "driver/kernel/fcntl.h"
#include "driver/kernel/fs.h"
#include "driver/schema/ppm_fillers.h"
#include "driver/src/ppm_fillers/file.h"
#include "driver/src/ppm_fillers/proc.h"

using namespace ppm_file;

namespace {

// What an exit event tells about the descriptor the open returned.
struct opened_file {
	u32 flags;  // file_flags with the created and layer bits
	u32 dev;
	u64 ino;
	int layer;
};

opened_file look_at_opened(s64 fd, u64 kernel_flags)
{
	opened_file o{0, 0, 0, PPM_NOT_OVERLAY_FS};
	get_dev_ino_overlay_from_fd(fd, &o.dev, &o.ino, &o.layer);
	o.flags = open_flags_to_wire(kernel_flags);
	get_fd_fmode_created(fd, &o.flags);
	if (o.layer == PPM_OVERLAY_UPPER)
		o.flags |= PPM_FD_UPPER_LAYER;
	else if (o.layer == PPM_OVERLAY_LOWER)
		o.flags |= PPM_FD_LOWER_LAYER;
	return o;
}

int put_dev_ino(filler_args *args, const opened_file &o)
{
	FILE_TRY(put_num(args, o.dev));
	return put_num(args, o.ino);
}

// openat2 cannot be described without its open_how: the record is dropped
// when it cannot be read.
int copy_open_how(user_addr_t addr, user_open_how *how)
{
	return ppm_copy_from_user(how, addr, sizeof *how) == 0 ? PPM_OK : PPM_ERR_USER_MEMORY;
}

}  // namespace

int f_sys_open_e(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_user_str(args, a[0]));
	FILE_TRY(put_num(args, open_flags_to_wire(a[1])));
	return put_num(args, open_mode_to_wire(a[1], a[2]));
}

int f_sys_open_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	const s64 fd = syscall_result(args);
	FILE_TRY(put_num(args, static_cast<u64>(fd)));
	FILE_TRY(put_user_str(args, a[0]));
	const opened_file o = look_at_opened(fd, a[1]);
	FILE_TRY(put_num(args, o.flags));
	FILE_TRY(put_num(args, open_mode_to_wire(a[1], a[2])));
	return put_dev_ino(args, o);
}

int f_sys_creat_e(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_user_str(args, a[0]));
	return put_num(args, a[1] & KERNEL_S_IALLUGO);
}

int f_sys_creat_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	const s64 fd = syscall_result(args);
	FILE_TRY(put_num(args, static_cast<u64>(fd)));
	FILE_TRY(put_user_str(args, a[0]));
	FILE_TRY(put_num(args, a[1] & KERNEL_S_IALLUGO));
	u32 dev = 0;
	u64 ino = 0;
	int layer = PPM_NOT_OVERLAY_FS;
	get_dev_ino_overlay_from_fd(fd, &dev, &ino, &layer);
	FILE_TRY(put_num(args, dev));
	FILE_TRY(put_num(args, ino));
	u16 creat_flags = 0;
	if (layer == PPM_OVERLAY_UPPER)
		creat_flags = PPM_FD_UPPER_LAYER_CREAT;
	else if (layer == PPM_OVERLAY_LOWER)
		creat_flags = PPM_FD_LOWER_LAYER_CREAT;
	return put_num(args, creat_flags);
}

int f_sys_openat_e(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_num(args, static_cast<u64>(dirfd_to_wire(a[0]))));
	FILE_TRY(put_user_str(args, a[1]));
	FILE_TRY(put_num(args, open_flags_to_wire(a[2])));
	return put_num(args, open_mode_to_wire(a[2], a[3]));
}

int f_sys_openat_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	const s64 fd = syscall_result(args);
	FILE_TRY(put_num(args, static_cast<u64>(fd)));
	FILE_TRY(put_num(args, static_cast<u64>(dirfd_to_wire(a[0]))));
	FILE_TRY(put_user_str(args, a[1]));
	const opened_file o = look_at_opened(fd, a[2]);
	FILE_TRY(put_num(args, o.flags));
	FILE_TRY(put_num(args, open_mode_to_wire(a[2], a[3])));
	return put_dev_ino(args, o);
}

int f_sys_openat2_e(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_num(args, static_cast<u64>(dirfd_to_wire(a[0]))));
	FILE_TRY(put_user_str(args, a[1]));
	user_open_how how{};
	FILE_TRY(copy_open_how(a[2], &how));
	FILE_TRY(put_num(args, open_flags_to_wire(how.flags)));
	FILE_TRY(put_num(args, open_mode_to_wire(how.flags, how.mode)));
	return put_num(args, openat2_resolve_to_wire(how.resolve));
}

int f_sys_openat2_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	const s64 fd = syscall_result(args);
	FILE_TRY(put_num(args, static_cast<u64>(fd)));
	FILE_TRY(put_num(args, static_cast<u64>(dirfd_to_wire(a[0]))));
	FILE_TRY(put_user_str(args, a[1]));
	user_open_how how{};
	FILE_TRY(copy_open_how(a[2], &how));
	const opened_file o = look_at_opened(fd, how.flags);
	FILE_TRY(put_num(args, o.flags));
	FILE_TRY(put_num(args, open_mode_to_wire(how.flags, how.mode)));
	FILE_TRY(put_num(args, openat2_resolve_to_wire(how.resolve)));
	return put_dev_ino(args, o);
}

int f_sys_open_by_handle_at_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	const s64 fd = syscall_result(args);
	FILE_TRY(put_num(args, static_cast<u64>(fd)));
	FILE_TRY(put_num(args, static_cast<u64>(dirfd_to_wire(a[0]))));
	const opened_file o = look_at_opened(fd, a[2]);
	FILE_TRY(put_num(args, o.flags));
	// The handle names no path: the opened file's own is the one to show.
	// A reference keeps the file across d_path, whatever another thread of
	// the task does with the descriptor meanwhile.
	const char *path = nullptr;
	if (fd > 0 && fd <= INT32_MAX) {
		struct file *file = fget(static_cast<unsigned int>(fd));
		if (file) {
			char *p = file_path(file, args->string_storage, STR_STORAGE_SIZE);
			if (!IS_ERR_OR_NULL(p))
				path = p;
			fput(file);
		}
	}
	if (path)
		FILE_TRY(put_num(args, reinterpret_cast<u64>(path)));
	else
		FILE_TRY(push_empty_param(args));
	return put_dev_ino(args, o);
}
