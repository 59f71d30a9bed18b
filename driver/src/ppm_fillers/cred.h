// The credential and system-control fillers: identity changes and queries,
// limits, signals sent, namespaces, process tracing, process control, keys,
// seccomp and bpf, and module loading. The wire conversions of their
// arguments, and the small readers of arguments and result they share.
#pragma once

#include "driver/kernel/types.h"
#include "driver/src/ppm_events/ppm_events.h"

// ---- kernel values (AArch64) the conversions read ----

// ptrace requests of the generic ABI and of arm64's own (SYSEMU).
enum : u64 {
	KERNEL_PTRACE_TRACEME = 0,
	KERNEL_PTRACE_PEEKTEXT = 1,
	KERNEL_PTRACE_PEEKDATA = 2,
	KERNEL_PTRACE_PEEKUSR = 3,
	KERNEL_PTRACE_POKETEXT = 4,
	KERNEL_PTRACE_POKEDATA = 5,
	KERNEL_PTRACE_POKEUSR = 6,
	KERNEL_PTRACE_CONT = 7,
	KERNEL_PTRACE_KILL = 8,
	KERNEL_PTRACE_SINGLESTEP = 9,
	KERNEL_PTRACE_ATTACH = 16,
	KERNEL_PTRACE_DETACH = 17,
	KERNEL_PTRACE_SYSCALL = 24,
	KERNEL_PTRACE_SYSEMU = 31,
	KERNEL_PTRACE_SYSEMU_SINGLESTEP = 32,
	KERNEL_PTRACE_SETOPTIONS = 0x4200,
	KERNEL_PTRACE_GETEVENTMSG = 0x4201,
	KERNEL_PTRACE_GETSIGINFO = 0x4202,
	KERNEL_PTRACE_SETSIGINFO = 0x4203,
	KERNEL_PTRACE_GETREGSET = 0x4204,
	KERNEL_PTRACE_SETREGSET = 0x4205,
	KERNEL_PTRACE_SEIZE = 0x4206,
	KERNEL_PTRACE_INTERRUPT = 0x4207,
	KERNEL_PTRACE_LISTEN = 0x4208,
	KERNEL_PTRACE_PEEKSIGINFO = 0x4209,
	KERNEL_PTRACE_GETSIGMASK = 0x420a,
	KERNEL_PTRACE_SETSIGMASK = 0x420b,
};

// prctl options the filler looks into.
enum : u32 {
	KERNEL_PR_SET_NAME = 15,
	KERNEL_PR_GET_NAME = 16,
	KERNEL_PR_GET_CHILD_SUBREAPER = 37,
};

// Resources of the limit calls: 0 (RLIMIT_CPU) to 15 (RLIMIT_RTTIME).
constexpr u32 KERNEL_RLIM_NLIMITS = 16;

// ---- wire values ----

constexpr u8 PPM_RLIMIT_UNKNOWN = 255;
constexpr u16 PPM_PTRACE_UNKNOWN = 0;

// Selectors of ptrace_dynamic_param and keyctl_dynamic_param.
enum : u8 {
	PPM_PTRACE_IDX_UINT64 = 0,
	PPM_PTRACE_IDX_SIGTYPE = 1,
	PPM_KEYCTL_IDX_INT = 0,
	PPM_KEYCTL_IDX_STR = 1,
};

// Wire bits of delete_module_flags and pidfd_open_flags.
enum : u32 {
	PPM_DELETE_MODULE_O_TRUNC = 1,
	PPM_DELETE_MODULE_O_NONBLOCK = 2,
	PPM_PIDFD_NONBLOCK = 1,
};

// ---- conversions ----

// A resource below 16 (compared as an unsigned int, the kernel's type) is
// its own wire number; anything else is RLIMIT_UNKNOWN.
u8 rlimit_resource_to_wire(u64 resource);

// A ptrace request to ptrace_requests; a request this platform does not
// have (x86's PTRACE_GETREGS, 12, say) is PTRACE_UNKNOWN.
u16 ptrace_request_to_wire(u64 request);

// O_NONBLOCK and O_TRUNC of delete_module; other bits are dropped.
u32 delete_module_flags_to_wire(u64 flags);

// PIDFD_NONBLOCK (O_NONBLOCK's value) of pidfd_open; other bits are dropped.
u32 pidfd_open_flags_to_wire(u64 flags);

// What arguments 1 to 4 of keyctl carry for `operation`, one letter each:
// 'i' the argument as an integer, 's' the string it points at, 'z' the
// value 0. Operations this platform does not have carry "zzzz".
const char *keyctl_arg_kinds(u64 operation);

// ---- shared readers ----

namespace cred_fill {

// x0: the call's result, all 64 bits.
inline s64 ret(const filler_args *args) { return args->regs ? static_cast<s64>(args->regs->regs[0]) : 0; }
// The result of a call that returns an int: its low 32 bits, sign-extended.
inline u64 ret_int(const filler_args *args) { return static_cast<u64>(static_cast<s64>(static_cast<s32>(ret(args)))); }
// Argument n as an int (a pid, a descriptor): low 32 bits, sign-extended.
inline u64 int_arg(const filler_args *args, int n)
{
	return static_cast<u64>(static_cast<s64>(static_cast<s32>(args->syscall_args[n])));
}
// Argument n as an unsigned int (an id, an option).
inline u64 u32_arg(const filler_args *args, int n) { return static_cast<u32>(args->syscall_args[n]); }

// A fixed-size value as the next parameter.
[[nodiscard]] inline int put(filler_args *args, u64 value) { return val_to_ring(args, value, 0, false, 0); }
// The NUL-terminated string at a user address as the next parameter.
[[nodiscard]] inline int put_user_str(filler_args *args, u64 uaddr) { return val_to_ring(args, uaddr, 0, true, 0); }

}  // namespace cred_fill

// Stops the filler at the first failing write.
#define CRED_TRY(expr)                    \
	do {                              \
		int cred_res_ = (expr);   \
		if (cred_res_ != PPM_OK)  \
			return cred_res_; \
	} while (0)
