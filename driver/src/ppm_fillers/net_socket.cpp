// The socket calls that set sockets up and take them down: socket, bind,
// connect, listen, accept and accept4, shutdown, socketpair, and the socket
// options.
#include <cstdint>

#include "driver/schema/ppm_fillers.h"
#include "driver/src/ppm_events/ppm_socket.h"
#include "driver/src/ppm_fillers/net.h"

using net::int_arg;
using net::ret;
using net::sext;

namespace {

inline u64 sock_identity(const struct sock *sk) { return static_cast<u64>(reinterpret_cast<uintptr_t>(sk)); }

// accept and accept4: the accepted descriptor, the tuple of the new
// connection (the client first) and how full the listening socket's queue
// was when the call returned.
int accept_common(filler_args *args)
{
	const s32 fd = static_cast<s32>(ret(args));
	if (int res = val_to_ring(args, sext(fd), 0, false, 0); res != PPM_OK)
		return res;
	u32 queuelen = 0;
	u32 queuemax = 0;
	int res;
	if (fd < 0) {
		res = push_empty_param(args);
	} else {
		int err;
		struct socket *listener = sockfd_lookup(int_arg(args, 0), &err);
		if (listener) {
			if (const struct sock *sk = socket_sk(listener)) {
				queuelen = sk_ack_backlog(sk);
				queuemax = sk_max_ack_backlog(sk);
			}
			sockfd_put(listener);
		}
		res = net::put_tuple(args, fd, nullptr, true);
	}
	if (res != PPM_OK)
		return res;
	const u64 queuepct = queuemax ? static_cast<u64>(queuelen) * 100 / queuemax : 0;
	if (res = val_to_ring(args, queuepct, 0, false, 0); res != PPM_OK)
		return res;
	if (res = val_to_ring(args, queuelen, 0, false, 0); res != PPM_OK)
		return res;
	return val_to_ring(args, queuemax, 0, false, 0);
}

// setsockopt and getsockopt: the option value as the call left it, with
// the length the program passed (setsockopt) or the kernel returned
// (getsockopt).
int sockopt_common(filler_args *args, u32 optlen)
{
	const s32 level = int_arg(args, 1);
	const s32 optname = int_arg(args, 2);
	if (int res = val_to_ring(args, static_cast<u64>(ret(args)), 0, false, 0); res != PPM_OK)
		return res;
	if (int res = val_to_ring(args, sext(int_arg(args, 0)), 0, false, 0); res != PPM_OK)
		return res;
	if (int res = val_to_ring(args, sockopt_level_to_wire(level), 0, false, 0); res != PPM_OK)
		return res;
	// Option numbers mean something only at the socket level.
	const u8 wire_optname = level == 1 ? sockopt_optname_to_wire(optname) : 0;
	if (int res = val_to_ring(args, wire_optname, 0, false, 0); res != PPM_OK)
		return res;
	if (int res = parse_sockopt(args, level, optname, args->syscall_args[3], optlen); res != PPM_OK)
		return res;
	return val_to_ring(args, optlen, 0, false, 0);
}

}  // namespace

int f_sys_socket_x(filler_args *args)
{
	const u64 type = args->syscall_args[1];
	if (int res = val_to_ring(args, static_cast<u64>(ret(args)), 0, false, 0); res != PPM_OK)
		return res;
	if (int res = val_to_ring(args, socket_family_to_wire(args->syscall_args[0]), 0, false, 0); res != PPM_OK)
		return res;
	// The type as passed, its flag bits included; the flags once more as
	// file flags.
	if (int res = val_to_ring(args, type, 0, false, 0); res != PPM_OK)
		return res;
	if (int res = val_to_ring(args, args->syscall_args[2], 0, false, 0); res != PPM_OK)
		return res;
	return val_to_ring(args, sock_flags_to_wire(type), 0, false, 0);
}

int f_sys_socket_bind_x(filler_args *args)
{
	if (int res = val_to_ring(args, static_cast<u64>(ret(args)), 0, false, 0); res != PPM_OK)
		return res;
	net::user_sockaddr a;
	net::copy_user_sockaddr(args->syscall_args[1], int_arg(args, 2), &a);
	if (int res = net::put_sockaddr(args, &a); res != PPM_OK)
		return res;
	return val_to_ring(args, sext(int_arg(args, 0)), 0, false, 0);
}

// At entry: the address as the program named it, before the kernel reads
// it (a later event would see whatever the program has put there since).
int f_sys_connect_e(filler_args *args)
{
	if (int res = val_to_ring(args, sext(int_arg(args, 0)), 0, false, 0); res != PPM_OK)
		return res;
	net::user_sockaddr a;
	net::copy_user_sockaddr(args->syscall_args[1], int_arg(args, 2), &a);
	return net::put_sockaddr(args, &a);
}

