// The calls that move data through sockets: send, sendto, recv, recvfrom,
// sendmsg, recvmsg, and the per-message events of sendmmsg and recvmmsg.
#include "driver/schema/ppm_fillers.h"
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/ppm_events/ppm_iovec.h"
#include "driver/src/ppm_events/ppm_socket.h"
#include "driver/src/ppm_fillers/net.h"

using net::clamp_len;
using net::int_arg;
using net::ret;
using net::sext;

namespace {

// The consumer's static snap length: how much of a program's outgoing
// vector is gathered at all.
inline s64 consumer_snaplen(const filler_args *args)
{
	return args->consumer ? READ_ONCE(args->consumer->snaplen) : SNAPLEN_DEFAULT;
}

// A payload in user memory, judged by the snap length of the call's socket.
int put_payload(filler_args *args, user_addr_t buf, u64 len)
{
	args->snaplen_fd = int_arg(args, 0);
	args->apply_snaplen = true;
	return val_to_ring(args, buf, clamp_len(len), true, 0);
}

int put_empty(filler_args *args, int n)
{
	for (int i = 0; i < n; ++i)
		if (int res = push_empty_param(args); res != PPM_OK)
			return res;
	return PPM_OK;
}

// send and sendto: `res`, `data`, `fd`, `size`. The payload is what the
// program handed over: the bytes sent, or, when nothing was sent, the bytes
// it tried to send.
int send_common(filler_args *args, s64 r)
{
	if (int res = val_to_ring(args, static_cast<u64>(r), 0, false, 0); res != PPM_OK)
		return res;
	const u64 size = args->syscall_args[2];
	if (int res = put_payload(args, args->syscall_args[1], r > 0 ? static_cast<u64>(r) : size); res != PPM_OK)
		return res;
	if (int res = val_to_ring(args, sext(int_arg(args, 0)), 0, false, 0); res != PPM_OK)
		return res;
	return val_to_ring(args, size, 0, false, 0);
}

// `msgcontrol` of the receiving message calls: the ancillary data the kernel
// delivered, empty when the program gave it no buffer.
int put_msgcontrol(filler_args *args, const struct user_msghdr &hdr)
{
	if (hdr.msg_control == 0 || hdr.msg_controllen == 0)
		return push_empty_param(args);
	return val_to_ring(args, hdr.msg_control, clamp_len(hdr.msg_controllen), true, 0);
}

// The multi-message vector's entry this event reports.
bool read_mmsg_entry(const filler_args *args, struct user_mmsghdr *entry)
{
	const user_addr_t at = args->syscall_args[1] + sizeof(struct user_mmsghdr) * args->msg_index;
	return ppm_copy_from_user(entry, at, sizeof *entry) == 0;
}

}  // namespace

int f_sys_send_x(filler_args *args)
{
	const s64 r = ret(args);
	if (int res = send_common(args, r); res != PPM_OK)
		return res;
	if (r < 0)
		return push_empty_param(args);
	return net::put_tuple(args, int_arg(args, 0), nullptr, false);
}

int f_sys_sendto_x(filler_args *args)
{
	const s64 r = ret(args);
	if (int res = send_common(args, r); res != PPM_OK)
		return res;
	if (r < 0)
		return push_empty_param(args);
	// An unconnected socket's destination is the address the call names.
	net::user_sockaddr dest;
	net::copy_user_sockaddr(args->syscall_args[4], int_arg(args, 5), &dest);
	return net::put_tuple(args, int_arg(args, 0), &dest, false);
}

int f_sys_recv_x(filler_args *args)
{
	const s64 r = ret(args);
	const s32 fd = int_arg(args, 0);
	if (int res = val_to_ring(args, static_cast<u64>(r), 0, false, 0); res != PPM_OK)
		return res;
	int res = r > 0 ? put_payload(args, args->syscall_args[1], static_cast<u64>(r)) : push_empty_param(args);
	if (res != PPM_OK)
		return res;
	if (res = val_to_ring(args, sext(fd), 0, false, 0); res != PPM_OK)
		return res;
	if (res = val_to_ring(args, args->syscall_args[2], 0, false, 0); res != PPM_OK)
		return res;
	return r < 0 ? push_empty_param(args) : net::put_tuple(args, fd, nullptr, true);
}

