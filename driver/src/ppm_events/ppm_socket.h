// Socket addresses and tuples in their packed wire forms, socket option
// values, and the prefixes of the protocol-aware snap length. The snap
// length itself, compute_snaplen, is declared with the serializer that
// calls it (ppm_events.h).
//
// Packed address (PTYPE_SOCKADDR), little-endian ports, addresses as stored:
//   AF_INET   2, addr[4], port            7 bytes
//   AF_INET6  10, addr[16], port          19 bytes
//   AF_UNIX   1, path, NUL                n + 2 bytes, n <= 107
// Packed tuple (PTYPE_SOCKTUPLE), source end first:
//   AF_INET   2, saddr[4], sport, daddr[4], dport          13 bytes
//   AF_INET6  10, saddr[16], sport, daddr[16], dport       37 bytes
//   AF_UNIX   1, sock id (u64), sock id (u64), path, NUL   n + 18 bytes
// Any other family packs to nothing (length 0).
#pragma once

#include "driver/kernel/kernel.h"
#include "driver/src/ppm_events/ppm_events.h"

// Every socket address held in kernel memory lives in one of these.
constexpr u32 SOCKADDR_BUF_SIZE = sizeof(struct sockaddr_storage);  // 128

// Longest packed forms: a 107-character UNIX path with its NUL.
constexpr u32 UNIX_PATH_MAX_PACKED = 107;
constexpr u32 PACKED_SOCKADDR_MAX = 1 + UNIX_PATH_MAX_PACKED + 1;       // 109
constexpr u32 PACKED_SOCKTUPLE_MAX = 1 + 8 + 8 + UNIX_PATH_MAX_PACKED + 1;  // 125

// Entries of the sockopt_dynamic_param table: the selector byte of `val`.
enum ppm_sockopt_idx : u8 {
	PPM_SOCKOPT_IDX_UNKNOWN = 0,  // PTYPE_BYTEBUF: the raw option bytes
	PPM_SOCKOPT_IDX_ERRNO = 1,    // PTYPE_ERRNO
	PPM_SOCKOPT_IDX_UINT32 = 2,   // PTYPE_UINT32
	PPM_SOCKOPT_IDX_UINT64 = 3,   // PTYPE_UINT64
	PPM_SOCKOPT_IDX_TIMEVAL = 4,  // PTYPE_RELTIME, in nanoseconds
};

// Reads the local (peer 0) or remote (peer 1) address of `sock` into `addr`
// in the sockaddr_in, sockaddr_in6 or sockaddr_un layout. Only the family,
// port and address (or the UNIX name) are written, so `addr` should be
// cleared first. Returns 0, or -ENOTCONN for another family (or a socket
// without protocol state), leaving `addr` untouched.
int sock_getname(struct socket *sock, struct sockaddr_storage *addr, int peer);

// Copies `ulen` bytes of a socket address from user memory into `kaddr`,
// which is cleared first, so bytes beyond `ulen` read as 0. Returns 0,
// -EINVAL when `ulen` is negative or above 128, -EFAULT when the copy fails.
[[nodiscard]] int addr_to_kernel(user_addr_t uaddr, int ulen, struct sockaddr_storage *kaddr);

// Packs the address in `addr` (of which `ulen` bytes are valid) into
// `target`. Returns the bytes written, 0 for a family without a packed form
// or a `target_size` below PACKED_SOCKADDR_MAX. A UNIX address is first
// NUL-terminated in `addr` at `ulen` (at 127 when `ulen` is 128 or more).
u16 pack_addr(struct sockaddr_storage *addr, int ulen, char *target, u32 target_size);

// Packs both ends of the socket behind descriptor `fd` of the current task
// into `target`. `uaddr` is the kernel copy (addr_to_kernel) of an address
// the program passed, or null, and `ulen` its length; with `use_user_addr`
// the user address stands for the remote end of an IP socket (on the
// receiving side only while the socket is not connected). `inbound` puts the
// remote end first for IP sockets and the local socket first for UNIX ones.
// Returns the tuple's length, 0 when there is none (no socket, no protocol
// state, another family, or a `target_size` below PACKED_SOCKTUPLE_MAX). The
// socket reference is dropped before it returns.
u16 fd_to_socktuple(int fd, struct sockaddr_storage *uaddr, int ulen, bool use_user_addr, bool inbound,
		    char *target, u32 target_size);

// Writes the `val` parameter of the setsockopt and getsockopt exit events: a
// PTYPE_DYN value chosen by the kernel's `level` and `optname`, read from
// the user pointer `optval` of `optlen` bytes. Returns the serializer's
// result.
[[nodiscard]] int parse_sockopt(filler_args *args, int level, int optname, user_addr_t optval, u32 optlen);

// Sets up the payload prefixes compute_snaplen compares against; 0 on
// success. Called once at module start, before any probe can run.
[[nodiscard]] int dpi_lookahead_init();

// Four-byte payload prefixes, as the u32 whose little-endian bytes they are.
extern u32 g_http_options_intval;  // "OPTI"
extern u32 g_http_get_intval;      // "GET "
extern u32 g_http_head_intval;     // "HEAD"
extern u32 g_http_post_intval;     // "POST"
extern u32 g_http_put_intval;      // "PUT "
extern u32 g_http_delete_intval;   // "DELE"
extern u32 g_http_trace_intval;    // "TRAC"
extern u32 g_http_connect_intval;  // "CONN"
extern u32 g_http_resp_intval;     // "HTTP"
