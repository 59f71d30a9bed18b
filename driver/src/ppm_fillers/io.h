// The fillers of calls that move bytes through descriptors, create
// descriptors, wait or seek: the conversions of their flags to wire values
// and the small readers of their arguments they share.
#pragma once

#include <initializer_list>

#include "driver/kernel/types.h"
#include "driver/src/ppm_events/ppm_events.h"

// Wire values of file_flags, futex_operations and epoll_create1_flags these
// fillers produce.
constexpr u32 PPM_O_NONBLOCK = 0x40;
constexpr u32 PPM_O_DIRECT = 0x200;
constexpr u32 PPM_O_CLOEXEC = 0x1000;
constexpr u16 PPM_FU_FUTEX_PRIVATE_FLAG = 0x80;
constexpr u16 PPM_FU_FUTEX_CLOCK_REALTIME = 0x100;
constexpr u32 PPM_EPOLL_CLOEXEC = 1;

// Flags of eventfd2, inotify_init1 and signalfd4 (and, with `with_direct`,
// pipe2) as file_flags: non-blocking and close-on-exec, and for pipe2 direct
// I/O; nothing at all when bit 31 is set, which no valid flags value has.
u32 fd_flags_to_wire(u32 flags, bool with_direct = false);

// A futex operation: its command (1..12, anything else reads as FUTEX_WAIT,
// 0) with the private and realtime-clock bits.
u16 futex_op_to_wire(u64 op);

// SEEK_SET, SEEK_CUR and SEEK_END pass; any other whence reads as SEEK_SET.
u8 lseek_whence_to_wire(u64 whence);

// The single flags the other creating calls report.
u8 timerfd_create_flags_to_wire(u64 flags);  // O_NONBLOCK only
u32 dup3_flags_to_wire(u64 flags);           // O_CLOEXEC only
u32 epoll_create1_flags_to_wire(u64 flags);  // EPOLL_CLOEXEC
u32 splice_flags_to_wire(u64 flags);         // the low 4 bits, as splice_flags

namespace io {

// x0: the call's result, all 64 bits.
inline s64 ret(const filler_args *args) { return args->regs ? static_cast<s64>(args->regs->regs[0]) : 0; }
// The low 32 bits of x0, sign-extended: calls whose result is an int.
inline u64 ret32(const filler_args *args) { return static_cast<u64>(static_cast<s64>(static_cast<s32>(ret(args)))); }
// Argument n as an int (a descriptor, a pid, a count): its low 32 bits,
// sign-extended.
inline u64 int_arg(const filler_args *args, int n)
{
	return static_cast<u64>(static_cast<s64>(static_cast<s32>(args->syscall_args[n])));
}
inline u64 fd_arg(const filler_args *args, int n) { return int_arg(args, n); }

// Writes fixed-size values as the next parameters, in order; stops at the
// first failure and returns its code.
[[nodiscard]] inline int put_values(filler_args *args, std::initializer_list<u64> values)
{
	for (u64 v : values) {
		int res = val_to_ring(args, v, 0, false, 0);
		if (res != PPM_OK)
			return res;
	}
	return PPM_OK;
}

}  // namespace io