int f_sys_recvfrom_x(filler_args *args)
{
	const s64 r = ret(args);
	const s32 fd = int_arg(args, 0);
	if (int res = val_to_ring(args, static_cast<u64>(r), 0, false, 0); res != PPM_OK)
		return res;
	int res;
	if (r < 0) {
		res = put_empty(args, 2);
	} else {
		// A result of 0 writes an empty buffer.
		res = put_payload(args, args->syscall_args[1], static_cast<u64>(r));
		if (res != PPM_OK)
			return res;
		// The sender's address, as the kernel wrote it into the program's
		// buffer, with the length it wrote back.
		net::user_sockaddr src{};
		const user_addr_t uaddr = args->syscall_args[4];
		const user_addr_t ulen_ptr = args->syscall_args[5];
		if (uaddr != 0 && ulen_ptr != 0) {
			s32 ulen;
			if (ppm_copy_from_user(&ulen, ulen_ptr, sizeof ulen) != 0)
				return PPM_ERR_USER_MEMORY;
			net::copy_user_sockaddr(uaddr, ulen, &src);
		}
		res = net::put_tuple(args, fd, &src, true);
	}
	if (res != PPM_OK)
		return res;
	if (res = val_to_ring(args, sext(fd), 0, false, 0); res != PPM_OK)
		return res;
	// recvfrom reports only the low 16 bits of the size it was asked for
	// (recv reports the whole of it); consumers know the field this way.
	return val_to_ring(args, args->syscall_args[2] & 0xffff, 0, false, 0);
}

int f_sys_sendmsg_x(filler_args *args)
{
	const s64 r = ret(args);
	const s32 fd = int_arg(args, 0);
	if (int res = val_to_ring(args, static_cast<u64>(r), 0, false, 0); res != PPM_OK)
		return res;
	struct user_msghdr hdr;
	if (ppm_copy_from_user(&hdr, args->syscall_args[1], sizeof hdr) != 0) {
		// The event still says who sent (or tried to) on which socket.
		if (int res = push_empty_param(args); res != PPM_OK)
			return res;
		if (int res = val_to_ring(args, sext(fd), 0, false, 0); res != PPM_OK)
			return res;
		return put_empty(args, 2);
	}
	const s64 snaplen = consumer_snaplen(args);
	if (int res = parse_readv_writev_bufs(args, hdr.msg_iov, hdr.msg_iovlen, snaplen, IOV_PUSH_DATA | IOV_WRITE_SIDE);
	    res != PPM_OK)
		return res;
	if (int res = val_to_ring(args, sext(fd), 0, false, 0); res != PPM_OK)
		return res;
	if (int res = parse_readv_writev_bufs(args, hdr.msg_iov, hdr.msg_iovlen, snaplen, IOV_PUSH_SIZE | IOV_WRITE_SIDE);
	    res != PPM_OK)
		return res;
	if (r < 0)
		return push_empty_param(args);
	net::user_sockaddr dest;
	net::copy_user_sockaddr(hdr.msg_name, hdr.msg_namelen, &dest);
	return net::put_tuple(args, fd, &dest, false);
}

int f_sys_recvmsg_x(filler_args *args)
{
	const s64 r = ret(args);
	const s32 fd = int_arg(args, 0);
	if (int res = val_to_ring(args, static_cast<u64>(r), 0, false, 0); res != PPM_OK)
		return res;
	if (r < 0) {
		if (int res = val_to_ring(args, 0, 0, false, 0); res != PPM_OK)
			return res;
		if (int res = put_empty(args, 3); res != PPM_OK)
			return res;
		return val_to_ring(args, sext(fd), 0, false, 0);
	}
	// Read after the call: the kernel has written the sender's name length
	// and the control length into it.
	struct user_msghdr hdr;
	if (ppm_copy_from_user(&hdr, args->syscall_args[1], sizeof hdr) != 0)
		return PPM_ERR_USER_MEMORY;
	if (int res = parse_readv_writev_bufs(args, hdr.msg_iov, hdr.msg_iovlen, r, IOV_PUSH_SIZE | IOV_PUSH_DATA);
	    res != PPM_OK)
		return res;
	net::user_sockaddr src;
	net::copy_user_sockaddr(hdr.msg_name, hdr.msg_namelen, &src);
	if (int res = net::put_tuple(args, fd, &src, true); res != PPM_OK)
		return res;
	if (int res = put_msgcontrol(args, hdr); res != PPM_OK)
		return res;
	return val_to_ring(args, sext(fd), 0, false, 0);
}

