// Socket addressing and the protocol-aware snap length.
#include "driver/src/ppm_events/ppm_socket.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "driver/src/main/ppm_consumer.h"

// The prefixes start out with their values as well, so that a snap length
// computed before module start cannot mistake four zero bytes for a request;
// dpi_lookahead_init stores them again.
u32 g_http_options_intval = 0x4954504F;
u32 g_http_get_intval = 0x20544547;
u32 g_http_head_intval = 0x44414548;
u32 g_http_post_intval = 0x54534F50;
u32 g_http_put_intval = 0x20545550;
u32 g_http_delete_intval = 0x454C4544;
u32 g_http_trace_intval = 0x43415254;
u32 g_http_connect_intval = 0x4E4E4F43;
u32 g_http_resp_intval = 0x50545448;

namespace {

// Field offsets of the kernel's address layouts inside a 128-byte buffer.
constexpr size_t IN_PORT = offsetof(struct sockaddr_in, sin_port);     // 2
constexpr size_t IN_ADDR = offsetof(struct sockaddr_in, sin_addr);     // 4
constexpr size_t IN6_PORT = offsetof(struct sockaddr_in6, sin6_port);  // 2
constexpr size_t IN6_ADDR = offsetof(struct sockaddr_in6, sin6_addr);  // 8
constexpr size_t UN_PATH = offsetof(struct sockaddr_un, sun_path);     // 2
static_assert(IN_PORT == 2 && IN_ADDR == 4 && IN6_PORT == 2 && IN6_ADDR == 8 && UN_PATH == 2);

inline u8 *bytes_of(struct sockaddr_storage *a) { return reinterpret_cast<u8 *>(a); }
inline const u8 *bytes_of(const struct sockaddr_storage *a) { return reinterpret_cast<const u8 *>(a); }

inline u16 family_of(const struct sockaddr_storage *a)
{
	sa_family_t f;
	memcpy(&f, bytes_of(a), sizeof f);
	return f;
}

inline void set_family(struct sockaddr_storage *a, u16 family)
{
	const sa_family_t f = family;
	memcpy(bytes_of(a), &f, sizeof f);
}

// A port as stored (network order) at `src`, as the native integer.
inline u16 port_at(const u8 *src)
{
	__be16 p;
	memcpy(&p, src, sizeof p);
	return be16_to_cpu(p);
}

inline void put_le16(char *dst, u16 v)
{
	dst[0] = static_cast<char>(v & 0xff);
	dst[1] = static_cast<char>(v >> 8);
}

inline void put_le64(char *dst, u64 v)
{
	for (int i = 0; i < 8; ++i)
		dst[i] = static_cast<char>(v >> (8 * i));
}

inline u32 get_le32(const u8 *src)
{
	return static_cast<u32>(src[0]) | static_cast<u32>(src[1]) << 8 | static_cast<u32>(src[2]) << 16 |
	       static_cast<u32>(src[3]) << 24;
}

// A socket's identity on the wire: the address of its struct sock.
inline u64 sock_id(const struct sock *sk) { return static_cast<u64>(reinterpret_cast<uintptr_t>(sk)); }

// NUL-terminates a copied UNIX address after its `ulen` valid bytes. A length
// beyond the buffer (which addr_to_kernel never lets through) is treated
// like 128 rather than writing past the end.
void terminate_unix_addr(struct sockaddr_storage *addr, int ulen)
{
	u32 at = static_cast<u32>(ulen) < SOCKADDR_BUF_SIZE ? static_cast<u32>(ulen) : SOCKADDR_BUF_SIZE - 1;
	bytes_of(addr)[at] = 0;
}

// The UNIX path rule: the path at `sun_path`, or for an abstract name (first
// byte NUL) the name after that byte, up to its first NUL and at most 107
// (106) characters, written with a NUL. Returns the characters written.
// `sun_path` is 2 bytes into a 128-byte buffer, so the read stays inside it.
u32 put_unix_path(char *dst, const u8 *sun_path)
{
	const char *src = reinterpret_cast<const char *>(sun_path);
	u32 max = UNIX_PATH_MAX_PACKED;
	if (src[0] == '\0') {
		++src;
		--max;
	}
	u32 n = static_cast<u32>(strnlen(src, max));
	memcpy(dst, src, n);
	dst[n] = '\0';
	return n;
}

// One end of an IP tuple: where its address and its port lie, both as stored.
struct ip_end {
	const u8 *addr;
	const u8 *port;
};

u16 put_ip_tuple(char *target, u16 family, u32 addr_len, ip_end src, ip_end dst)
{
	char *p = target;
	*p++ = static_cast<char>(family);
	memcpy(p, src.addr, addr_len);
	p += addr_len;
	put_le16(p, port_at(src.port));
	p += 2;
	memcpy(p, dst.addr, addr_len);
	p += addr_len;
	put_le16(p, port_at(dst.port));
	p += 2;
	return static_cast<u16>(p - target);
}

u16 pack_tuple(struct socket *sock, struct sock *sk, struct sockaddr_storage *uaddr, int ulen, bool use_user_addr,
	       bool inbound, char *target, u32 target_size)
{
	if (target_size < PACKED_SOCKTUPLE_MAX)
		return 0;
	struct sockaddr_storage local;
	struct sockaddr_storage remote;
	memset(&local, 0, sizeof local);
	memset(&remote, 0, sizeof remote);

	const u16 family = sk_family(sk);
	if (family == AF_INET || family == AF_INET6) {
		const bool v4 = family == AF_INET;
		const size_t addr_off = v4 ? IN_ADDR : IN6_ADDR;
		const u32 addr_len = v4 ? 4 : 16;
		sock_getname(sock, &local, 0);
		sock_getname(sock, &remote, 1);
		const ip_end here = {bytes_of(&local) + addr_off, bytes_of(&local) + IN_PORT};
		ip_end there = {bytes_of(&remote) + addr_off, bytes_of(&remote) + IN_PORT};
		// The user address is read in the socket's own layout whatever its
		// family field says. Received data keeps the socket's remote end
		// while the socket is connected: the kernel ignores the name then.
		if (use_user_addr && uaddr && (!inbound || sk_dport(sk) == 0))
			there = {bytes_of(uaddr) + addr_off, bytes_of(uaddr) + IN_PORT};
		return inbound ? put_ip_tuple(target, family, addr_len, there, here)
			       : put_ip_tuple(target, family, addr_len, here, there);
	}
	if (family != AF_UNIX)
		return 0;

	sock_getname(sock, &local, 0);
	const struct sock *peer = unix_peer(sk);
	u64 first;
	u64 second;
	const u8 *path;
	if (inbound) {
		first = sock_id(sk);
		second = sock_id(peer);
		path = bytes_of(&local) + UN_PATH;
	} else {
		first = sock_id(peer);
		second = sock_id(sk);
		sock_getname(sock, &remote, 1);
		path = bytes_of(&remote) + UN_PATH;
	}
	// An unnamed end: an outbound datagram names its destination in the
	// user address instead.
	if (path[0] == 0 && path[1] == 0 && uaddr) {
		terminate_unix_addr(uaddr, ulen);
		if (!inbound)
			path = bytes_of(uaddr) + UN_PATH;
	}
	target[0] = static_cast<char>(AF_UNIX);
	put_le64(target + 1, first);
	put_le64(target + 9, second);
	return static_cast<u16>(17 + put_unix_path(target + 17, path) + 1);
}

// ---- socket options ----

// The kernel's socket level and the option numbers parse_sockopt treats
// specially (the AArch64 numbering, which the C library of another host need
// not share, hence plain numbers).
constexpr int SOCKOPT_LEVEL_SOCKET = 1;
constexpr int SOCKOPT_NUM_MAX = 67;

// The selector of every option number at the socket level; numbers outside
// the table go out as bytes.
constexpr std::array<u8, SOCKOPT_NUM_MAX + 1> g_sockopt_class = [] {
	std::array<u8, SOCKOPT_NUM_MAX + 1> t{};  // PPM_SOCKOPT_IDX_UNKNOWN
	// SO_DEBUG .. SO_TYPE, SO_DONTROUTE .. SO_PRIORITY, SO_BSDCOMPAT ..
	// SO_PASSCRED, SO_RCVLOWAT, SO_SNDLOWAT, SO_SECURITY_* and
	// SO_BINDTODEVICE, SO_DETACH_FILTER, SO_ACCEPTCONN .. SO_PASSSEC,
	// SO_MARK, SO_PROTOCOL .. SO_INCOMING_CPU.
	for (int n : {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 18, 19, 22, 23, 24, 25, 27, 30, 31, 32, 33, 34, 36,
		      38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49})
		t[n] = PPM_SOCKOPT_IDX_UINT32;
	t[4] = PPM_SOCKOPT_IDX_ERRNO;  // SO_ERROR
	// SO_RCVTIMEO and SO_SNDTIMEO, in their old and new numbering.
	t[20] = t[21] = t[66] = t[67] = PPM_SOCKOPT_IDX_TIMEVAL;
	t[57] = PPM_SOCKOPT_IDX_UINT64;  // SO_COOKIE
	return t;
}();

// Reads `n` bytes of an option value; all zero when any byte is unreadable.
void read_optval(void *dst, user_addr_t optval, u32 n)
{
	if (ppm_copy_from_user(dst, optval, n) != 0)
		memset(dst, 0, n);
}

// ---- snap length ----

// The exit events whose remote end may be named by the call itself.
enum snaplen_event : u32 {
	SNAPLEN_EVT_SENDTO_X = 31,
	SNAPLEN_EVT_RECVFROM_X = 35,
	SNAPLEN_EVT_SENDMSG_X = 49,
	SNAPLEN_EVT_RECVMSG_X = 53,
};

constexpr u32 SNAPLEN_FULLCAPTURE = 16000;
constexpr u32 SNAPLEN_PROTOCOL = 2000;
constexpr u32 SNAPLEN_DNS = 512;

constexpr u16 PORT_DNS = 53;
constexpr u16 PORT_MYSQL = 3306;
constexpr u16 PORT_POSTGRES = 5432;
constexpr u16 PORT_MONGODB = 27017;

// The remote port of an IP socket, as a native integer. An unconnected
// socket has none of its own; for the calls that name a peer, the name the
// program passed (or the kernel filled in) stands in for it.
u16 remote_port(const filler_args *args, const struct sock *sk, u16 family)
{
	const __be16 dport = sk_dport(sk);
	if (dport != 0)
		return be16_to_cpu(dport);

	user_addr_t name;
	switch (args->evt_type) {
	case SNAPLEN_EVT_SENDTO_X:
	case SNAPLEN_EVT_RECVFROM_X:
		name = args->syscall_args[4];
		break;
	case SNAPLEN_EVT_SENDMSG_X:
	case SNAPLEN_EVT_RECVMSG_X: {
		struct user_msghdr hdr;
		if (ppm_copy_from_user(&hdr, args->syscall_args[1], sizeof hdr) != 0)
			return 0;  // the socket's own remote port, which is 0 here
		name = hdr.msg_name;
		break;
	}
	default:
		return 0;
	}
	if (name == 0)
		return 0;
	u8 addr[sizeof(struct sockaddr_in6)];
	const u32 n = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
	if (ppm_copy_from_user(addr, name, n) != 0)
		return 0;
	return port_at(addr + IN_PORT);
}

bool is_text_protocol(const u8 *b)
{
	const u32 prefix = get_le32(b);
	// HEAD is set up with the others but deliberately not compared.
	return prefix == g_http_get_intval || prefix == g_http_post_intval || prefix == g_http_put_intval ||
	       prefix == g_http_delete_intval || prefix == g_http_trace_intval || prefix == g_http_connect_intval ||
	       prefix == g_http_options_intval || (prefix == g_http_resp_intval && b[4] == '/');
}

// The rule once the socket is known. `snaplen` is the consumer's value,
// which the result never goes below.
u32 socket_snaplen(const filler_args *args, const ppm_consumer_state *c, const struct sock *sk, u32 snaplen,
		   const u8 *b, u32 len)
{
	auto raise_to = [snaplen](u32 x) { return x > snaplen ? x : snaplen; };

	u16 lport = 0;
	u16 rport = 0;
	const u16 family = sk_family(sk);
	if (family == AF_INET || family == AF_INET6) {
		lport = be16_to_cpu(inet_sport(sk));
		rport = remote_port(args, sk, family);
	}

	const u16 fc_start = READ_ONCE(c->fullcapture_port_range_start);
	const u16 fc_end = READ_ONCE(c->fullcapture_port_range_end);
	if (fc_end != 0 && ((lport >= fc_start && lport <= fc_end) || (rport >= fc_start && rport <= fc_end)))
		return raise_to(SNAPLEN_FULLCAPTURE);
	if (rport == READ_ONCE(c->statsd_port))
		return raise_to(SNAPLEN_PROTOCOL);
	if (rport == PORT_DNS)
		return raise_to(SNAPLEN_DNS);

	const bool mongodb = lport == PORT_MONGODB || rport == PORT_MONGODB;
	if (lport == PORT_MYSQL || rport == PORT_MYSQL) {
		if (len >= 5) {
			// A query command byte (3) in the header or command position,
			// or the first packet of a command (sequence number 0) shorter
			// than 64 KiB.
			bool query = b[0] == 3 || b[1] == 3 || b[2] == 3 || b[3] == 3 || b[4] == 3;
			return query || (b[2] == 0 && b[3] == 0) ? raise_to(SNAPLEN_PROTOCOL) : snaplen;
		}
		return mongodb ? raise_to(SNAPLEN_PROTOCOL) : snaplen;
	}
	if (lport == PORT_POSTGRES || rport == PORT_POSTGRES) {
		if (len >= 7) {
			// Parse, Query and Execute messages, and the start-up message
			// of protocol 3.0.
			bool message = (b[0] == 'P' || b[0] == 'Q' || b[0] == 'E') && b[1] == 0;
			bool startup = b[4] == 0 && b[5] == 3 && b[6] == 0;
			return message || startup ? raise_to(SNAPLEN_PROTOCOL) : snaplen;
		}
		if (mongodb)
			return raise_to(SNAPLEN_PROTOCOL);
		return len >= 5 && is_text_protocol(b) ? raise_to(SNAPLEN_PROTOCOL) : snaplen;
	}
	if (mongodb)
		return raise_to(SNAPLEN_PROTOCOL);
	if (len >= 16) {
		// A MongoDB wire-protocol operation code, on whatever port.
		u32 opcode = get_le32(b + 12);
		if (opcode == 1 || (opcode >= 2001 && opcode <= 2007))
			return raise_to(SNAPLEN_PROTOCOL);
	}
	return len >= 5 && is_text_protocol(b) ? raise_to(SNAPLEN_PROTOCOL) : snaplen;
}

}  // namespace

