// The fillers of the calls that set sockets up and take them down: socket,
// bind, connect (both sides), listen, accept, accept4, shutdown, socketpair
// and the socket options; the wire conversions they apply.
#include <cerrno>

#include "tests/ppm_fillers/net_test_support.h"

namespace net_test {
namespace {

// Checks the values that the fillers of the connection set-up and tear-down calls write into an
// event record. One test calls the wire conversions directly. The others put sockets and user
// memory into the sim, build a system call exit with call(), run a filler on it and compare the
// parameters by name. Most go through run_ok(), which also requires a PPM_OK result and every
// parameter of the row; run() serves where an error is expected. Many tests are tables of rows,
// each traced by name or arguments, and sockets shared by several tests come from a fixture.
constexpr user_addr_t UADDR = 0x10000;
// No test here maps memory at this address, so a filler's read from it fails. Keep it clear of the
// addresses passed to map().
constexpr user_addr_t UNMAPPED = 0x7000000;

TEST(NetConversions, WireValuesOfArguments)
{
	// Domains: the low 8 bits count; 27 and 28 and 40 on have no name.
	for (auto [in, family] : {std::pair<u64, u32>{2, 2}, {10, 10}, {1, 1}, {0x102, 2}, {27, 0}, {28, 0}, {26, 26},
				  {29, 29}, {39, 39}, {40, 0}, {0xFF, 0}, {0, 0}})
		EXPECT_EQ(socket_family_to_wire(in), family) << in;
	// Types and accept4 flags: only non-blocking and close-on-exec, as file flags.
	for (auto [in, flags] : {std::pair<u64, u32>{SOCK_STREAM, 0}, {0x800, 64}, {0x80000, 4096},
				 {SOCK_DGRAM | 0x800 | 0x80000, 4160}, {0xFFFFFFFFFFF7F7FFULL, 0}})
		EXPECT_EQ(sock_flags_to_wire(in), flags) << in;
	// Of the levels tried, only 1 and 6 have a wire value, and 6 becomes 2. Everything else,
	// negatives included, falls to 0.
	for (auto [in, level] : {std::pair<s32, u8>{1, 1}, {6, 2}, {0, 0}, {17, 0}, {-1, 0}, {263, 0}})
		EXPECT_EQ(sockopt_level_to_wire(in), level) << in;
	// The wire number can differ from the option's own: 55 becomes 52 and 59 becomes 51, while 66
	// and 67 share 20 and 21 with the older options. The whole int is compared, since 256 + 1
	// gives 0 and not the 1 its low byte would.
	for (auto [in, name] : {std::pair<s32, u8>{1, 1}, {4, 4}, {20, 20}, {28, 28}, {29, 0}, {30, 30}, {35, 0},
				{36, 36}, {37, 0}, {38, 38}, {50, 50}, {51, 0}, {55, 52}, {56, 0}, {57, 53},
				{58, 0}, {59, 51}, {66, 20}, {67, 21}, {68, 0}, {0, 0}, {-1, 0}, {256 + 1, 0}})
		EXPECT_EQ(sockopt_optname_to_wire(in), name) << in;
	// Unlike option names, this argument counts by its low byte: 0x101 is 1. An unknown value
	// becomes all ones, which still reads ff once the filler has cut it to one byte.
	for (auto [in, how] : {std::pair<u64, u16>{0, 0}, {1, 1}, {2, 2}, {3, 0xFFFF}, {7, 0xFFFF}, {0x101, 1},
			       {0xFFFFFFFFFFFFFF02ULL, 2}})
		EXPECT_EQ(shutdown_how_to_wire(in), how) << in;
}

TEST_F(NetFillerTest, SocketReportsTheDomainByItsLowByteAndTheTypeFlags)
{
	struct row {
		u64 domain, type, proto;
		s64 ret;
		u32 domain_wire, flags_wire;
	};
	// These two bits become 64 and 4096 in the flags parameter, so both together give 4160.
	constexpr u64 NB = 0x800, CLOEXEC = 0x80000;
	const row rows[] = {
		{AF_INET, SOCK_STREAM | NB | CLOEXEC, 6, 3, AF_INET, 4160},
		{0x102, SOCK_DGRAM, 0, 4, AF_INET, 0},
		{AF_NETLINK, SOCK_RAW | CLOEXEC, 0, 5, AF_NETLINK, 4096},
		{27, SOCK_STREAM, 0, -EAFNOSUPPORT, 0, 0},
		{44, SOCK_RAW, 0, -EAFNOSUPPORT, 0, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "domain " << r.domain << " type " << r.type);
		written w = run_ok(f_sys_socket_x, call(EV_SOCKET_X, r.ret, {r.domain, r.type, r.proto}));
		// num() zero-fills values shorter than 8 bytes, so a negative result such as -EAFNOSUPPORT
		// matches only if the filler wrote the full 64-bit sign extension.
		EXPECT_EQ(w.snum("fd"), r.ret);
		EXPECT_EQ(w.num("domain"), r.domain_wire);
		EXPECT_EQ(w.num("type"), r.type);  // flag bits included
		EXPECT_EQ(w.num("proto"), r.proto);
		EXPECT_EQ(w.num("flags"), r.flags_wire);
	}
}

// The address parameter of bind, connect's enter and connect's exit, from
// the same user memory.
struct addr_case {
	const char *name;
	struct sockaddr_storage addr;
	u64 ulen;
	// The pointer handed to the call, not where the address is mapped: the test maps addr at UADDR
	// in every case, so a 0 or UNMAPPED here is what makes the read fail.
	user_addr_t at;
	// Expected bytes as hex: the family, then the address and the port low byte first (80 is 50
	// 00), or a path with its NUL. Empty when no address can be taken.
	std::string packed;
};

std::vector<addr_case> addr_cases()
{
	int un_len, abs_len;
	struct sockaddr_storage un = sun("/tmp/s", &un_len);
	// The explicit length 4 keeps the leading NUL, which would otherwise end the string at once.
	// The packed form drops that NUL and gives just the name.
	struct sockaddr_storage abs = sun(std::string("\0abc", 4), &abs_len);
	struct sockaddr_storage nl{};
	nl.ss_family = AF_NETLINK;
	const struct sockaddr_storage v4 = sin4("127.0.0.1", 80);
	// The length is read as a 32-bit int: 0x100000010 is 16 and 0xFFFFFFFF is -1. 129 is one more
	// than a sockaddr_storage holds. With length 4 the full address is still in memory, yet its
	// bytes must come out as zeros because the caller did not pass them.
	return {
		{"ipv4", v4, 16, UADDR, "02 7f 00 00 01 50 00"},
		{"ipv6", sin6("::1", 0x1234), 28, UADDR, "0a 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 34 12"},
		{"unix path", un, static_cast<u64>(un_len), UADDR, "01 " + hex_str("/tmp/s") + " 00"},
		{"unix abstract name", abs, static_cast<u64>(abs_len), UADDR, "01 61 62 63 00"},
		{"unix family alone", un, 2, UADDR, "01 00"},
		{"ipv4 cut after the port", v4, 4, UADDR, "02 00 00 00 00 50 00"},
		{"length's upper half ignored", v4, 0x100000010ULL, UADDR, "02 7f 00 00 01 50 00"},
		{"length 0", v4, 0, UADDR, ""},
		{"length 129", v4, 129, UADDR, ""},
		{"negative length", v4, 0xFFFFFFFFULL, UADDR, ""},
		{"null pointer", v4, 16, 0, ""},
		{"unreadable", v4, 16, UNMAPPED, ""},
		{"netlink", nl, 12, UADDR, ""},
	};
}

TEST_F(NetFillerTest, AddressParameterOfBindAndConnect)
{
	tcp4(3);
	for (const addr_case &c : addr_cases()) {
		SCOPED_TRACE(c.name);
		map_addr(UADDR, c.addr);
		// bind and connect take descriptor, address and length in the same order, so one argument
		// list serves all three fillers.
		const std::vector<u64> args = {3, c.at, c.ulen};

		written bind = run_ok(f_sys_socket_bind_x, call(EV_BIND_X, 0, args));
		EXPECT_EQ(bind.snum("res"), 0);
		EXPECT_EQ(bind["addr"], c.packed);
		EXPECT_EQ(bind.snum("fd"), 3);

		written enter = run_ok(f_sys_connect_e, call(EV_CONNECT_E, 0, args));
		EXPECT_EQ(enter.snum("fd"), 3);
		EXPECT_EQ(enter["addr"], c.packed);

		// A refused connect still names its target.
		written exit = run_ok(f_sys_connect_x, call(EV_CONNECT_X, -ECONNREFUSED, args));
		EXPECT_EQ(exit.snum("res"), -ECONNREFUSED);
		EXPECT_EQ(exit["tuple"], "");
		EXPECT_EQ(exit["addr"], c.packed);
	}
}

TEST_F(NetFillerTest, ConnectTupleOnlyForAConnectionMadeOrUnderWay)
{
	tcp4(3);
	sim::install_fd(task, 4, sim::new_file());  // not a socket
	map_addr(UADDR, sin4("10.0.0.9", 0x1234));
	struct row {
		s64 ret;
		u64 fd, ulen;
		std::string tuple, addr;
	};
	const std::string user = "0a 00 00 09 34 12";
	const row rows[] = {
		{0, 3, 16, "02 " + TCP4_LOCAL + " " + PEER9, "02 " + user},
		{-EINPROGRESS, 3, 16, "02 " + TCP4_LOCAL + " " + PEER9, "02 " + user},
		{-ECONNREFUSED, 3, 16, "", "02 " + user},
		{-ETIMEDOUT, 3, 16, "", "02 " + user},
		// No usable address: the socket's own ends.
		{0, 3, 0, "02 " + TCP4_LOCAL + " " + TCP4_REMOTE, ""},
		{0, 3, 200, "02 " + TCP4_LOCAL + " " + TCP4_REMOTE, ""},
		{0, 4, 16, "", "02 " + user},
		{-EBADF, 9, 16, "", "02 " + user},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "ret " << r.ret << " fd " << r.fd << " ulen " << r.ulen);
		written w = run_ok(f_sys_connect_x, call(EV_CONNECT_X, r.ret, {r.fd, UADDR, r.ulen}));
		EXPECT_EQ(w.snum("res"), r.ret);
		EXPECT_EQ(w["tuple"], r.tuple);
		EXPECT_EQ(w.snum("fd"), static_cast<s64>(r.fd));
		EXPECT_EQ(w["addr"], r.addr);
	}
}

TEST_F(NetFillerTest, ConnectOfAnUnnamedUnixSocketTakesThePathFromTheAddress)
{
	struct socket *s = sim::open_socket(task, 3, AF_UNIX);
	int len;
	// sun() sets len here, so this must come before the call that passes it.
	map_addr(UADDR, sun("/run/app.sock", &len));
	written w = run_ok(f_sys_connect_x, call(EV_CONNECT_X, 0, {3, UADDR, static_cast<u64>(len)}));
	// No peer yet: identity 0 first, then the connecting socket.
	EXPECT_EQ(w["tuple"], "01 " + le(0, 8) + " " + le(id(s->sk), 8) + " " + hex_str("/run/app.sock") + " 00");
	EXPECT_EQ(w["addr"], "01 " + hex_str("/run/app.sock") + " 00");
}

TEST_F(NetFillerTest, ListenAndShutdownTakeIntArguments)
{
	// Both registers carry junk or sign bits above the int. The descriptor is cut to 32 bits and
	// then sign-extended, so 0xFFFFFFFF reads as -1 below, whereas the backlog stays an unsigned
	// 32-bit value.
	written w = run_ok(f_sys_listen_x, call(EV_LISTEN_X, 0, {0xFFFFFFFF00000003ULL, 0xFFFFFFFFULL}));
	EXPECT_EQ(w.snum("fd"), 3);
	EXPECT_EQ(w.num("backlog"), 0xFFFFFFFFu);  // -1, in its 32 bits
	w = run_ok(f_sys_listen_x, call(EV_LISTEN_X, -EBADF, {0xFFFFFFFFULL, 0x100000080ULL}));
	EXPECT_EQ(w.snum("res"), -EBADF);
	EXPECT_EQ(w.snum("fd"), -1);
	EXPECT_EQ(w.num("backlog"), 128u);

	for (auto [how, wire] : {std::pair<u64, std::string>{0, "00"}, {1, "01"}, {2, "02"}, {3, "ff"}, {7, "ff"}}) {
		w = run_ok(f_sys_shutdown_x, call(EV_SHUTDOWN_X, 0, {5, how}));
		// Comparing the hex also pins the width: a two-byte value would read "ff ff".
		EXPECT_EQ(w["how"], wire) << how;
		EXPECT_EQ(w.snum("fd"), 5);
	}
}

TEST_F(NetFillerTest, AcceptReportsTheClientFirstAndTheQueueFill)
{
	struct socket *listener = sim::open_socket(task, 3, AF_INET);
	tcp4(7);  // the accepted connection
	sim::install_fd(task, 8, sim::new_file());
	sim::open_socket(task, 9, AF_INET, false);
	struct row {
		const char *name;
		s64 ret;
		u64 listen_fd;
		u32 backlog, max;
		std::string tuple;
		// The percentage is backlog * 100 / max, rounded down: 3 of 128 is 2, and 4 of 1 is 400,
		// carried as 144. A max of 0 gives 0 percent but still reports the length.
		u64 pct, len, qmax;
	};
	// Remote end first, the reverse of connect's tuple. It comes from the accepted descriptor 7,
	// so it survives a listener that cannot be looked up.
	const std::string inbound = "02 " + TCP4_REMOTE + " " + TCP4_LOCAL;
	const row rows[] = {
		{"three of 128", 7, 3, 3, 128, inbound, 2, 3, 128},
		{"full", 7, 3, 128, 128, inbound, 100, 128, 128},
		// 50e6 * 100 needs 64 bits.
		{"large queues", 7, 3, 50000000, 60000000, inbound, 83, 50000000, 60000000},
		// Above 255 percent only the low byte is carried.
		{"over full", 7, 3, 4, 1, inbound, 400 & 0xFF, 4, 1},
		{"no limit", 7, 3, 5, 0, inbound, 0, 5, 0},
		{"listener not a socket", 7, 8, 3, 128, inbound, 0, 0, 0},
		{"listener without state", 7, 9, 3, 128, inbound, 0, 0, 0},
		{"listener closed", 7, 20, 3, 128, inbound, 0, 0, 0},
		{"failed", -EAGAIN, 3, 3, 128, "", 0, 0, 0},
		{"result's upper half ignored", static_cast<s64>(0x0000000700000007ULL), 3, 3, 128, inbound, 2, 3, 128},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// Set on descriptor 3 in every row, even where the call names another listener. The zeros
		// of those rows therefore show that the queue is taken from the descriptor argument.
		listener->sk->sk_ack_backlog = r.backlog;
		listener->sk->sk_max_ack_backlog = r.max;
		for (auto [filler, type] : {std::pair<filler_fn, u32>{f_sys_accept_x, EV_ACCEPT_X},
					    {f_sys_accept4_x, EV_ACCEPT4_X}}) {
			// The fourth argument holds accept4's flags: 0x800 and 0x80000, giving 4160 on the
			// wire. They are expected even when the call failed.
			written w = run_ok(filler, call(type, r.ret, {r.listen_fd, 0, 0, 0x80800}));
			EXPECT_EQ(w.snum("fd"), static_cast<s32>(r.ret));
			EXPECT_EQ(w["tuple"], r.tuple);
			EXPECT_EQ(w.num("queuepct"), r.pct);
			EXPECT_EQ(w.num("queuelen"), r.len);
			EXPECT_EQ(w.num("queuemax"), r.qmax);
			if (type == EV_ACCEPT4_X) {
				EXPECT_EQ(w.num("flags"), 4160u);
			}
		}
	}
}

// Two UNIX sockets at descriptors 4 and 5, each the other's peer, with the descriptor array in
// user memory as a successful socketpair leaves it.
class SocketPair : public NetFillerTest {
protected:
	static constexpr user_addr_t FDS = 0x20000;
	struct socket *a = nullptr;
	struct socket *b = nullptr;

