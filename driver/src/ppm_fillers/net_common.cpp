// Wire values of the socket calls' arguments, and the address and tuple
// parameters every socket filler writes the same way.
#include <cstdint>

#include "driver/src/ppm_events/ppm_socket.h"
#include "driver/src/ppm_fillers/net.h"

namespace {

// Wire values of file_flags and shutdown_how.
constexpr u32 WIRE_O_NONBLOCK = 0x40;
constexpr u32 WIRE_O_CLOEXEC = 0x1000;
constexpr u16 WIRE_SHUT_UNKNOWN = 0xFFFF;

// The kernel's SOCK_NONBLOCK and SOCK_CLOEXEC, which are its O_NONBLOCK and
// O_CLOEXEC on AArch64 (plain numbers: another host's C library may differ).
constexpr u64 KERNEL_SOCK_NONBLOCK = 0x800;
constexpr u64 KERNEL_SOCK_CLOEXEC = 0x80000;

constexpr s32 KERNEL_SOL_SOCKET = 1;
constexpr s32 KERNEL_SOL_TCP = 6;

// socket_families has no rows for 27 and 28 and ends at 39 (AF_NFC).
constexpr u32 WIRE_FAMILY_COUNT = 40;

}  // namespace

u32 socket_family_to_wire(u64 domain)
{
	const u32 family = static_cast<u32>(domain & 0xFF);
	if (family >= WIRE_FAMILY_COUNT || family == 27 || family == 28)
		return 0;
	return family;
}

u32 sock_flags_to_wire(u64 flags)
{
	u32 wire = 0;
	if (flags & KERNEL_SOCK_NONBLOCK)
		wire |= WIRE_O_NONBLOCK;
	if (flags & KERNEL_SOCK_CLOEXEC)
		wire |= WIRE_O_CLOEXEC;
	return wire;
}

u8 sockopt_level_to_wire(s32 level)
{
	switch (level) {
	case KERNEL_SOL_SOCKET:
		return 1;
	case KERNEL_SOL_TCP:
		return 2;
	default:
		return 0;
	}
}

u8 sockopt_optname_to_wire(s32 optname)
{
	// The table numbers most options as the kernel does; the time-stamping
	// options 29, 35 and 37 change meaning with the time layout and are not
	// reported, and the later additions sit at the end of the table.
	if ((optname >= 1 && optname <= 28) || (optname >= 30 && optname <= 34) || optname == 36 ||
	    (optname >= 38 && optname <= 50))
		return static_cast<u8>(optname);
	switch (optname) {
	case 66:  // SO_RCVTIMEO_NEW
		return 20;
	case 67:  // SO_SNDTIMEO_NEW
		return 21;
	case 55:  // SO_MEMINFO
		return 52;
	case 57:  // SO_COOKIE
		return 53;
	case 59:  // SO_PEERGROUPS
		return 51;
	default:
		return 0;
	}
}

u16 shutdown_how_to_wire(u64 how)
{
	const u16 h = static_cast<u16>(how & 0xFF);
	return h <= 2 ? h : WIRE_SHUT_UNKNOWN;
}

namespace net {

void copy_user_sockaddr(user_addr_t uaddr, s32 ulen, user_sockaddr *out)
{
	out->len = ulen;
	out->valid = uaddr != 0 && ulen != 0 && addr_to_kernel(uaddr, ulen, &out->addr) == 0;
}

int put_sockaddr(filler_args *args, user_sockaddr *a)
{
	if (!a->valid)
		return push_empty_param(args);
	const u16 n = pack_addr(&a->addr, a->len, args->string_storage, STR_STORAGE_SIZE);
	if (n == 0)
		return push_empty_param(args);
	return val_to_ring(args, reinterpret_cast<uintptr_t>(args->string_storage), n, false, 0);
}

int put_tuple(filler_args *args, s32 fd, user_sockaddr *a, bool inbound)
{
	const bool use_user_addr = a && a->valid;
	const u16 n = fd_to_socktuple(fd, use_user_addr ? &a->addr : nullptr, use_user_addr ? a->len : 0,
				      use_user_addr, inbound, args->string_storage, STR_STORAGE_SIZE);
	if (n == 0)
		return push_empty_param(args);
	return val_to_ring(args, reinterpret_cast<uintptr_t>(args->string_storage), n, false, 0);
}

}  // namespace net