int sock_getname(struct socket *sock, struct sockaddr_storage *addr, int peer)
{
	const struct sock *sk = socket_sk(sock);
	if (!sk)
		return -ENOTCONN;
	u8 *b = bytes_of(addr);
	switch (sk_family(sk)) {
	case AF_INET: {
		__be16 port;
		__be32 ip;
		if (peer) {
			port = sk_dport(sk);
			ip = sk_daddr(sk);
		} else {
			port = inet_sport(sk);
			ip = sk_rcv_saddr(sk);
			// Bound to the wildcard address: report the source address
			// the stack chose for the connection.
			if (ip == 0)
				ip = inet_saddr(sk);
		}
		set_family(addr, AF_INET);
		memcpy(b + IN_PORT, &port, sizeof port);
		memcpy(b + IN_ADDR, &ip, sizeof ip);
		return 0;
	}
	case AF_INET6: {
		__be16 port;
		struct in6_addr ip;
		if (peer) {
			port = sk_dport(sk);
			ip = sk_v6_daddr(sk);
		} else {
			static constexpr u8 any[16] = {};
			port = inet_sport(sk);
			ip = sk_v6_rcv_saddr(sk);
			if (memcmp(&ip, any, sizeof ip) == 0)
				ip = inet6_saddr(sk);
		}
		set_family(addr, AF_INET6);
		memcpy(b + IN6_PORT, &port, sizeof port);
		memcpy(b + IN6_ADDR, &ip, sizeof ip);
		return 0;
	}
	case AF_UNIX: {
		const struct sock *u = peer ? unix_peer(sk) : sk;
		if (!u || unix_sk_addr(u, addr, SOCKADDR_BUF_SIZE) == 0) {
			// Unnamed (or no peer): the family with an empty path.
			set_family(addr, AF_UNIX);
			b[UN_PATH] = 0;
			b[UN_PATH + 1] = 0;
		}
		return 0;
	}
	default:
		return -ENOTCONN;
	}
}