	void SetUp() override
	{
		// Must run first: this override replaces the base set-up, which also gives the consumer
		// its default settings.
		NetFillerTest::SetUp();
		a = sim::open_socket(task, 4, AF_UNIX);
		b = sim::open_socket(task, 5, AF_UNIX);
		a->sk->unix_peer = b->sk;
		b->sk->unix_peer = a->sk;
		const s32 fds[2] = {4, 5};
		map(FDS, fds, sizeof fds);
	}
};

TEST_F(SocketPair, ThePairsIdentitiesLinkItsEnds)
{
	written w = run_ok(f_sys_socketpair_x, call(EV_SOCKETPAIR_X, 0, {AF_UNIX, SOCK_STREAM | 0x80000, 0, FDS}));
	EXPECT_EQ(w.snum("res"), 0);
	EXPECT_EQ(w.snum("fd1"), 4);
	EXPECT_EQ(w.snum("fd2"), 5);
	EXPECT_EQ(w.num("source"), id(a->sk));
	EXPECT_EQ(w.num("peer"), id(b->sk));
	EXPECT_EQ(w.num("domain"), static_cast<u64>(AF_UNIX));
	EXPECT_EQ(w.num("type"), static_cast<u64>(SOCK_STREAM | 0x80000));
	EXPECT_EQ(w.num("proto"), 0u);
}

TEST_F(SocketPair, AFailedPairHasNoDescriptorsAndItsDomainAsPassed)
{
	// The array and both sockets are still in place, so the -1s and zeros below follow from the
	// failed result alone, not from a read that went wrong.
	written w = run_ok(f_sys_socketpair_x, call(EV_SOCKETPAIR_X, -EMFILE, {0x102, SOCK_DGRAM, 17, FDS}));
	EXPECT_EQ(w.snum("res"), -EMFILE);
	EXPECT_EQ(w.snum("fd1"), -1);
	EXPECT_EQ(w.snum("fd2"), -1);
	EXPECT_EQ(w.num("source"), 0u);
	EXPECT_EQ(w.num("peer"), 0u);
	EXPECT_EQ(w.num("domain"), 0x102u);  // not converted
	EXPECT_EQ(w.num("proto"), 17u);
}

TEST_F(SocketPair, WhatTheFillerCannotDoWithout)
{
	// The descriptor array is gone.
	EXPECT_EQ(run(f_sys_socketpair_x, call(EV_SOCKETPAIR_X, 0, {AF_UNIX, SOCK_STREAM, 0, UNMAPPED})).rc,
		  PPM_ERR_USER_MEMORY);
	// The first descriptor was closed, or replaced by something else, before
	// the probe ran: the lookup's error.
	sim::close_fd(task, 4);
	// The array still names descriptor 4, so the error comes from looking it up and not from
	// reading memory.
	EXPECT_EQ(run(f_sys_socketpair_x, call(EV_SOCKETPAIR_X, 0, {AF_UNIX, SOCK_STREAM, 0, FDS})).rc, -EBADF);
	sim::install_fd(task, 4, sim::new_file());
	EXPECT_EQ(run(f_sys_socketpair_x, call(EV_SOCKETPAIR_X, 0, {AF_UNIX, SOCK_STREAM, 0, FDS})).rc, -ENOTSOCK);
}

TEST_F(SocketPair, OnlyAUnixSocketHasAPeer)
{
	// Whatever the protocol state of another family holds where a UNIX
	// socket keeps its peer is not one.
	struct socket *t = sim::open_socket(task, 4, AF_TIPC);
	// Points at a real socket on purpose: a filler that skipped the family check would report its
	// identity instead of 0.
	t->sk->unix_peer = b->sk;
	written w = run_ok(f_sys_socketpair_x, call(EV_SOCKETPAIR_X, 0, {AF_TIPC, SOCK_STREAM, 0, FDS}));
	EXPECT_EQ(w.num("source"), id(t->sk));
	EXPECT_EQ(w.num("peer"), 0u);
}

TEST_F(NetFillerTest, SocketOptionsByLevelAndName)
{
	constexpr user_addr_t OPTVAL = 0x30000;
	constexpr user_addr_t OPTLEN = 0x31000;
	struct row {
		const char *name;
		// Also decides the fifth argument: getsockopt gets a pointer to the length, setsockopt the
		// length itself.
		bool get;
		s32 level, optname;
		std::string value;
		u32 optlen;
		u8 level_wire, optname_wire;
		// A leading byte tells how the value is encoded: 00 raw bytes, 01 a negated error number,
		// 02 a 32-bit integer, 03 a 64-bit one, 04 a time in nanoseconds. So 2 s and 500000 us
		// become 2500000000, and error 111 becomes -111.
		std::string val;
	};
	// Takes the low n bytes of v as they lie in memory, so n may be at most 8 and the host must be
	// little-endian.
	auto bytes = [](u64 v, size_t n) { return std::string(reinterpret_cast<const char *>(&v), n); };
	const u64 tv[2] = {2, 500000};
	const std::string timeval(reinterpret_cast<const char *>(tv), sizeof tv);
	const row rows[] = {
		{"TCP_NODELAY", false, 6, 1, bytes(1, 4), 4, 2, 0, "00 " + le(1, 4)},
		{"IP_TOS", true, 0, 1, bytes(0x10, 4), 4, 0, 0, "00 " + le(0x10, 4)},
		{"SO_REUSEADDR", false, 1, 2, bytes(1, 4), 4, 1, 2, "02 " + le(1, 4)},
		{"SO_ERROR", true, 1, 4, bytes(111, 4), 4, 1, 4, "01 " + le(static_cast<u64>(-111), 8)},
		{"SO_COOKIE", true, 1, 57, bytes(0x1122334455667788ULL, 8), 8, 1, 53, "03 " + le(0x1122334455667788ULL, 8)},
		{"SO_RCVTIMEO_NEW", false, 1, 66, timeval, 16, 1, 20, "04 " + le(2500000000ULL, 8)},
		{"SO_TIMESTAMP", true, 1, 29, bytes(1, 4), 4, 1, 0, "00 " + le(1, 4)},
		{"SO_LINGER", false, 1, 13, bytes(1, 4) + bytes(5, 4), 8, 1, 13, "00 " + le(1, 4) + " " + le(5, 4)},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::vector<u8> raw(r.value.begin(), r.value.end());
		map(OPTVAL, raw.data(), raw.size());
		map(OPTLEN, &r.optlen, sizeof r.optlen);
		const u64 arg4 = r.get ? OPTLEN : r.optlen;
		written w = r.get ? run_ok(f_sys_getsockopt_x, call(EV_GETSOCKOPT_X, 0, {6, static_cast<u64>(r.level),
										 static_cast<u64>(r.optname), OPTVAL, arg4}))
				  : run_ok(f_sys_setsockopt_x, call(EV_SETSOCKOPT_X, 0, {6, static_cast<u64>(r.level),
										 static_cast<u64>(r.optname), OPTVAL, arg4}));
		EXPECT_EQ(w.snum("res"), 0);
		EXPECT_EQ(w.snum("fd"), 6);
		EXPECT_EQ(w.num("level"), r.level_wire);
		EXPECT_EQ(w.num("optname"), r.optname_wire);
		EXPECT_EQ(w["val"], r.val);
		EXPECT_EQ(w.num("optlen"), r.optlen);
	}
}

TEST_F(NetFillerTest, GetsockoptWithoutItsLengthWord)
{
	// The first word serves both calls below: as part of the raw option 13, and as the integer
	// value of option 7, whose size does not depend on the length word.
	const u32 linger[2] = {1, 5};
	map(0x30000, linger, sizeof linger);
	written w = run_ok(f_sys_getsockopt_x, call(EV_GETSOCKOPT_X, -EFAULT, {6, 1, 13, 0x30000, UNMAPPED}));
	EXPECT_EQ(w.snum("res"), -EFAULT);
	EXPECT_EQ(w["val"], "00");  // the byte class, with no bytes
	EXPECT_EQ(w.num("optlen"), 0u);
	// An integer option still reads its value.
	w = run_ok(f_sys_getsockopt_x, call(EV_GETSOCKOPT_X, 0, {6, 1, 7, 0x30000, UNMAPPED}));
	EXPECT_EQ(w["val"], "02 " + le(1, 4));
}

}  // namespace
}  // namespace net_test
