// Calls that act on other processes or on the caller's own setting:
// signals sent, process tracing, namespaces, process control and process
// descriptors.
#include "driver/schema/ppm_fillers.h"
#include "driver/src/ppm_fillers/cred.h"
#include "driver/src/ppm_fillers/proc.h"

using cred_fill::int_arg;
using cred_fill::put;
using cred_fill::put_user_str;
using cred_fill::ret;
using cred_fill::ret_int;
using cred_fill::u32_arg;

namespace {

struct ptrace_row {
	u64 kernel;
	u16 wire;
};

constexpr ptrace_row k_ptrace_requests[] = {
	{KERNEL_PTRACE_TRACEME, 1},
	{KERNEL_PTRACE_PEEKTEXT, 2},
	{KERNEL_PTRACE_PEEKDATA, 3},
	{KERNEL_PTRACE_PEEKUSR, 4},
	{KERNEL_PTRACE_POKETEXT, 5},
	{KERNEL_PTRACE_POKEDATA, 6},
	{KERNEL_PTRACE_POKEUSR, 7},
	{KERNEL_PTRACE_CONT, 8},
	{KERNEL_PTRACE_KILL, 9},
	{KERNEL_PTRACE_SINGLESTEP, 10},
	{KERNEL_PTRACE_ATTACH, 11},
	{KERNEL_PTRACE_DETACH, 12},
	{KERNEL_PTRACE_SYSCALL, 13},
	{KERNEL_PTRACE_SETOPTIONS, 14},
	{KERNEL_PTRACE_GETEVENTMSG, 15},
	{KERNEL_PTRACE_GETSIGINFO, 16},
	{KERNEL_PTRACE_SETSIGINFO, 17},
	{KERNEL_PTRACE_GETREGSET, 18},
	{KERNEL_PTRACE_SETREGSET, 19},
	{KERNEL_PTRACE_SEIZE, 20},
	{KERNEL_PTRACE_INTERRUPT, 21},
	{KERNEL_PTRACE_LISTEN, 22},
	{KERNEL_PTRACE_PEEKSIGINFO, 23},
	{KERNEL_PTRACE_GETSIGMASK, 24},
	{KERNEL_PTRACE_SETSIGMASK, 25},
	{KERNEL_PTRACE_SYSEMU, 36},
	{KERNEL_PTRACE_SYSEMU_SINGLESTEP, 37},
};

constexpr u64 KERNEL_PIDFD_NONBLOCK = 0x800;  // O_NONBLOCK's value

// A signal number travels in its low byte.
u64 sig_arg(const filler_args *args, int n) { return args->syscall_args[n] & 0xFF; }

// addr and data of ptrace. A request that failed did nothing with them.
// What data means depends on the request: the address where a peek left
// its word, a signal to deliver with the resuming requests, otherwise a
// plain value.
int ptrace_addr_and_data(filler_args *args)
{
	if (ret(args) < 0) {
		CRED_TRY(val_to_ring(args, 0, 0, false, PPM_PTRACE_IDX_UINT64));
		return val_to_ring(args, 0, 0, false, PPM_PTRACE_IDX_UINT64);
	}
	CRED_TRY(val_to_ring(args, args->syscall_args[2], 0, false, PPM_PTRACE_IDX_UINT64));
	const u64 request = args->syscall_args[0];
	const u64 data = args->syscall_args[3];
	switch (request) {
	case KERNEL_PTRACE_PEEKTEXT:
	case KERNEL_PTRACE_PEEKDATA:
	case KERNEL_PTRACE_PEEKUSR: {
		// The peeked word is the event's point: without it, no event.
		u64 word = 0;
		if (ppm_copy_from_user(&word, data, sizeof word) != 0)
			return PPM_ERR_USER_MEMORY;
		return val_to_ring(args, word, 0, false, PPM_PTRACE_IDX_UINT64);
	}
	case KERNEL_PTRACE_CONT:
	case KERNEL_PTRACE_SINGLESTEP:
	case KERNEL_PTRACE_DETACH:
	case KERNEL_PTRACE_SYSCALL:
		return val_to_ring(args, data, 0, false, PPM_PTRACE_IDX_SIGTYPE);
	default:
		return val_to_ring(args, data, 0, false, PPM_PTRACE_IDX_UINT64);
	}
}

}  // namespace