int addr_to_kernel(user_addr_t uaddr, int ulen, struct sockaddr_storage *kaddr)
{
	memset(kaddr, 0, sizeof *kaddr);
	// A negative length is refused with the long ones.
	if (static_cast<u32>(ulen) > SOCKADDR_BUF_SIZE)
		return -EINVAL;
	if (ulen == 0)
		return 0;
	if (ppm_copy_from_user(kaddr, uaddr, static_cast<u32>(ulen)) != 0)
		return -EFAULT;
	return 0;
}

u16 pack_addr(struct sockaddr_storage *addr, int ulen, char *target, u32 target_size)
{
	if (target_size < PACKED_SOCKADDR_MAX)
		return 0;
	const u8 *b = bytes_of(addr);
	switch (family_of(addr)) {
	case AF_INET:
		target[0] = static_cast<char>(AF_INET);
		memcpy(target + 1, b + IN_ADDR, 4);
		put_le16(target + 5, port_at(b + IN_PORT));
		return 7;
	case AF_INET6:
		target[0] = static_cast<char>(AF_INET6);
		memcpy(target + 1, b + IN6_ADDR, 16);
		put_le16(target + 17, port_at(b + IN6_PORT));
		return 19;
	case AF_UNIX:
		terminate_unix_addr(addr, ulen);
		target[0] = static_cast<char>(AF_UNIX);
		return static_cast<u16>(put_unix_path(target + 1, b + UN_PATH) + 2);
	default:
		return 0;
	}
}