int f_sys_connect_x(filler_args *args)
{
	// A non-blocking connect under way has its ends already.
	constexpr s64 EINPROGRESS_RESULT = -115;
	const s64 res_value = ret(args);
	const s32 fd = int_arg(args, 0);
	if (int res = val_to_ring(args, static_cast<u64>(res_value), 0, false, 0); res != PPM_OK)
		return res;
	net::user_sockaddr a;
	net::copy_user_sockaddr(args->syscall_args[1], int_arg(args, 2), &a);
	int res;
	if (res_value == 0 || res_value == EINPROGRESS_RESULT)
		res = net::put_tuple(args, fd, &a, false);
	else
		res = push_empty_param(args);
	if (res != PPM_OK)
		return res;
	if (res = val_to_ring(args, sext(fd), 0, false, 0); res != PPM_OK)
		return res;
	return net::put_sockaddr(args, &a);
}

int f_sys_listen_x(filler_args *args)
{
	if (int res = val_to_ring(args, static_cast<u64>(ret(args)), 0, false, 0); res != PPM_OK)
		return res;
	if (int res = val_to_ring(args, sext(int_arg(args, 0)), 0, false, 0); res != PPM_OK)
		return res;
	return val_to_ring(args, sext(int_arg(args, 1)), 0, false, 0);
}

int f_sys_accept_x(filler_args *args) { return accept_common(args); }

int f_sys_accept4_x(filler_args *args)
{
	if (int res = accept_common(args); res != PPM_OK)
		return res;
	return val_to_ring(args, sock_flags_to_wire(args->syscall_args[3]), 0, false, 0);
}

int f_sys_shutdown_x(filler_args *args)
{
	if (int res = val_to_ring(args, static_cast<u64>(ret(args)), 0, false, 0); res != PPM_OK)
		return res;
	if (int res = val_to_ring(args, sext(int_arg(args, 0)), 0, false, 0); res != PPM_OK)
		return res;
	return val_to_ring(args, shutdown_how_to_wire(args->syscall_args[1]), 0, false, 0);
}

// The two descriptors and the identities of both ends, so that consumers
// can pair the ends when data later flows between them.
int f_sys_socketpair_x(filler_args *args)
{
	const s64 res_value = ret(args);
	if (int res = val_to_ring(args, static_cast<u64>(res_value), 0, false, 0); res != PPM_OK)
		return res;
	s32 fds[2] = {-1, -1};
	u64 source = 0;
	u64 peer = 0;
	if (res_value == 0) {
		if (ppm_copy_from_user(fds, args->syscall_args[3], sizeof fds) != 0)
			return PPM_ERR_USER_MEMORY;
		int err;
		struct socket *sock = sockfd_lookup(fds[0], &err);
		if (!sock)
			return err;
		if (const struct sock *sk = socket_sk(sock)) {
			source = sock_identity(sk);
			// Only a UNIX socket has a peer pointer; other families'
			// protocol state has something else at that place.
			if (sk_family(sk) == AF_UNIX)
				peer = sock_identity(unix_peer(sk));
		}
		sockfd_put(sock);
	}
	if (int res = val_to_ring(args, sext(fds[0]), 0, false, 0); res != PPM_OK)
		return res;
	if (int res = val_to_ring(args, sext(fds[1]), 0, false, 0); res != PPM_OK)
		return res;
	if (int res = val_to_ring(args, source, 0, false, 0); res != PPM_OK)
		return res;
	if (int res = val_to_ring(args, peer, 0, false, 0); res != PPM_OK)
		return res;
	// Unlike socket's, the domain goes out unconverted: the number the
	// program passed.
	if (int res = val_to_ring(args, args->syscall_args[0], 0, false, 0); res != PPM_OK)
		return res;
	if (int res = val_to_ring(args, args->syscall_args[1], 0, false, 0); res != PPM_OK)
		return res;
	return val_to_ring(args, args->syscall_args[2], 0, false, 0);
}

int f_sys_setsockopt_x(filler_args *args) { return sockopt_common(args, static_cast<u32>(args->syscall_args[4])); }

int f_sys_getsockopt_x(filler_args *args)
{
	// The length the kernel wrote back; 0 when the program's word is gone.
	u32 optlen = 0;
	if (ppm_copy_from_user(&optlen, args->syscall_args[4], sizeof optlen) != 0)
		optlen = 0;
	return sockopt_common(args, optlen);
}
