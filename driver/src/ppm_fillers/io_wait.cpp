// Calls that wait: futex, poll, ppoll, epoll_wait and nanosleep.
#include "driver/schema/ppm_fillers.h"
#include "driver/src/ppm_events/ppm_events.h"
#include "driver/src/ppm_events/ppm_iovec.h"
#include "driver/src/ppm_fillers/io.h"

using io::int_arg;
using io::put_values;
using io::ret;

namespace {

// res, then the descriptor list with what the kernel returned in it.
int poll_common(filler_args *args)
{
	int rc = val_to_ring(args, static_cast<u64>(ret(args)), 0, false, 0);
	return rc != PPM_OK ? rc : poll_parse_fds(args);
}

}  // namespace

int f_sys_futex_x(filler_args *args)
{
	const u16 op = futex_op_to_wire(args->syscall_args[1]);
	return put_values(args, {static_cast<u64>(ret(args)), args->syscall_args[0], op, args->syscall_args[2]});
}

int f_sys_poll_x(filler_args *args)
{
	int rc = poll_common(args);
	return rc != PPM_OK ? rc : val_to_ring(args, args->syscall_args[2], 0, false, 0);
}

// The signal set is 64 bits in memory; the wire carries the low 32.
int f_sys_ppoll_x(filler_args *args)
{
	int rc = poll_common(args);
	if (rc == PPM_OK)
		rc = timespec_parse(args, args->syscall_args[2]);
	if (rc != PPM_OK)
		return rc;
	u64 sigset = 0;
	const user_addr_t uset = args->syscall_args[3];
	if (uset != 0 && ppm_copy_from_user(&sigset, uset, sizeof sigset) != 0)
		sigset = 0;
	return val_to_ring(args, sigset & 0xffffffffULL, 0, false, 0);
}

int f_sys_epoll_wait_x(filler_args *args) { return put_values(args, {static_cast<u64>(ret(args)), int_arg(args, 2)}); }

// The time asked for, not what was left of it.
int f_sys_nanosleep_x(filler_args *args)
{
	int rc = val_to_ring(args, static_cast<u64>(ret(args)), 0, false, 0);
	return rc != PPM_OK ? rc : timespec_parse(args, args->syscall_args[0]);
}
