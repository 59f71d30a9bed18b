// Calls that move bytes through descriptors: plain and positioned reads and
// writes, their vectored forms, transfers between descriptors and between
// processes, and lseek.
#include <cstring>

#include "driver/schema/ppm_fillers.h"
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/ppm_events/ppm_events.h"
#include "driver/src/ppm_events/ppm_iovec.h"
#include "driver/src/ppm_fillers/io.h"

using io::fd_arg;
using io::int_arg;
using io::put_values;
using io::ret;

namespace {

// The serializer takes a u32 length and cuts it further by the snap length
// and the room left, so a longer request only needs to stay long.
inline u32 clamp_len(u64 len) { return len > 0xffffffffULL ? 0xffffffffU : static_cast<u32>(len); }

// res, data, fd, size: the read side reports the bytes the kernel filled,
// the write side the bytes the program handed over, all of them when the
// call failed or wrote nothing, so that the attempt is seen.
int rw_common(filler_args *args, bool write_side)
{
	args->snaplen_fd = static_cast<s32>(args->syscall_args[0]);
	const s64 res = ret(args);
	int rc = val_to_ring(args, static_cast<u64>(res), 0, false, 0);
	if (rc != PPM_OK)
		return rc;
	if (res > 0 || write_side) {
		const u64 len = res > 0 ? static_cast<u64>(res) : args->syscall_args[2];
		args->apply_snaplen = true;
		rc = val_to_ring(args, args->syscall_args[1], clamp_len(len), true, 0);
	} else {
		rc = push_empty_param(args);
	}
	if (rc != PPM_OK)
		return rc;
	return put_values(args, {fd_arg(args, 0), args->syscall_args[2]});
}

// res, size, data, fd: the buffers as the kernel filled them, no more than
// it read.
int readv_common(filler_args *args)
{
	const s64 res = ret(args);
	int rc = val_to_ring(args, static_cast<u64>(res), 0, false, 0);
	if (rc != PPM_OK)
		return rc;
	if (res > 0) {
		rc = parse_readv_writev_bufs(args, args->syscall_args[1], args->syscall_args[2], res,
					     IOV_PUSH_SIZE | IOV_PUSH_DATA);
	} else {
		rc = val_to_ring(args, 0, 0, false, 0);
		if (rc == PPM_OK)
			rc = push_empty_param(args);
	}
	if (rc != PPM_OK)
		return rc;
	return val_to_ring(args, fd_arg(args, 0), 0, false, 0);
}

// res, data, fd, size: the start of what the program handed over, whatever
// was written, and the total it asked for. An unreadable vector still
// leaves an event: the failed call is what a consumer wants to see.
int writev_common(filler_args *args)
{
	int rc = val_to_ring(args, static_cast<u64>(ret(args)), 0, false, 0);
	if (rc != PPM_OK)
		return rc;
	const s64 snaplen = args->consumer ? READ_ONCE(args->consumer->snaplen) : SNAPLEN_DEFAULT;
	rc = parse_readv_writev_bufs(args, args->syscall_args[1], args->syscall_args[2], snaplen,
				     IOV_PUSH_DATA | IOV_WRITE_SIDE);
	if (rc == PPM_ERR_USER_MEMORY)
		rc = push_empty_param(args);
	if (rc != PPM_OK)
		return rc;
	rc = val_to_ring(args, fd_arg(args, 0), 0, false, 0);
	if (rc != PPM_OK)
		return rc;
	// The first pass's gathered bytes are in the ring by now; the array is
	// copied again over them.
	rc = parse_readv_writev_bufs(args, args->syscall_args[1], args->syscall_args[2], snaplen,
				     IOV_PUSH_SIZE | IOV_WRITE_SIDE);
	if (rc == PPM_ERR_USER_MEMORY)
		rc = val_to_ring(args, 0, 0, false, 0);
	return rc;
}

// res, pid, data: the local vector, no more than was transferred. Argument
// 0 is the other process, not a descriptor.
int process_vm_common(filler_args *args)
{
	const s64 res = ret(args);
	int rc = put_values(args, {static_cast<u64>(res), int_arg(args, 0)});
	if (rc != PPM_OK)
		return rc;
	if (res <= 0)
		return push_empty_param(args);
	return parse_readv_writev_bufs(args, args->syscall_args[1], args->syscall_args[2], res,
				       IOV_PUSH_DATA | IOV_NO_FD);
}

// pread64, pwrite64, preadv and pwritev: the position follows the rest.
inline int with_pos(filler_args *args, int rc)
{
	return rc != PPM_OK ? rc : val_to_ring(args, args->syscall_args[3], 0, false, 0);
}

}  // namespace

int f_sys_read_x(filler_args *args) { return rw_common(args, false); }
int f_sys_write_x(filler_args *args) { return rw_common(args, true); }
int f_sys_pread64_x(filler_args *args) { return with_pos(args, rw_common(args, false)); }
int f_sys_pwrite64_x(filler_args *args) { return with_pos(args, rw_common(args, true)); }

int f_sys_readv_x(filler_args *args) { return readv_common(args); }
int f_sys_preadv_x(filler_args *args) { return with_pos(args, readv_common(args)); }
int f_sys_writev_x(filler_args *args) { return writev_common(args); }
int f_sys_pwritev_x(filler_args *args) { return with_pos(args, writev_common(args)); }

int f_sys_process_vm_readv_x(filler_args *args) { return process_vm_common(args); }
int f_sys_process_vm_writev_x(filler_args *args) { return process_vm_common(args); }

// The offset is read after the call, so it is where the next transfer
// starts.
int f_sys_sendfile_x(filler_args *args)
{
	u64 offset = 0;
	const user_addr_t uoff = args->syscall_args[2];
	if (uoff != 0 && ppm_copy_from_user(&offset, uoff, sizeof offset) != 0)
		offset = 0;
	const u64 res = static_cast<u64>(ret(args));
	return put_values(args, {res, offset, fd_arg(args, 0), fd_arg(args, 1), args->syscall_args[3]});
}

int f_sys_splice_x(filler_args *args)
{
	return put_values(args, {static_cast<u64>(ret(args)), fd_arg(args, 0), fd_arg(args, 2), args->syscall_args[4],
				 splice_flags_to_wire(args->syscall_args[5])});
}

// The offsets are the pointers the program passed, not what they point to.
int f_sys_copy_file_range_x(filler_args *args)
{
	return put_values(args, {static_cast<u64>(ret(args)), fd_arg(args, 2), args->syscall_args[3], fd_arg(args, 0),
				 args->syscall_args[1], args->syscall_args[4]});
}

int f_sys_lseek_x(filler_args *args)
{
	return put_values(args, {static_cast<u64>(ret(args)), fd_arg(args, 0), args->syscall_args[1],
				 lseek_whence_to_wire(args->syscall_args[2])});
}