u16 ptrace_request_to_wire(u64 request)
{
	for (const auto &row : k_ptrace_requests)
		if (row.kernel == request)
			return row.wire;
	return PPM_PTRACE_UNKNOWN;
}

u32 pidfd_open_flags_to_wire(u64 flags) { return (flags & KERNEL_PIDFD_NONBLOCK) ? u32{PPM_PIDFD_NONBLOCK} : 0u; }

int f_sys_kill_x(filler_args *args)
{
	CRED_TRY(put(args, static_cast<u64>(ret(args))));
	CRED_TRY(put(args, int_arg(args, 0)));
	return put(args, sig_arg(args, 1));
}

// tkill(tid, sig) has kill's shape.
int f_sys_tkill_x(filler_args *args) { return f_sys_kill_x(args); }

int f_sys_tgkill_x(filler_args *args)
{
	CRED_TRY(put(args, static_cast<u64>(ret(args))));
	CRED_TRY(put(args, int_arg(args, 0)));
	CRED_TRY(put(args, int_arg(args, 1)));
	return put(args, sig_arg(args, 2));
}

int f_sys_ptrace_x(filler_args *args)
{
	CRED_TRY(put(args, static_cast<u64>(ret(args))));
	CRED_TRY(ptrace_addr_and_data(args));
	CRED_TRY(put(args, ptrace_request_to_wire(args->syscall_args[0])));
	return put(args, int_arg(args, 1));
}

int f_sys_setns_x(filler_args *args)
{
	CRED_TRY(put(args, static_cast<u64>(ret(args))));
	CRED_TRY(put(args, int_arg(args, 0)));
	return put(args, clone_flags_to_wire(args->syscall_args[1]));
}

int f_sys_unshare_x(filler_args *args)
{
	CRED_TRY(put(args, static_cast<u64>(ret(args))));
	return put(args, clone_flags_to_wire(args->syscall_args[0]));
}

// arg2 is a name for the two name options, a value the kernel stored for
// PR_GET_CHILD_SUBREAPER, and the plain argument for every other option.
int f_sys_prctl_x(filler_args *args)
{
	CRED_TRY(put(args, ret_int(args)));
	const u32 option = static_cast<u32>(u32_arg(args, 0));
	CRED_TRY(put(args, option));
	const u64 arg2 = args->syscall_args[1];
	switch (option) {
	case KERNEL_PR_SET_NAME:
	case KERNEL_PR_GET_NAME:
		CRED_TRY(put_user_str(args, arg2));
		return put(args, 0);
	case KERNEL_PR_GET_CHILD_SUBREAPER: {
		CRED_TRY(push_empty_param(args));
		s32 value = 0;
		if (ppm_copy_from_user(&value, arg2, sizeof value) != 0)
			value = 0;
		return put(args, static_cast<u64>(static_cast<s64>(value)));
	}
	default:
		CRED_TRY(push_empty_param(args));
		return put(args, arg2);
	}
}

int f_sys_pidfd_open_x(filler_args *args)
{
	CRED_TRY(put(args, static_cast<u64>(ret(args))));
	CRED_TRY(put(args, int_arg(args, 0)));
	return put(args, pidfd_open_flags_to_wire(args->syscall_args[1]));
}

int f_sys_pidfd_getfd_x(filler_args *args)
{
	CRED_TRY(put(args, static_cast<u64>(ret(args))));
	CRED_TRY(put(args, int_arg(args, 0)));
	CRED_TRY(put(args, int_arg(args, 1)));
	return put(args, args->syscall_args[2]);
}
