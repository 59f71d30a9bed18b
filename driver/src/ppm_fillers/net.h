// The fillers of the socket calls: the conversions of their arguments to
// wire values, and the pieces of their parameters they share (the address
// the program named, the tuple of the call's socket).
#pragma once

#include "driver/kernel/net.h"
#include "driver/kernel/types.h"
#include "driver/src/ppm_events/ppm_events.h"

// The domain's low 8 bits as socket_families: the families 0..39 pass,
// except 27 and 28, which that table does not name; everything else reads
// as AF_UNSPEC (0).
u32 socket_family_to_wire(u64 domain);

// A socket type's (or accept4's) flag bits as file_flags: SOCK_NONBLOCK as
// O_NONBLOCK, SOCK_CLOEXEC as O_CLOEXEC; the type and other bits dropped.
u32 sock_flags_to_wire(u64 flags);

// SOL_SOCKET (1) and SOL_TCP (6) as sockopt_levels; any other level is 0.
u8 sockopt_level_to_wire(s32 level);

// A socket-level option number as sockopt_options; numbers the table does
// not name (the time-stamping options among them) are 0.
u8 sockopt_optname_to_wire(s32 optname);

// SHUT_RD, SHUT_WR and SHUT_RDWR (of the low 8 bits) pass; anything else
// is SHUT_UNKNOWN (0xFFFF), whose low byte the 8-bit `how` carries.
u16 shutdown_how_to_wire(u64 how);

namespace net {

// x0: the call's result, all 64 bits.
inline s64 ret(const filler_args *args) { return args->regs ? static_cast<s64>(args->regs->regs[0]) : 0; }

// Argument n as an int (a descriptor, a backlog, a length): its low 32
// bits.
inline s32 int_arg(const filler_args *args, int n) { return static_cast<s32>(args->syscall_args[n]); }

// An int as a 64-bit parameter value, sign-extended.
inline u64 sext(s32 v) { return static_cast<u64>(static_cast<s64>(v)); }

// A length for the serializer, which takes 32 bits and keeps no more than
// its room anyway: a larger length means "all of it", not its low bits.
inline u32 clamp_len(u64 len) { return len > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<u32>(len); }

// The kernel copy of a socket address the program passed (or the kernel
// wrote back into the program's buffer).
struct user_sockaddr {
	struct sockaddr_storage addr;
	int len;
	bool valid;  // both the pointer and the length were non-zero and the copy worked
};

// Copies the `ulen` bytes at `uaddr`. Without a pointer or a length, or
// when addr_to_kernel refuses the length or cannot read the bytes, the
// address is absent (`valid` false).
void copy_user_sockaddr(user_addr_t uaddr, s32 ulen, user_sockaddr *out);

// Writes an address parameter: the packed form of `a`, empty when it is
// absent or of a family without a packed form.
[[nodiscard]] int put_sockaddr(filler_args *args, user_sockaddr *a);

// Writes a tuple parameter for the socket behind `fd`. With a present `a`,
// the program's address stands for the remote end (fd_to_socktuple says
// when); with null or an absent one, the socket's own ends. Empty when the
// descriptor has no tuple.
[[nodiscard]] int put_tuple(filler_args *args, s32 fd, user_sockaddr *a, bool inbound);

}  // namespace net