// One event per message: the probe calls this for msg_index 0, 1, ... and
// stops at the count left in msg_total, which is stored first so that it
// holds whatever happens below.
int f_sys_sendmmsg_x(filler_args *args)
{
	const s64 r = ret(args);
	args->msg_total = r;
	const s32 fd = int_arg(args, 0);
	// With no message moved there is no entry to describe: the kernel wrote
	// none, and a call with an empty vector may pass no vector at all.
	struct user_mmsghdr entry;
	if (r <= 0 || !read_mmsg_entry(args, &entry)) {
		if (int res = val_to_ring(args, static_cast<u64>(r), 0, false, 0); res != PPM_OK)
			return res;
		if (int res = val_to_ring(args, sext(fd), 0, false, 0); res != PPM_OK)
			return res;
		if (int res = val_to_ring(args, 0, 0, false, 0); res != PPM_OK)
			return res;
		return put_empty(args, 2);
	}
	// The bytes the kernel sent for this message.
	if (int res = val_to_ring(args, entry.msg_len, 0, false, 0); res != PPM_OK)
		return res;
	if (int res = val_to_ring(args, sext(fd), 0, false, 0); res != PPM_OK)
		return res;
	const struct user_msghdr &hdr = entry.msg_hdr;
	if (int res = parse_readv_writev_bufs(args, hdr.msg_iov, hdr.msg_iovlen, consumer_snaplen(args),
					      IOV_PUSH_SIZE | IOV_PUSH_DATA | IOV_WRITE_SIDE);
	    res != PPM_OK)
		return res;
	// Only a message that names its destination gets a tuple.
	net::user_sockaddr dest;
	net::copy_user_sockaddr(hdr.msg_name, hdr.msg_namelen, &dest);
	return dest.valid ? net::put_tuple(args, fd, &dest, false) : push_empty_param(args);
}

int f_sys_recvmmsg_x(filler_args *args)
{
	const s64 r = ret(args);
	args->msg_total = r;
	const s32 fd = int_arg(args, 0);
	// As for sendmmsg, nothing received means no entry to read: reporting
	// entry 0 would pass its stale bytes off as received data.
	if (r <= 0) {
		if (int res = val_to_ring(args, static_cast<u64>(r), 0, false, 0); res != PPM_OK)
			return res;
		if (int res = val_to_ring(args, sext(fd), 0, false, 0); res != PPM_OK)
			return res;
		if (int res = val_to_ring(args, 0, 0, false, 0); res != PPM_OK)
			return res;
		return put_empty(args, 3);
	}
	struct user_mmsghdr entry;
	if (!read_mmsg_entry(args, &entry))
		return PPM_ERR_USER_MEMORY;
	// The bytes the kernel received into this message.
	if (int res = val_to_ring(args, entry.msg_len, 0, false, 0); res != PPM_OK)
		return res;
	if (int res = val_to_ring(args, sext(fd), 0, false, 0); res != PPM_OK)
		return res;
	const struct user_msghdr &hdr = entry.msg_hdr;
	if (int res = parse_readv_writev_bufs(args, hdr.msg_iov, hdr.msg_iovlen, entry.msg_len,
					      IOV_PUSH_SIZE | IOV_PUSH_DATA);
	    res != PPM_OK)
		return res;
	net::user_sockaddr src;
	net::copy_user_sockaddr(hdr.msg_name, hdr.msg_namelen, &src);
	const int res = src.valid ? net::put_tuple(args, fd, &src, true) : push_empty_param(args);
	if (res != PPM_OK)
		return res;
	return put_msgcontrol(args, hdr);
}
