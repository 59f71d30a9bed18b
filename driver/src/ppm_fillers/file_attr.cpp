// Calls that close descriptors, lock files, check access, change modes and
// owners, and the calls whose event names only the descriptor they used.
#include "driver/schema/ppm_fillers.h"
#include "driver/src/ppm_fillers/file.h"

using namespace ppm_file;

namespace {

// The result and the descriptor argument, nothing more.
int result_and_fd(filler_args *args)
{
	FILE_TRY(put_res(args));
	// The descriptor is an int, so its low 32 bits are sign-extended: 0xffffffff is written as -1.
	return put_dirfd(args, args->syscall_args[0]);
}

// A path, an owner and a group.
int result_path_uid_gid(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_res(args));
	FILE_TRY(put_user_str(args, a[0]));
	// An owner or group of -1 asks chown to leave that id alone, so it is an ordinary value here.
	FILE_TRY(put_low32(args, a[1]));
	return put_low32(args, a[2]);
}

}  // namespace

int f_sys_close_x(filler_args *args) { return result_and_fd(args); }
int f_sys_fstat_x(filler_args *args) { return result_and_fd(args); }
int f_sys_getdents_x(filler_args *args) { return result_and_fd(args); }
int f_sys_getdents64_x(filler_args *args) { return result_and_fd(args); }
int f_sys_fchdir_x(filler_args *args) { return result_and_fd(args); }

int f_sys_close_range_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_res(args));
	// Both bounds are unsigned, so they do not go through put_dirfd: a last descriptor of ~0U,
	// meaning no upper limit, would turn into -1.
	FILE_TRY(put_low32(args, a[0]));
	FILE_TRY(put_low32(args, a[1]));
	return put_num(args, a[2] & PPM_CLOSE_RANGE_FLAGS_MASK);
}

// The buffer holds the directory only when the call succeeded.
int f_sys_getcwd_x(filler_args *args)
{
	const s64 res = syscall_result(args);
	FILE_TRY(put_num(args, static_cast<u64>(res)));
	// A failed call still writes a second parameter, an empty one, so the event keeps its shape.
	if (res < 0)
		return push_empty_param(args);
	return put_user_str(args, args->syscall_args[0]);
}

int f_sys_flock_x(filler_args *args)
{
	FILE_TRY(result_and_fd(args));
	// The kernel's own bits go out under a mask, without translation; bits outside the mask are
	// dropped silently.
	return put_num(args, args->syscall_args[1] & PPM_FLOCK_FLAGS_MASK);
}

int f_sys_access_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_res(args));
	FILE_TRY(put_user_str(args, a[0]));
	// F_OK is 0, so a plain existence check is written as 0.
	return put_num(args, static_cast<u32>(a[1]) & PPM_ACCESS_FLAGS_MASK);
}

int f_sys_chmod_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_res(args));
	FILE_TRY(put_user_str(args, a[0]));
	return put_num(args, a[1] & PPM_CHMOD_MODE_MASK);
}

int f_sys_fchmod_x(filler_args *args)
{
	FILE_TRY(result_and_fd(args));
	return put_num(args, args->syscall_args[1] & PPM_CHMOD_MODE_MASK);
}

int f_sys_fchmodat_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_res(args));
	// AT_FDCWD arrives as 0xffffff9c in the low half and is written as -100.
	FILE_TRY(put_dirfd(args, a[0]));
	FILE_TRY(put_user_str(args, a[1]));
	return put_num(args, a[2] & PPM_CHMOD_MODE_MASK);
}

// chown follows a symbolic link and lchown does not; the parameters are the same for both.
int f_sys_chown_x(filler_args *args) { return result_path_uid_gid(args); }
int f_sys_lchown_x(filler_args *args) { return result_path_uid_gid(args); }

int f_sys_fchown_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	// This consumes argument 0, so the owner and group follow from arguments 1 and 2.
	FILE_TRY(result_and_fd(args));
	FILE_TRY(put_low32(args, a[1]));
	return put_low32(args, a[2]);
}

int f_sys_fchownat_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_res(args));
	FILE_TRY(put_dirfd(args, a[0]));
	FILE_TRY(put_user_str(args, a[1]));
	FILE_TRY(put_low32(args, a[2]));
	FILE_TRY(put_low32(args, a[3]));
	// These flags are translated bit by bit, not masked: 0x100 and 0x1000 have wire values of
	// their own, and other bits vanish.
	return put_num(args, fchownat_flags_to_wire(a[4]));
}

int f_sys_newfstatat_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_res(args));
	FILE_TRY(put_dirfd(args, a[0]));
	FILE_TRY(put_user_str(args, a[1]));
	// Argument 2, the stat buffer, is skipped; the flags are argument 3.
	return put_num(args, a[3] & PPM_NEWFSTATAT_FLAGS_MASK);
}
