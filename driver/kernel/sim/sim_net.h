// The sim's open files, descriptor tables and sockets. Only the sim and tests
// see these definitions; the driver knows file, socket and sock as
// incomplete types and reads them through driver/kernel/fs.h and net.h.
//
// A descriptor names a generic `file`; a socket file additionally points at
// its `socket`. Other kinds of file (regular files, pipes, ...) are files
// without a socket and grow fields of their own here.
#pragma once

#include <atomic>

#include "driver/kernel/kernel.h"

struct file {
	// References: one for each descriptor that names the file, one for each
	// fget not yet paired with fput.
	std::atomic<long> f_count{0};
	struct socket *sock = nullptr;  // null unless this is a socket file
	fmode_t f_mode = 0;  // FMODE_* bits; tests set them directly
};

struct socket {
	struct file *file = nullptr;
	struct sock *sk = nullptr;  // may be null: a socket without protocol state
};

// The fields the kernel keeps in struct sock, inet_sock, ipv6_pinfo and
// unix_sock, flattened. Addresses and ports are in network byte order.
struct sock {
	u16 sk_family = 0;
	__be16 sk_dport = 0;
	__be32 sk_daddr = 0;
	__be32 sk_rcv_saddr = 0;
	struct in6_addr sk_v6_daddr{};
	struct in6_addr sk_v6_rcv_saddr{};
	__be16 inet_sport = 0;
	__be32 inet_saddr = 0;
	struct in6_addr inet6_saddr{};
	u32 sk_ack_backlog = 0;
	u32 sk_max_ack_backlog = 0;
	struct sock *unix_peer = nullptr;
	// The bound sockaddr_un (family, then path); length 0 when not bound.
	// Room for 128 bytes so that tests can store longer names than the
	// kernel would accept.
	u32 unix_addr_len = 0;
	u8 unix_addr[128] = {};
};

namespace sim {

// A new open file with no descriptor and no reference yet. Files, sockets
// and socks live until sim::reset(), so a pointer a test keeps stays valid
// after its descriptor is closed.
struct file *new_file();

// A new socket of `family` with its file; without `with_sk`, it has no sock.
struct socket *new_socket(u16 family, bool with_sk = true);

// Makes `file` descriptor `fd` of `task`; the table holds one reference.
// Whatever `fd` named before loses the table's reference.
void install_fd(task_struct *task, int fd, struct file *file);

// A new socket installed as descriptor `fd` of `task`.
struct socket *open_socket(task_struct *task, int fd, u16 family, bool with_sk = true);

// Closes descriptor `fd` of `task` (drops the table's reference).
void close_fd(task_struct *task, int fd);

// `thread` uses the descriptor table of `owner` from now on, as threads of
// one process do.
void share_files(const task_struct *owner, const task_struct *thread);

// Sets a UNIX socket's bound address: the family, then `len` bytes of `path`
// (which may start with NUL for an abstract name). `len` is cut to fit.
void bind_unix(struct sock *sk, const void *path, u32 len);

// References held on `file` right now.
long file_count(const struct file *file);

// References taken by fget (and so by sockfd_lookup) and not yet dropped, over
// all files. Zero whenever no code path leaks a reference.
long held_file_refs();

// fput calls that found no reference left to drop (a double release).
long fput_underflows();

// Descriptor-table locks (spin_lock_files) the calling thread holds now,
// and files_lookup_fd_locked calls made without holding one. Both stay 0
// while every glance at a slot is made under the lock and the lock is let go.
int files_locks_held();
long unlocked_fd_lookups();

}  // namespace sim