u16 fd_to_socktuple(int fd, struct sockaddr_storage *uaddr, int ulen, bool use_user_addr, bool inbound,
		    char *target, u32 target_size)
{
	int err;
	struct socket *sock = sockfd_lookup(fd, &err);
	if (!sock)
		return 0;
	u16 size = 0;
	struct sock *sk = socket_sk(sock);
	if (sk)
		size = pack_tuple(sock, sk, uaddr, ulen, use_user_addr, inbound, target, target_size);
	sockfd_put(sock);
	return size;
}

int parse_sockopt(filler_args *args, int level, int optname, user_addr_t optval, u32 optlen)
{
	u8 idx = PPM_SOCKOPT_IDX_UNKNOWN;
	if (level == SOCKOPT_LEVEL_SOCKET && optname >= 0 && optname <= SOCKOPT_NUM_MAX)
		idx = g_sockopt_class[static_cast<size_t>(optname)];

	switch (idx) {
	case PPM_SOCKOPT_IDX_ERRNO: {
		s32 err;
		read_optval(&err, optval, sizeof err);
		return val_to_ring(args, static_cast<u64>(-static_cast<s64>(err)), 0, false, idx);
	}
	case PPM_SOCKOPT_IDX_UINT32: {
		u32 v;
		read_optval(&v, optval, sizeof v);
		return val_to_ring(args, v, 0, false, idx);
	}
	case PPM_SOCKOPT_IDX_UINT64: {
		u64 v;
		read_optval(&v, optval, sizeof v);
		return val_to_ring(args, v, 0, false, idx);
	}
	case PPM_SOCKOPT_IDX_TIMEVAL: {
		// A 64-bit timeval. Unsigned arithmetic: absurd values wrap
		// instead of overflowing.
		u64 tv[2];
		read_optval(tv, optval, sizeof tv);
		return val_to_ring(args, tv[0] * 1000000000ULL + tv[1] * 1000ULL, 0, false, idx);
	}
	default:
		return val_to_ring(args, optval, optlen, true, PPM_SOCKOPT_IDX_UNKNOWN);
	}
}

u32 compute_snaplen(filler_args *args, const u8 *lookahead, u32 lookahead_len)
{
	const ppm_consumer_state *c = args->consumer;
	if (!c)
		return SNAPLEN_DEFAULT;
	const u32 snaplen = READ_ONCE(c->snaplen);
	if (!READ_ONCE(c->dyn_snaplen) || args->snaplen_fd == -1)
		return snaplen;

	int err;
	struct socket *sock = sockfd_lookup(args->snaplen_fd, &err);
	if (!sock)
		return snaplen;
	u32 res = snaplen;
	const struct sock *sk = socket_sk(sock);
	if (sk)
		res = socket_snaplen(args, c, sk, snaplen, lookahead, lookahead ? lookahead_len : 0);
	sockfd_put(sock);
	return res;
}

int dpi_lookahead_init()
{
	g_http_options_intval = 0x4954504F;
	g_http_get_intval = 0x20544547;
	g_http_head_intval = 0x44414548;
	g_http_post_intval = 0x54534F50;
	g_http_put_intval = 0x20545550;
	g_http_delete_intval = 0x454C4544;
	g_http_trace_intval = 0x43415254;
	g_http_connect_intval = 0x4E4E4F43;
	g_http_resp_intval = 0x50545448;
	return 0;
}
