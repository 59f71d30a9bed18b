// Sockets of traced tasks: the kernel layer's net.h, answered from the
// duplicate of the traced descriptor (getsockname, getpeername, socket
// options) and, for what no descriptor of dravik's reaches (the other end of
// a UNIX connection), from the kernel's socket diagnostics.
//
// A `struct sock` record stands for one socket, found by its inode number,
// and is the socket's identity across events, as the kernel's address is:
// both ends of a UNIX connection keep their records while dravik sees them.
//
// Stand-ins, for what a real kernel knows and user space cannot see:
// - the bound address and the source address the stack chose are both what
//   getsockname reports (the kernel keeps them apart only for a socket
//   bound to the wildcard address that has not connected, where both are
//   the wildcard);
// - the accept queue's length and limit are known for TCP (TCP_INFO of a
//   listening socket) and 0 for every other protocol;
// - the peer of a UNIX socket, and the name of a socket dravik holds no
//   descriptor of, come from the UNIX socket diagnostics of dravik's own
//   network namespace: without them (no diagnostics in the kernel, or a
//   socket of another namespace) there is no peer and no name; the server
//   end of a connection not yet accepted has no inode to be known by, so a
//   client's peer is null until the accept;
// - after 4096 sockets the records are forgotten between events, and a
//   socket seen again gets a new identity.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <map>
#include <memory>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "driver/kernel/live/live_fs.h"
#include "driver/kernel/live/live_task.h"
#include "driver/kernel/net.h"

struct sock {
	u64 ino = 0;
	u64 serial = 0;   // the event its facts were read in
	int hostfd = -1;  // a descriptor of it, valid during that event only

	bool basic_looked = false;
	u16 family = AF_UNSPEC;
	int type = 0;
	sockaddr_storage local{};
	socklen_t local_len = 0;
	sockaddr_storage remote{};
	socklen_t remote_len = 0;

	bool diag_looked = false;
	u32 peer_ino = 0;
	std::string diag_name;  // the bound name, without the family
	bool diag_has_name = false;

	bool backlog_looked = false;
	u32 ack_backlog = 0, max_ack_backlog = 0;
};

namespace live {
namespace {

constexpr size_t MAX_SOCKETS = 4096;
constexpr int TCP_LISTEN_STATE = 10;

std::map<u64, std::unique_ptr<struct sock>> &sockets()
{
	thread_local std::map<u64, std::unique_ptr<struct sock>> s;
	return s;
}

struct sock *sock_for(u64 ino, int hostfd)
{
	try {
		auto &slot = sockets()[ino];
		if (!slot) {
			slot = std::make_unique<struct sock>();
			slot->ino = ino;
		}
		struct sock *sk = slot.get();
		const u64 serial = event_serial();
		if (sk->serial != serial || serial == 0 || (hostfd >= 0 && sk->hostfd != hostfd)) {
			u64 keep_ino = sk->ino;
			*sk = {};
			sk->ino = keep_ino;
			sk->serial = serial;
			sk->hostfd = hostfd;
		}
		return sk;
	} catch (...) {
		return nullptr;
	}
}

// One request of the UNIX socket diagnostics for socket `ino`.
void unix_diag(struct sock *sk)
{
	if (sk->diag_looked)
		return;
	sk->diag_looked = true;
	thread_local int nl = -1;
	if (nl < 0) {
		nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
		if (nl < 0)
			return;
		struct timeval tv{1, 0};
		setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	}
	struct {
		nlmsghdr nlh;
		unix_diag_req req;
	} msg{};
	msg.nlh.nlmsg_len = sizeof msg;
	msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
	msg.nlh.nlmsg_flags = NLM_F_REQUEST;
	msg.nlh.nlmsg_seq = static_cast<u32>(sk->ino);
	msg.req.sdiag_family = AF_UNIX;
	msg.req.udiag_ino = static_cast<u32>(sk->ino);
	msg.req.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
	msg.req.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
	msg.req.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
	if (send(nl, &msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg))
		return;
	alignas(nlmsghdr) char buf[8192];
	for (;;) {
		ssize_t n = recv(nl, buf, sizeof buf, 0);
		if (n <= 0)
			return;
		for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, static_cast<u32>(n)); h = NLMSG_NEXT(h, n)) {
			if (h->nlmsg_seq != msg.nlh.nlmsg_seq)
				continue;  // the answer to an earlier, timed-out request
			if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE)
				return;
			if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY)
				continue;
			auto *m = static_cast<unix_diag_msg *>(NLMSG_DATA(h));
			int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
			for (auto *a = reinterpret_cast<rtattr *>(m + 1); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
				if (a->rta_type == UNIX_DIAG_NAME) {
					sk->diag_name.assign(static_cast<const char *>(RTA_DATA(a)), RTA_PAYLOAD(a));
					sk->diag_has_name = true;
				} else if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(u32)) {
					memcpy(&sk->peer_ino, RTA_DATA(a), sizeof(u32));
				}
			}
			if (sk->family == AF_UNSPEC)
				sk->family = AF_UNIX;
			return;
		}
	}
}

const struct sock *basic(const struct sock *csk)
{
	auto *sk = const_cast<struct sock *>(csk);
	if (sk->basic_looked)
		return sk;
	sk->basic_looked = true;
	if (sk->hostfd < 0) {
		// Known only through the diagnostics, which list UNIX sockets.
		unix_diag(sk);
		return sk;
	}
	int v = 0;
	socklen_t len = sizeof v;
	if (getsockopt(sk->hostfd, SOL_SOCKET, SO_DOMAIN, &v, &len) == 0)
		sk->family = static_cast<u16>(v);
	len = sizeof v;
	if (getsockopt(sk->hostfd, SOL_SOCKET, SO_TYPE, &v, &len) == 0)
		sk->type = v;
	sk->local_len = sizeof sk->local;
	if (getsockname(sk->hostfd, reinterpret_cast<sockaddr *>(&sk->local), &sk->local_len) != 0)
		sk->local_len = 0;
	sk->remote_len = sizeof sk->remote;
	if (getpeername(sk->hostfd, reinterpret_cast<sockaddr *>(&sk->remote), &sk->remote_len) != 0)
		sk->remote_len = 0;
	return sk;
}

