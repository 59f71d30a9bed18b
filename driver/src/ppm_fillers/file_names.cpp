// Calls that make, remove, link and rename names, and that mount file
// systems: each writes its result and then its arguments, paths as the
// caller passed them (not resolved), descriptors as the call reads them.
#include "driver/kernel/fcntl.h"
#include "driver/schema/ppm_fillers.h"
#include "driver/src/ppm_fillers/file.h"

using namespace ppm_file;

namespace {

// linkat's directories are written as the whole 64-bit argument, unlike
// every other descriptor argument; only AT_FDCWD in the low half becomes
// -100 whatever the high half holds.
int put_linkat_dirfd(filler_args *args, u64 arg)
{
	const s64 fd = dirfd_to_wire(arg);
	return put_num(args, fd == KERNEL_AT_FDCWD ? static_cast<u64>(fd) : arg);
}

}  // namespace

int f_sys_mkdir_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_res(args));
	FILE_TRY(put_user_str(args, a[0]));
	return put_low32(args, a[1]);
}

int f_sys_mkdirat_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_res(args));
	FILE_TRY(put_dirfd(args, a[0]));
	FILE_TRY(put_user_str(args, a[1]));
	return put_low32(args, a[2]);
}

int f_sys_unlinkat_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_res(args));
	FILE_TRY(put_dirfd(args, a[0]));
	FILE_TRY(put_user_str(args, a[1]));
	return put_num(args, a[2] & PPM_UNLINKAT_FLAGS_MASK);
}

int f_sys_linkat_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_res(args));
	FILE_TRY(put_linkat_dirfd(args, a[0]));
	FILE_TRY(put_user_str(args, a[1]));
	FILE_TRY(put_linkat_dirfd(args, a[2]));
	FILE_TRY(put_user_str(args, a[3]));
	return put_num(args, a[4] & PPM_LINKAT_FLAGS_MASK);
}

namespace {

int put_rename_args(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_res(args));
	FILE_TRY(put_dirfd(args, a[0]));
	FILE_TRY(put_user_str(args, a[1]));
	FILE_TRY(put_dirfd(args, a[2]));
	return put_user_str(args, a[3]);
}

}  // namespace

int f_sys_renameat_x(filler_args *args) { return put_rename_args(args); }

int f_sys_renameat2_x(filler_args *args)
{
	FILE_TRY(put_rename_args(args));
	return put_low32(args, args->syscall_args[4]);
}

int f_sys_symlinkat_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_res(args));
	FILE_TRY(put_user_str(args, a[0]));
	FILE_TRY(put_dirfd(args, a[1]));
	return put_user_str(args, a[2]);
}

// The device argument of mknod is already in the user-space encoding (the
// kernel decodes it with new_decode_dev), the encoding every other device
// number of the wire uses: it is written as the call got it. Encoding it a
// second time would turn 8:1 (0x801) into 0x800001.
int f_sys_mknod_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_res(args));
	FILE_TRY(put_user_str(args, a[0]));
	FILE_TRY(put_num(args, mknod_mode_to_wire(a[1])));
	return put_low32(args, a[2]);
}

int f_sys_mknodat_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_res(args));
	FILE_TRY(put_dirfd(args, a[0]));
	FILE_TRY(put_user_str(args, a[1]));
	FILE_TRY(put_num(args, mknod_mode_to_wire(a[2])));
	return put_low32(args, a[3]);
}

int f_sys_mount_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_res(args));
	FILE_TRY(put_user_str(args, a[0]));
	FILE_TRY(put_user_str(args, a[1]));
	FILE_TRY(put_user_str(args, a[2]));
	return put_num(args, mount_flags_to_wire(a[3]));
}

int f_sys_umount_x(filler_args *args)
{
	FILE_TRY(put_res(args));
	return put_user_str(args, args->syscall_args[0]);
}

int f_sys_umount2_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	FILE_TRY(put_res(args));
	FILE_TRY(put_user_str(args, a[0]));
	return put_num(args, a[1] & PPM_UMOUNT_FLAGS_MASK);
}

// The value of a successful fsconfig: a string for the commands that set
// one (a path is a string too), the bytes of a binary value (as many as aux
// says), nothing for the others or when the call failed.
int f_sys_fsconfig_x(filler_args *args)
{
	const u64 *a = args->syscall_args;
	const s64 res = syscall_result(args);
	const u32 cmd = static_cast<u32>(a[1]);
	FILE_TRY(put_num(args, static_cast<u64>(res)));
	FILE_TRY(put_dirfd(args, a[0]));
	FILE_TRY(put_num(args, cmd));
	FILE_TRY(put_user_str(args, a[2]));
	const bool string_value = cmd == PPM_FSCONFIG_SET_STRING || cmd == PPM_FSCONFIG_SET_PATH ||
				  cmd == PPM_FSCONFIG_SET_PATH_EMPTY;
	if (res >= 0 && cmd == PPM_FSCONFIG_SET_BINARY)
		FILE_TRY(val_to_ring(args, a[3], static_cast<u32>(a[4]), true, 0));
	else
		FILE_TRY(push_empty_param(args));
	if (res >= 0 && string_value)
		FILE_TRY(put_user_str(args, a[3]));
	else
		FILE_TRY(push_empty_param(args));
	return put_low32(args, a[4]);
}
