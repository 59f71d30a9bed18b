// Sockets: finding the socket behind a descriptor, and the facts of a socket
// that the driver reads (family, addresses, ports, UNIX peer and bound name,
// accept queue).
//
// The socket ABI (address families, option numbers, the sockaddr layouts and
// error numbers) is the kernel's user-space interface, and on Linux the C
// library declares exactly the same numbers and layouts. The kernel layer
// takes them from there instead of declaring names that would collide with
// the library in a backend that also talks to the host. One consequence:
// <sys/socket.h> declares the function socket(), so the kernel's structure
// is always named with its tag, `struct socket`, as kernel code does anyway.
#pragma once

#include <bit>
#include <cerrno>
#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "driver/kernel/fs.h"
#include "driver/kernel/types.h"

// Values stored in network byte order, as the kernel annotates them.
using __be16 = u16;
using __be32 = u32;

inline u16 be16_to_cpu(__be16 v)
{
	if constexpr (std::endian::native == std::endian::little)
		return __builtin_bswap16(v);
	else
		return v;
}

inline __be16 cpu_to_be16(u16 v) { return be16_to_cpu(v); }

inline u32 be32_to_cpu(__be32 v)
{
	if constexpr (std::endian::native == std::endian::little)
		return __builtin_bswap32(v);
	else
		return v;
}

inline __be32 cpu_to_be32(u32 v) { return be32_to_cpu(v); }

// The kernel's socket-address storage: every address held in kernel memory
// fits in 128 bytes.
static_assert(sizeof(struct sockaddr_storage) == 128);
static_assert(sizeof(struct sockaddr_in) == 16);
static_assert(sizeof(struct sockaddr_in6) == 28);
static_assert(sizeof(struct sockaddr_un) == 110);

// The message header of sendmsg and recvmsg as it lies in the program's
// memory (64-bit layout), with its pointers as user addresses.
struct user_msghdr {
	user_addr_t msg_name;
	s32 msg_namelen;
	user_addr_t msg_iov;
	u64 msg_iovlen;
	user_addr_t msg_control;
	u64 msg_controllen;
	u32 msg_flags;
};
static_assert(sizeof(struct user_msghdr) == 56);
static_assert(offsetof(struct user_msghdr, msg_namelen) == 8 && offsetof(struct user_msghdr, msg_iov) == 16 &&
	      offsetof(struct user_msghdr, msg_iovlen) == 24 && offsetof(struct user_msghdr, msg_control) == 32 &&
	      offsetof(struct user_msghdr, msg_controllen) == 40 && offsetof(struct user_msghdr, msg_flags) == 48);

// One entry of the vector of sendmmsg and recvmmsg: a message header and the
// bytes the kernel moved for it, written back by the call.
struct user_mmsghdr {
	struct user_msghdr msg_hdr;
	u32 msg_len;
};
static_assert(sizeof(struct user_mmsghdr) == 64 && offsetof(struct user_mmsghdr, msg_len) == 56);

// A socket (the file side) and its protocol state (the network side). Each
// backend defines both; the driver holds pointers and asks the questions
// below. A `struct sock` pointer is also the socket's identity: consumers pair
// the two ends of a UNIX connection by these addresses.
struct socket;
struct sock;

// The socket behind an open file, or null when the file is not a socket.
// Takes no reference: the caller's reference on `file` keeps it alive.
struct socket *sock_from_file(struct file *file);

// sock->file: the file whose reference keeps the socket alive.
struct file *socket_file(const struct socket *sock);

// sock->sk: the protocol state; null for a socket that has none (yet).
struct sock *socket_sk(const struct socket *sock);

// The socket behind descriptor `fd` of the current task, holding a reference
// on its file, or null with *err = -EBADF (no such descriptor) or -ENOTSOCK.
// Every successful lookup is paired with sockfd_put.
inline struct socket *sockfd_lookup(int fd, int *err)
{
	struct file *file = fget(static_cast<unsigned int>(fd));
	if (!file) {
		*err = -EBADF;
		return nullptr;
	}
	struct socket *sock = sock_from_file(file);
	if (!sock) {
		*err = -ENOTSOCK;
		fput(file);
	}
	return sock;
}

inline void sockfd_put(struct socket *sock) { fput(socket_file(sock)); }

// struct sock fields. Addresses and ports are in network byte order.
u16 sk_family(const struct sock *sk);
__be16 sk_dport(const struct sock *sk);     // remote port, 0 when not connected
__be32 sk_daddr(const struct sock *sk);     // IPv4 remote address
__be32 sk_rcv_saddr(const struct sock *sk); // IPv4 bound address, 0 for the wildcard
struct in6_addr sk_v6_daddr(const struct sock *sk);
struct in6_addr sk_v6_rcv_saddr(const struct sock *sk);
u32 sk_ack_backlog(const struct sock *sk);     // connections waiting in accept
u32 sk_max_ack_backlog(const struct sock *sk); // the listen backlog

// inet_sk(sk) and inet6_sk(sk): the local port, and the source address the
// stack chose for a socket bound to the wildcard address.
__be16 inet_sport(const struct sock *sk);
__be32 inet_saddr(const struct sock *sk);
struct in6_addr inet6_saddr(const struct sock *sk);

// unix_sk(sk)->peer: the connected peer, null when there is none.
struct sock *unix_peer(const struct sock *sk);

// unix_sk(sk)->addr: copies the smaller of the bound address's length and
// `size` bytes of it (a sockaddr_un: family, then the path or abstract name)
// into `dst`. Returns the number of bytes copied, 0 when nothing is bound.
u32 unix_sk_addr(const struct sock *sk, void *dst, u32 size);
