// Single socket addresses: the copy from user memory, the packed form and
// the addresses a kernel socket reports.
#include <climits>
#include <string>
#include <vector>

#include "tests/ppm_events/socket_test_support.h"

namespace {

using namespace socket_test;

class SocketAddr : public SocketFixture {};

constexpr user_addr_t UADDR = 0x10000;

TEST_F(SocketAddr, CopyFromUserChecksTheLengthAndClearsTheBuffer)
{
	// Two pages of 0x41 so that every accepted length is fully readable.
	std::vector<u8> user(2 * PAGE_SIZE, 0x41);
	map(UADDR, user.data(), user.size());
	const user_addr_t straddling = UADDR + 2 * PAGE_SIZE - 8;  // 8 readable bytes

	struct {
		const char *name;
		user_addr_t from;
		int ulen;
		int result;
		int copied;  // bytes of 0x41 expected at the start of the buffer
	} cases[] = {
		{"length 0 copies nothing", UADDR, 0, 0, 0},
		{"an IPv4 address", UADDR, 16, 0, 16},
		{"the whole 128-byte storage", UADDR, 128, 0, 128},
		{"129 bytes are refused", UADDR, 129, -EINVAL, 0},
		{"a negative length is refused", UADDR, -1, -EINVAL, 0},
		{"the most negative length", UADDR, INT_MIN, -EINVAL, 0},
		{"an unmapped address", 0x900000, 16, -EFAULT, 0},
		{"an address running into an unmapped page", straddling, 16, -EFAULT, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct sockaddr_storage k;
		memset(&k, 0xEE, sizeof k);
		EXPECT_EQ(addr_to_kernel(c.from, c.ulen, &k), c.result);
		if (c.copied < 0)
			continue;  // partial content: only the result matters
		const u8 *b = reinterpret_cast<const u8 *>(&k);
		for (int i = 0; i < 128; ++i)
			ASSERT_EQ(b[i], i < c.copied ? 0x41 : 0) << "byte " << i;
	}
}

std::string path_of(size_t n, char c = 'p') { return std::string(n, c); }

TEST_F(SocketAddr, PackedFormOfEachFamily)
{
	const std::string p120 = "/" + path_of(119);
	const std::string p108 = "/" + path_of(107);
	struct sockaddr_storage netlink = sin4("10.0.0.1", 80);
	const sa_family_t nl_family = AF_NETLINK;
	memcpy(&netlink, &nl_family, sizeof nl_family);
	struct {
		const char *name;
		struct sockaddr_storage addr;
		int ulen;
		std::string expected;
	} cases[] = {
		{"IPv4, port 80 little-endian", sin4("127.0.0.1", 80), 16, "02 7f 00 00 01 50 00"},
		{"IPv4, port 0x1234", sin4("10.1.2.3", 0x1234), 16, "02 0a 01 02 03 34 12"},
		{"IPv4 cut after its port: zeros where nothing was copied", sin4("10.1.2.3", 80), 4, "02 00 00 00 00 50 00"},
		{"IPv6 loopback, port 443", sin6("::1", 443), 28,
		 "0a 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 bb 01"},
		{"IPv4-mapped IPv6 stays IPv6", sin6("::ffff:10.0.0.1", 8080), 28,
		 "0a 00 00 00 00 00 00 00 00 00 00 ff ff 0a 00 00 01 90 1f"},
		{"UNIX file path", sun("/abc"), 6, "01 2f 61 62 63 00"},
		{"UNIX abstract name drops its leading NUL", sun(std::string("\0abc", 4)), 6, "01 61 62 63 00"},
		{"UNIX family alone is the empty path", sun(""), 2, "01 00"},
		{"UNIX path stops at its first NUL", sun(std::string("/ab\0cd", 6)), 8, "01 2f 61 62 00"},
		{"UNIX path of 120 characters keeps 107", sun(p120), 122, "01 " + hex_str(p120.substr(0, 107)) + " 00"},
		{"UNIX path filling sockaddr_un keeps 107", sun(p108), 110, "01 " + hex_str(p108.substr(0, 107)) + " 00"},
		{"UNIX abstract name of 120 characters keeps 106", sun(std::string(1, '\0') + path_of(120, 'a')), 123,
		 "01 " + hex_str(path_of(106, 'a')) + " 00"},
		{"AF_NETLINK has no packed form", netlink, 12, ""},
		{"AF_UNSPEC has no packed form", {}, 16, ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The filler's path: the program's bytes, copied into kernel memory,
		// then packed.
		map(UADDR, &c.addr, sizeof c.addr);
		struct sockaddr_storage k;
		ASSERT_EQ(addr_to_kernel(UADDR, c.ulen, &k), 0);
		char target[STR_STORAGE_SIZE];
		memset(target, 0xEE, sizeof target);
		u16 n = pack_addr(&k, c.ulen, target, STR_STORAGE_SIZE);
		EXPECT_EQ(hex(target, n), c.expected);
		EXPECT_LE(n, PACKED_SOCKADDR_MAX);
	}
}

TEST_F(SocketAddr, UnixAddressIsCutAtItsCopiedLength)
{
	// A buffer with stale bytes beyond the valid length: the path ends there.
	int len;
	struct sockaddr_storage a = sun("/abcdef", &len);
	EXPECT_EQ(len, 9);
	char target[STR_STORAGE_SIZE];
	u16 n = pack_addr(&a, 5, target, sizeof target);
	EXPECT_EQ(hex(target, n), "01 2f 61 62 00");

	// A full buffer of path bytes is terminated at its last byte, and an
	// impossible length (above the buffer) is treated the same way rather
	// than writing past the buffer.
	for (int ulen : {128, 129, 4096, -1}) {
		SCOPED_TRACE(ulen);
		a = sun(std::string(126, 'x'));
		n = pack_addr(&a, ulen, target, sizeof target);
		EXPECT_EQ(n, 109);
		EXPECT_EQ(reinterpret_cast<const u8 *>(&a)[127], 0);
	}
}

TEST_F(SocketAddr, KernelSocketAddresses)
{
	// IPv4: bound to the wildcard, so the local address is the chosen source.
	struct socket *s4 = sim::new_socket(AF_INET);
	s4->sk->inet_sport = cpu_to_be16(40000);
	s4->sk->inet_saddr = ip4("192.168.1.5");
	s4->sk->sk_dport = cpu_to_be16(443);
	s4->sk->sk_daddr = ip4("93.184.216.34");
	// IPv6 bound to an explicit address: that one wins over the source.
	struct socket *s6 = sim::new_socket(AF_INET6);
	s6->sk->inet_sport = cpu_to_be16(5353);
	s6->sk->sk_v6_rcv_saddr = ip6("fe80::1");
	s6->sk->inet6_saddr = ip6("fe80::2");
	s6->sk->sk_dport = cpu_to_be16(53);
	s6->sk->sk_v6_daddr = ip6("2001:db8::53");
	// IPv6 bound to the wildcard.
	struct socket *s6any = sim::new_socket(AF_INET6);
	s6any->sk->inet6_saddr = ip6("2001:db8::7");
	// UNIX: a bound server end and its unbound client.
	struct socket *server = sim::new_socket(AF_UNIX);
	struct socket *client = sim::new_socket(AF_UNIX);
	sim::bind_unix(server->sk, "/run/x.sock", 11);
	server->sk->unix_peer = client->sk;
	client->sk->unix_peer = server->sk;
	struct socket *lonely = sim::new_socket(AF_UNIX);

	struct {
		const char *name;
		struct socket *sock;
		int peer;
		std::string expected;  // the first bytes of the buffer
	} cases[] = {
		{"IPv4 local: wildcard reports inet_saddr", s4, 0, "02 00 9c 40 c0 a8 01 05"},
		{"IPv4 remote", s4, 1, "02 00 01 bb 5d b8 d8 22"},
		{"IPv6 local: bound address", s6, 0,
		 "0a 00 14 e9 00 00 00 00 fe 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
		{"IPv6 remote", s6, 1, "0a 00 00 35 00 00 00 00 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 53"},
		{"IPv6 local: wildcard reports the source", s6any, 0,
		 "0a 00 00 00 00 00 00 00 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 07"},
		{"UNIX local: bound name", server, 0, "01 00 " + hex_str("/run/x.sock") + " 00"},
		{"UNIX remote: the peer's name", client, 1, "01 00 " + hex_str("/run/x.sock") + " 00"},
		{"UNIX local: unbound", client, 0, "01 00 00 00"},
		{"UNIX remote: no peer", lonely, 1, "01 00 00 00"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct sockaddr_storage a;
		memset(&a, 0, sizeof a);
		ASSERT_EQ(sock_getname(c.sock, &a, c.peer), 0);
		EXPECT_EQ(hex(&a, (c.expected.size() + 1) / 3), c.expected);
	}

	// Another family, or no protocol state: -ENOTCONN, buffer untouched.
	struct socket *nl = sim::new_socket(AF_NETLINK);
	struct socket *bare = sim::new_socket(AF_INET, false);
	for (struct socket *s : {nl, bare}) {
		struct sockaddr_storage a;
		memset(&a, 0xEE, sizeof a);
		EXPECT_EQ(sock_getname(s, &a, 0), -ENOTCONN);
		EXPECT_EQ(reinterpret_cast<const u8 *>(&a)[0], 0xEE);
	}
}

}  // namespace
