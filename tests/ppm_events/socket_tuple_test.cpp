// Socket tuples: which end is the source for each direction and user
// address, the UNIX identities and paths, and the cases without a tuple.
#include <string>

#include "tests/ppm_events/socket_test_support.h"

namespace {

using namespace socket_test;

constexpr int FD = 5;

class SocketTuple : public SocketFixture {
protected:
	std::string tuple(int fd, struct sockaddr_storage *uaddr, int ulen, bool use_user_addr, bool inbound)
	{
		char target[STR_STORAGE_SIZE];
		memset(target, 0xEE, sizeof target);
		u16 n = fd_to_socktuple(fd, uaddr, ulen, use_user_addr, inbound, target, STR_STORAGE_SIZE);
		EXPECT_LE(n, PACKED_SOCKTUPLE_MAX);
		return hex(target, n);
	}
};

// The ends an IP row names, to build the expected bytes from.
enum end { LOCAL, REMOTE, USER };

struct direction_row {
	bool use_user_addr;
	bool inbound;
	bool connected;
	end source;
	end destination;
};

// The direction table; the last row is the receiving side of a socket that
// has no remote end of its own.
constexpr direction_row DIRECTIONS[] = {
	{false, false, true, LOCAL, REMOTE},
	{false, true, true, REMOTE, LOCAL},
	{true, false, true, LOCAL, USER},
	{true, true, true, REMOTE, LOCAL},
	{true, true, false, USER, LOCAL},
};

TEST_F(SocketTuple, Ipv4EndsFollowTheDirectionTable)
{
	struct socket *s = sim::open_socket(task, FD, AF_INET);
	// Bound to the wildcard: the local address is the source the stack chose.
	s->sk->sk_rcv_saddr = 0;
	s->sk->inet_saddr = ip4("10.0.0.1");
	s->sk->inet_sport = cpu_to_be16(5000);
	struct sockaddr_storage user = sin4("10.0.0.9", 0x1234);

	const std::string ends[] = {
		"0a 00 00 01 88 13",  // local 10.0.0.1:5000
		"0a 00 00 02 50 00",  // remote 10.0.0.2:80
		"0a 00 00 09 34 12",  // user 10.0.0.9:0x1234
	};
	for (const auto &r : DIRECTIONS) {
		SCOPED_TRACE(testing::Message() << "user " << r.use_user_addr << " inbound " << r.inbound
						<< " connected " << r.connected);
		s->sk->sk_daddr = r.connected ? ip4("10.0.0.2") : 0;
		s->sk->sk_dport = r.connected ? cpu_to_be16(80) : 0;
		std::string remote = r.connected ? ends[REMOTE] : "00 00 00 00 00 00";
		std::string src = r.source == REMOTE ? remote : ends[r.source];
		std::string dst = r.destination == REMOTE ? remote : ends[r.destination];
		EXPECT_EQ(tuple(FD, &user, 16, r.use_user_addr, r.inbound), "02 " + src + " " + dst);
	}
	// Without a user address the socket's own remote end is used even when
	// the caller asked for one.
	s->sk->sk_daddr = ip4("10.0.0.2");
	s->sk->sk_dport = cpu_to_be16(80);
	EXPECT_EQ(tuple(FD, nullptr, 0, true, false), "02 " + ends[LOCAL] + " " + ends[REMOTE]);
	// An explicit bound address wins over the chosen source.
	s->sk->sk_rcv_saddr = ip4("127.0.0.1");
	EXPECT_EQ(tuple(FD, nullptr, 0, false, false), "02 7f 00 00 01 88 13 " + ends[REMOTE]);
}

TEST_F(SocketTuple, Ipv6EndsFollowTheDirectionTable)
{
	struct socket *s = sim::open_socket(task, FD, AF_INET6);
	s->sk->inet6_saddr = ip6("fd00::1");
	s->sk->inet_sport = cpu_to_be16(5000);
	// Mapped addresses are not converted: the 16 bytes go out as stored.
	struct sockaddr_storage user = sin6("::ffff:10.0.0.9", 0x1234);
	const std::string a16 = "fd 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ";
	const std::string ends[] = {
		a16 + "01 88 13",
		a16 + "02 50 00",
		"00 00 00 00 00 00 00 00 00 00 ff ff 0a 00 00 09 34 12",
	};
	const std::string none = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
	for (const auto &r : DIRECTIONS) {
		SCOPED_TRACE(testing::Message() << "user " << r.use_user_addr << " inbound " << r.inbound
						<< " connected " << r.connected);
		s->sk->sk_v6_daddr = r.connected ? ip6("fd00::2") : in6_addr{};
		s->sk->sk_dport = r.connected ? cpu_to_be16(80) : 0;
		std::string remote = r.connected ? ends[REMOTE] : none;
		std::string src = r.source == REMOTE ? remote : ends[r.source];
		std::string dst = r.destination == REMOTE ? remote : ends[r.destination];
		EXPECT_EQ(tuple(FD, &user, 28, r.use_user_addr, r.inbound), "0a " + src + " " + dst);
	}
	// The user address is read in the socket's layout whatever its family
	// field says: an IPv4-shaped address gives its port and the bytes at 8.
	struct sockaddr_storage v4 = sin4("10.0.0.9", 53);
	s->sk->sk_dport = cpu_to_be16(80);
	EXPECT_EQ(tuple(FD, &v4, 16, true, false), "0a " + ends[LOCAL] + " " + none.substr(0, 48) + "35 00");
}

TEST_F(SocketTuple, UnixIdentitiesAndPaths)
{
	const std::string server_path = "/run/app.sock";
	const std::string long_path = "/" + std::string(119, 'q');
	struct {
		const char *name;
		bool inbound;
		const char *local_name;  // null: unbound
		const char *peer_name;   // null: unbound
		int peer_len;
		bool has_peer;
		const char *user_path;   // null: no user address
		std::string path;        // expected packed path, NUL excluded
	} cases[] = {
		{"accepted end, inbound: local first, own path", true, "/run/app.sock", nullptr, 0, true, nullptr,
		 server_path},
		{"client, outbound: peer first, the peer's path", false, nullptr, "/run/app.sock", 13, true, nullptr,
		 server_path},
		{"outbound to an abstract name", false, nullptr, "\0bus", 4, true, nullptr, "bus"},
		{"outbound to a 120-character path keeps 107", false, nullptr, long_path.c_str(), 120, true, nullptr,
		 long_path.substr(0, 107)},
		{"unconnected datagram to a path: no peer, the user's path", false, nullptr, nullptr, 0, false,
		 "/tmp/dgram", "/tmp/dgram"},
		{"outbound to an unnamed peer, no user address", false, nullptr, nullptr, 0, true, nullptr, ""},
		{"inbound with an empty local path keeps it despite a user address", true, nullptr, nullptr, 0, true,
		 "/tmp/other", ""},
		{"a named peer wins over the user address", false, nullptr, "/run/app.sock", 13, true, "/tmp/other",
		 server_path},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		sim::reset();
		task = get_current();
		struct socket *s = sim::open_socket(task, FD, AF_UNIX);
		struct sock *peer = nullptr;
		if (c.has_peer) {
			peer = sim::new_socket(AF_UNIX)->sk;
			s->sk->unix_peer = peer;
			peer->unix_peer = s->sk;
			if (c.peer_name)
				sim::bind_unix(peer, c.peer_name, c.peer_len);
		}
		if (c.local_name)
			sim::bind_unix(s->sk, c.local_name, static_cast<u32>(strlen(c.local_name)));
		int ulen = 0;
		struct sockaddr_storage user{};
		if (c.user_path)
			user = sun(c.user_path, &ulen);

		std::string first = le(c.inbound ? id(s->sk) : id(peer), 8);
		std::string second = le(c.inbound ? id(peer) : id(s->sk), 8);
		std::string path = c.path.empty() ? "00" : hex_str(c.path) + " 00";
		EXPECT_EQ(tuple(FD, c.user_path ? &user : nullptr, ulen, c.user_path != nullptr, c.inbound),
			  "01 " + first + " " + second + " " + path);
		EXPECT_EQ(sim::held_file_refs(), 0);  // reset below forgets the count
	}
}

TEST_F(SocketTuple, NoTupleWithoutAPackableSocket)
{
	sim::open_socket(task, 3, AF_NETLINK);
	sim::open_socket(task, 4, AF_INET, false);  // no protocol state
	sim::install_fd(task, 6, sim::new_file());  // not a socket
	struct sockaddr_storage user = sin4("10.0.0.9", 53);
	for (int fd : {3, 4, 6, 7, -1}) {
		SCOPED_TRACE(fd);
		EXPECT_EQ(tuple(fd, &user, 16, true, false), "");
		EXPECT_EQ(tuple(fd, nullptr, 0, false, true), "");
	}
}

TEST_F(SocketTuple, ReferenceIsReleasedOnEveryPath)
{
	struct socket *s = sim::open_socket(task, FD, AF_UNIX);
	struct socket *bare = sim::open_socket(task, FD + 1, AF_INET, false);
	struct socket *nl = sim::open_socket(task, FD + 2, AF_NETLINK);
	char target[STR_STORAGE_SIZE];
	for (int fd : {FD, FD + 1, FD + 2}) {
		(void)fd_to_socktuple(fd, nullptr, 0, false, false, target, sizeof target);
		(void)fd_to_socktuple(fd, nullptr, 0, false, true, target, sizeof target);
	}
	// Only the descriptor table's reference remains on each.
	EXPECT_EQ(sim::file_count(s->file), 1);
	EXPECT_EQ(sim::file_count(bare->file), 1);
	EXPECT_EQ(sim::file_count(nl->file), 1);
}

}  // namespace
