// io_uring: setup, enter and register.
#include <cstring>

#include "driver/schema/ppm_fillers.h"
#include "driver/src/ppm_fillers/ipc.h"

using ipc::int_arg;
using ipc::put_values;
using ipc::ret;
using ipc::u32_arg;

namespace {

// struct io_uring_params as a 64-bit program lays it out; the kernel reads
// and writes all of it, the ring offsets at its end included.
struct user_io_uring_params {
	u32 sq_entries;
	u32 cq_entries;
	u32 flags;
	u32 sq_thread_cpu;
	u32 sq_thread_idle;
	u32 features;
	u32 wq_fd;
	u32 resv[3];
	u8 sq_off[40];
	u8 cq_off[40];
};
static_assert(sizeof(user_io_uring_params) == 120);

// The enter flags the table names: GETEVENTS, SQ_WAKEUP, SQ_WAIT, EXT_ARG.
constexpr u64 K_IORING_ENTER_KNOWN = 0xf;

}  // namespace

// The parameters are read after the call, where the kernel has stored the
// ring sizes it chose and its features; on a failed call they are the
// program's request as it passed it. Unreadable parameters are zeros.
int f_sys_io_uring_setup_x(filler_args *args)
{
	user_io_uring_params p = {};
	if (ppm_copy_from_user(&p, args->syscall_args[1], sizeof p) != 0)
		memset(&p, 0, sizeof p);
	return put_values(args, {ret(args), u32_arg(args, 0), p.sq_entries, p.cq_entries,
				 io_uring_setup_flags_to_wire(p.flags), p.sq_thread_cpu, p.sq_thread_idle,
				 io_uring_setup_feats_to_wire(p.features)});
}

// sig is the address the program passed for the signal mask (or, with
// IORING_ENTER_EXT_ARG, for the extended argument), in the parameter's 32
// bits; the mask itself is not read.
int f_sys_io_uring_enter_x(filler_args *args)
{
	return put_values(args, {ret(args), int_arg(args, 0), args->syscall_args[1], args->syscall_args[2],
				 args->syscall_args[3] & K_IORING_ENTER_KNOWN, args->syscall_args[4]});
}

// Kernel and wire opcodes coincide.
int f_sys_io_uring_register_x(filler_args *args)
{
	return put_values(args, {ret(args), int_arg(args, 0), u32_arg(args, 1), args->syscall_args[2],
				 args->syscall_args[3]});
}