const sockaddr_in *v4(const sockaddr_storage &a, socklen_t len)
{
	return len >= sizeof(sockaddr_in) && a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in *>(&a) : nullptr;
}

const sockaddr_in6 *v6(const sockaddr_storage &a, socklen_t len)
{
	return len >= sizeof(sockaddr_in6) && a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(&a)
									 : nullptr;
}

void backlog(const struct sock *csk)
{
	auto *sk = const_cast<struct sock *>(basic(csk));
	if (sk->backlog_looked)
		return;
	sk->backlog_looked = true;
	if (sk->hostfd < 0 || sk->type != SOCK_STREAM || (sk->family != AF_INET && sk->family != AF_INET6))
		return;
	struct tcp_info info{};
	socklen_t len = sizeof info;
	if (getsockopt(sk->hostfd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_LISTEN_STATE)
		return;
	// For a listening socket the kernel reports its accept queue here.
	sk->ack_backlog = info.tcpi_unacked;
	sk->max_ack_backlog = info.tcpi_sacked;
}

}  // namespace

void prune_sockets() noexcept
{
	auto &s = sockets();
	if (s.size() > MAX_SOCKETS)
		s.clear();
}

}  // namespace live

struct socket *sock_from_file(struct file *file)
{
	if (!file || file->kind != file::kind_t::descriptor || !live::file_facts(file) || !S_ISSOCK(file->ino.st.st_mode))
		return nullptr;
	if (!file->sock_looked) {
		file->sock_looked = true;
		file->sock.file = file;
		file->sock.sk = live::sock_for(file->ino.st.st_ino, file->hostfd);
	}
	return &file->sock;
}

struct file *socket_file(const struct socket *sock) { return sock->file; }
struct sock *socket_sk(const struct socket *sock) { return sock->sk; }

u16 sk_family(const struct sock *sk) { return live::basic(sk)->family; }

__be16 sk_dport(const struct sock *sk)
{
	const struct sock *s = live::basic(sk);
	if (const sockaddr_in *a = live::v4(s->remote, s->remote_len))
		return a->sin_port;
	if (const sockaddr_in6 *a = live::v6(s->remote, s->remote_len))
		return a->sin6_port;
	return 0;
}

__be32 sk_daddr(const struct sock *sk)
{
	const struct sock *s = live::basic(sk);
	const sockaddr_in *a = live::v4(s->remote, s->remote_len);
	return a ? a->sin_addr.s_addr : 0;
}

__be32 sk_rcv_saddr(const struct sock *sk)
{
	const struct sock *s = live::basic(sk);
	const sockaddr_in *a = live::v4(s->local, s->local_len);
	return a ? a->sin_addr.s_addr : 0;
}

struct in6_addr sk_v6_daddr(const struct sock *sk)
{
	const struct sock *s = live::basic(sk);
	const sockaddr_in6 *a = live::v6(s->remote, s->remote_len);
	return a ? a->sin6_addr : in6addr_any;
}

struct in6_addr sk_v6_rcv_saddr(const struct sock *sk)
{
	const struct sock *s = live::basic(sk);
	const sockaddr_in6 *a = live::v6(s->local, s->local_len);
	return a ? a->sin6_addr : in6addr_any;
}

u32 sk_ack_backlog(const struct sock *sk)
{
	live::backlog(sk);
	return sk->ack_backlog;
}

u32 sk_max_ack_backlog(const struct sock *sk)
{
	live::backlog(sk);
	return sk->max_ack_backlog;
}

__be16 inet_sport(const struct sock *sk)
{
	const struct sock *s = live::basic(sk);
	if (const sockaddr_in *a = live::v4(s->local, s->local_len))
		return a->sin_port;
	if (const sockaddr_in6 *a = live::v6(s->local, s->local_len))
		return a->sin6_port;
	return 0;
}

__be32 inet_saddr(const struct sock *sk) { return sk_rcv_saddr(sk); }
struct in6_addr inet6_saddr(const struct sock *sk) { return sk_v6_rcv_saddr(sk); }

struct sock *unix_peer(const struct sock *csk)
{
	auto *sk = const_cast<struct sock *>(live::basic(csk));
	if (sk->family != AF_UNIX)
		return nullptr;
	live::unix_diag(sk);
	return sk->peer_ino ? live::sock_for(sk->peer_ino, -1) : nullptr;
}

u32 unix_sk_addr(const struct sock *csk, void *dst, u32 size)
{
	const struct sock *sk = live::basic(csk);
	sockaddr_storage addr{};
	u32 len = 0;
	if (sk->hostfd >= 0) {
		memcpy(&addr, &sk->local, sizeof addr);
		len = sk->local_len;
	} else if (sk->diag_has_name) {
		// The diagnostics give the name after the family.
		addr.ss_family = AF_UNIX;
		len = static_cast<u32>(std::min(sizeof(sa_family_t) + sk->diag_name.size(), sizeof(sockaddr_un)));
		memcpy(reinterpret_cast<char *>(&addr) + sizeof(sa_family_t), sk->diag_name.data(),
		       len - sizeof(sa_family_t));
	}
	// An unbound socket has a family and nothing after it.
	if (len <= sizeof(sa_family_t))
		return 0;
	u32 n = std::min(len, size);
	memcpy(dst, &addr, n);
	return n;
}
