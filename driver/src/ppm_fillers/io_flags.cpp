// Flags, commands and whence values of the I/O calls as the wire values of
// file_flags, futex_operations, lseek_whence, epoll_create1_flags and
// splice_flags. The kernel bits are AArch64's (the generic layout).
#include "driver/src/ppm_fillers/io.h"

namespace {

constexpr u32 K_O_NONBLOCK = 0x800;
constexpr u32 K_O_DIRECT = 0x10000;
constexpr u32 K_O_CLOEXEC = 0x80000;
constexpr u32 K_FUTEX_CMD_MASK = 0x7f;
constexpr u32 K_FUTEX_PRIVATE_FLAG = 0x80;
constexpr u32 K_FUTEX_CLOCK_REALTIME = 0x100;
constexpr u32 K_FUTEX_LAST_CMD = 12;  // FUTEX_CMP_REQUEUE_PI

}  // namespace

u32 fd_flags_to_wire(u32 flags, bool with_direct)
{
	if (flags & 0x80000000u)
		return 0;
	u32 wire = 0;
	if (flags & K_O_NONBLOCK)
		wire |= PPM_O_NONBLOCK;
	if (flags & K_O_CLOEXEC)
		wire |= PPM_O_CLOEXEC;
	if (with_direct && (flags & K_O_DIRECT))
		wire |= PPM_O_DIRECT;
	return wire;
}

u16 futex_op_to_wire(u64 op)
{
	u32 cmd = static_cast<u32>(op) & K_FUTEX_CMD_MASK;
	u16 wire = cmd >= 1 && cmd <= K_FUTEX_LAST_CMD ? static_cast<u16>(cmd) : 0;
	if (op & K_FUTEX_PRIVATE_FLAG)
		wire |= PPM_FU_FUTEX_PRIVATE_FLAG;
	if (op & K_FUTEX_CLOCK_REALTIME)
		wire |= PPM_FU_FUTEX_CLOCK_REALTIME;
	return wire;
}

u8 lseek_whence_to_wire(u64 whence) { return whence <= 2 ? static_cast<u8>(whence) : 0; }

u8 timerfd_create_flags_to_wire(u64 flags)
{
	// Close-on-exec is not reported for timers.
	return (flags & K_O_NONBLOCK) && !(flags & 0x80000000u) ? PPM_O_NONBLOCK : 0;
}

u32 dup3_flags_to_wire(u64 flags) { return (flags & K_O_CLOEXEC) ? PPM_O_CLOEXEC : 0; }

u32 epoll_create1_flags_to_wire(u64 flags) { return (flags & K_O_CLOEXEC) ? PPM_EPOLL_CLOEXEC : 0; }

u32 splice_flags_to_wire(u64 flags) { return static_cast<u32>(flags) & 0xf; }
