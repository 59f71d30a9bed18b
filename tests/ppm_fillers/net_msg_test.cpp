// The fillers of the calls that move data through sockets: which payload
// each reports and how much of it, which end of the socket is the source,
// the message headers and vectors they read, and what they do when those
// cannot be read.
#include <cerrno>

#include "driver/src/ppm_events/ppm_iovec.h"
#include "tests/ppm_fillers/net_test_support.h"

namespace net_test {
namespace {

constexpr user_addr_t BUF = 0x40000;    // a payload of 256 bytes counting up
constexpr user_addr_t ADDR = 0x50000;   // an address buffer
constexpr user_addr_t LEN = 0x51000;    // an address length word
constexpr user_addr_t HDR = 0x60000;    // a message header or a vector of entries
constexpr user_addr_t AREA = 0x100000;  // what the headers point at
constexpr user_addr_t UNMAPPED = 0x7000000;

class NetIoTest : public NetFillerTest {
protected:
	const std::string payload = pattern(256);

	void SetUp() override
	{
		NetFillerTest::SetUp();
		tcp4(3);
		udp4(4);
		map(BUF, payload.data(), payload.size());
	}

	// The first n bytes of the payload at BUF, as hex.
	std::string first(size_t n) const { return hex(payload.data(), n); }
};

// ---- send, sendto, recv, recvfrom ----

struct plain_case {
	const char *name;
	filler_fn filler;
	u32 type;
	s64 ret;
	u64 fd, size;
	std::string data, tuple;
	u64 size_param;
};

TEST_F(NetIoTest, PlainCallsPayloadAndDirection)
{
	const std::string out = "02 " + TCP4_LOCAL + " " + TCP4_REMOTE;
	const std::string in = "02 " + TCP4_REMOTE + " " + TCP4_LOCAL;
	const plain_case cases[] = {
		{"send of 10", f_sys_send_x, EV_SEND_X, 10, 3, 10, first(10), out, 10},
		// What the program tried to send, cut by the snap length.
		{"send failing with EPIPE", f_sys_send_x, EV_SEND_X, -EPIPE, 3, 100, first(80), "", 100},
		{"send of nothing", f_sys_send_x, EV_SEND_X, 0, 3, 5, first(5), out, 5},
		// A size beyond 32 bits is still "all of it", not its low bits (5).
		{"send of a huge buffer", f_sys_send_x, EV_SEND_X, -EFAULT, 3, 0x100000005ULL, first(80), "", 5},
		{"send on a descriptor that is no socket", f_sys_send_x, EV_SEND_X, 10, 9, 10, first(10), "", 10},
		{"sendto on a connected socket", f_sys_sendto_x, EV_SENDTO_X, 10, 3, 10, first(10), out, 10},
		{"recv of 20", f_sys_recv_x, EV_RECV_X, 20, 3, 100, first(20), in, 100},
		{"recv of nothing", f_sys_recv_x, EV_RECV_X, 0, 3, 100, "", in, 100},
		{"recv failing", f_sys_recv_x, EV_RECV_X, -EAGAIN, 3, 100, "", "", 100},
		{"recv of a large size", f_sys_recv_x, EV_RECV_X, 0, 3, 70000, "", in, 70000},
		{"recvfrom of 20", f_sys_recvfrom_x, EV_RECVFROM_X, 20, 3, 100, first(20), in, 100},
		{"recvfrom of nothing", f_sys_recvfrom_x, EV_RECVFROM_X, 0, 3, 100, "", in, 100},
		{"recvfrom failing", f_sys_recvfrom_x, EV_RECVFROM_X, -EAGAIN, 3, 100, "", "", 100},
		// recvfrom keeps the low 16 bits of its size: 70000 modulo 65536.
		{"recvfrom of a large size", f_sys_recvfrom_x, EV_RECVFROM_X, 0, 3, 70000, "", in, 4464},
	};
	for (const plain_case &c : cases) {
		SCOPED_TRACE(c.name);
		written w = run_ok(c.filler, call(c.type, c.ret, {c.fd, BUF, c.size, 0, 0, 0}));
		EXPECT_EQ(w.snum("res"), c.ret);
		EXPECT_EQ(w["data"], c.data);
		EXPECT_EQ(w.snum("fd"), static_cast<s64>(c.fd));
		EXPECT_EQ(w.num("size"), c.size_param);
		EXPECT_EQ(w["tuple"], c.tuple);
	}
}

TEST_F(NetIoTest, PayloadsAreJudgedByTheirSocketsSnapLength)
{
	// A DNS query on the unconnected UDP socket: the port named by sendto
	// decides, not the socket's own (absent) remote end.
	consumer.dyn_snaplen = true;
	map_addr(ADDR, sin4("10.0.0.53", 53));
	written w = run_ok(f_sys_sendto_x, call(EV_SENDTO_X, 256, {4, BUF, 256, 0, ADDR, 16}));
	EXPECT_EQ(w.raw("data").size(), 256u);
	// The same bytes to another port keep the static length.
	map_addr(ADDR, sin4("10.0.0.53", 54));
	w = run_ok(f_sys_sendto_x, call(EV_SENDTO_X, 256, {4, BUF, 256, 0, ADDR, 16}));
	EXPECT_EQ(w.raw("data").size(), 80u);
}

TEST_F(NetIoTest, SendtoNamesItsDestination)
{
	const std::string unconnected = "02 " + UDP4_LOCAL + " 00 00 00 00 00 00";
	struct row {
		const char *name;
		s64 ret;
		user_addr_t addr;
		u64 len;
		std::string tuple;
	};
	map_addr(ADDR, sin4("10.0.0.9", 0x1234));
	const row rows[] = {
		{"with an address", 10, ADDR, 16, "02 " + UDP4_LOCAL + " " + PEER9},
		{"address length 0", 10, ADDR, 0, unconnected},
		{"address too long", 10, ADDR, 129, unconnected},
		{"unreadable address", 10, UNMAPPED, 16, unconnected},
		{"no address", 10, 0, 16, unconnected},
		{"failed", -EMSGSIZE, ADDR, 16, ""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		written w = run_ok(f_sys_sendto_x, call(EV_SENDTO_X, r.ret, {4, BUF, 10, 0, r.addr, r.len}));
		EXPECT_EQ(w["data"], first(10));
		EXPECT_EQ(w["tuple"], r.tuple);
	}
}

TEST_F(NetIoTest, RecvfromTakesTheSenderFromTheProgramsBuffer)
{
	struct row {
		const char *name;
		u64 fd;
		user_addr_t addr, len;
		std::string tuple;
	};
	map_addr(ADDR, sin4("10.0.0.9", 0x1234));
	const u32 written_len = 16;
	map(LEN, &written_len, sizeof written_len);
	const std::string own = "02 00 00 00 00 00 00 " + UDP4_LOCAL;
	const row rows[] = {
		{"unconnected", 4, ADDR, LEN, "02 " + PEER9 + " " + UDP4_LOCAL},
		// A connected socket's own remote end, whatever the buffer holds.
		{"connected", 3, ADDR, LEN, "02 " + TCP4_REMOTE + " " + TCP4_LOCAL},
		{"no buffer", 4, 0, LEN, own},
		{"no length pointer", 4, ADDR, 0, own},
		{"unreadable buffer", 4, UNMAPPED, LEN, own},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		written w = run_ok(f_sys_recvfrom_x, call(EV_RECVFROM_X, 8, {r.fd, BUF, 100, 0, r.addr, r.len}));
		EXPECT_EQ(w["data"], first(8));
		EXPECT_EQ(w["tuple"], r.tuple);
	}
	// A length the kernel would never write back: no address.
	const u32 too_long = 200;
	map(LEN, &too_long, sizeof too_long);
	EXPECT_EQ(run_ok(f_sys_recvfrom_x, call(EV_RECVFROM_X, 8, {4, BUF, 100, 0, ADDR, LEN}))["tuple"], own);
	// Without the length word the sender cannot be told: the event is dropped.
	EXPECT_EQ(run(f_sys_recvfrom_x, call(EV_RECVFROM_X, 8, {4, BUF, 100, 0, ADDR, UNMAPPED})).rc,
		  PPM_ERR_USER_MEMORY);
	// A failed call does not look at it.
	EXPECT_EQ(run(f_sys_recvfrom_x, call(EV_RECVFROM_X, -EAGAIN, {4, BUF, 100, 0, ADDR, UNMAPPED})).rc, PPM_OK);
}

// ---- message headers ----

// A message in user memory: its buffers, its name and its control bytes,
// laid out in AREA + 0x10000 * slot.
struct user_msg {
	std::vector<std::string> bufs;
	const struct sockaddr_storage *name = nullptr;
	s32 namelen = 0;
	std::string control = {};
};

class NetMsgTest : public NetIoTest {
protected:
	struct user_msghdr lay_out(const user_msg &m, int slot = 0)
	{
		const user_addr_t base = AREA + 0x10000 * static_cast<user_addr_t>(slot);
		struct user_msghdr h{};
		std::vector<ppm_iovec> iov;
		user_addr_t at = base + 0x1000;
		for (const std::string &b : m.bufs) {
			map(at, b.data(), b.size());
			iov.push_back({at, b.size()});
			at += 0x1000;
		}
		if (!iov.empty())
			map(base, iov.data(), iov.size() * sizeof iov[0]);
		h.msg_iov = base;
		h.msg_iovlen = iov.size();
		if (m.name) {
			map_addr(base + 0x8000, *m.name);
			h.msg_name = base + 0x8000;
			h.msg_namelen = m.namelen;
		}
		if (!m.control.empty()) {
			map(base + 0x9000, m.control.data(), m.control.size());
			h.msg_control = base + 0x9000;
			h.msg_controllen = m.control.size();
		}
		return h;
	}

	void map_header(const struct user_msghdr &h) { map(HDR, &h, sizeof h); }

	// A vector of entries at HDR, with the bytes moved for each message.
	void map_vector(const std::vector<user_msg> &msgs, const std::vector<u32> &lens)
	{
		std::vector<struct user_mmsghdr> v(msgs.size());
		for (size_t i = 0; i < msgs.size(); ++i) {
			v[i].msg_hdr = lay_out(msgs[i], static_cast<int>(i));
			v[i].msg_len = lens.at(i);
		}
		map(HDR, v.data(), v.size() * sizeof v[0]);
	}
};

TEST_F(NetMsgTest, SendmsgGathersWhatTheProgramHandedOver)
{
	const struct sockaddr_storage dest = sin4("10.0.0.9", 0x1234);
	struct row {
		const char *name;
		u64 fd;
		s64 ret;
		user_msg msg;
		std::string data;
		u64 size;
		std::string tuple;
	};
	const std::string a = pattern(50, 0x10), b = pattern(50, 0x80);
	const row rows[] = {
		// All buffers, then cut at the snap length; the size of all of them.
		{"two buffers", 3, 60, {{a, b}}, hex((a + b).data(), 80), 100, "02 " + TCP4_LOCAL + " " + TCP4_REMOTE},
		{"named destination", 4, 50, {{a}, &dest, 16}, hex(a.data(), 50), 50, "02 " + UDP4_LOCAL + " " + PEER9},
		{"name of length 0", 4, 50, {{a}, &dest, 0}, hex(a.data(), 50), 50,
		 "02 " + UDP4_LOCAL + " 00 00 00 00 00 00"},
		{"failed", 3, -EPIPE, {{a}}, hex(a.data(), 50), 50, ""},
		{"no buffers", 3, 0, {}, "", 0, "02 " + TCP4_LOCAL + " " + TCP4_REMOTE},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		map_header(lay_out(r.msg));
		written w = run_ok(f_sys_sendmsg_x, call(EV_SENDMSG_X, r.ret, {r.fd, HDR, 0}));
		EXPECT_EQ(w.snum("res"), r.ret);
		EXPECT_EQ(w["data"], r.data);
		EXPECT_EQ(w.snum("fd"), static_cast<s64>(r.fd));
		EXPECT_EQ(w.num("size"), r.size);
		EXPECT_EQ(w["tuple"], r.tuple);
	}
}

TEST_F(NetMsgTest, SendmsgWithoutAHeaderIsStillRecorded)
{
	written w = run_ok(f_sys_sendmsg_x, call(EV_SENDMSG_X, 12, {3, UNMAPPED, 0}));
	EXPECT_EQ(w.snum("res"), 12);
	EXPECT_EQ(w["data"], "");
	EXPECT_EQ(w.snum("fd"), 3);
	EXPECT_EQ(w["size"], "");
	EXPECT_EQ(w["tuple"], "");
}

TEST_F(NetMsgTest, VectorsTheGatheringRefuses)
{
	// More buffers than the scratch page holds, and an array that is gone.
	struct user_msghdr h = lay_out({{"x"}});
	h.msg_iovlen = IOV_MAX_BUFS + 1;
	map_header(h);
	EXPECT_EQ(run(f_sys_sendmsg_x, call(EV_SENDMSG_X, 1, {3, HDR, 0})).rc, PPM_ERR_NO_ROOM);
	EXPECT_EQ(run(f_sys_recvmsg_x, call(EV_RECVMSG_X, 1, {3, HDR, 0})).rc, PPM_ERR_NO_ROOM);
	h.msg_iovlen = 1;
	h.msg_iov = UNMAPPED;
	map_header(h);
	EXPECT_EQ(run(f_sys_sendmsg_x, call(EV_SENDMSG_X, 1, {3, HDR, 0})).rc, PPM_ERR_USER_MEMORY);
	EXPECT_EQ(run(f_sys_recvmsg_x, call(EV_RECVMSG_X, 1, {3, HDR, 0})).rc, PPM_ERR_USER_MEMORY);
}

TEST_F(NetMsgTest, RecvmsgReportsWhatWasReceivedAndFromWhom)
{
	const struct sockaddr_storage sender = sin4("10.0.0.9", 0x1234);
	const std::string control = pattern(24, 0xA0);
	// Two buffers of 8; the kernel filled 10 bytes.
	map_header(lay_out({{pattern(8), pattern(8, 8)}, &sender, 16, control}));
	written w = run_ok(f_sys_recvmsg_x, call(EV_RECVMSG_X, 10, {4, HDR, 0}));
	EXPECT_EQ(w.snum("res"), 10);
	EXPECT_EQ(w.num("size"), 10u);
	EXPECT_EQ(w["data"], first(10));
	EXPECT_EQ(w["tuple"], "02 " + PEER9 + " " + UDP4_LOCAL);
	EXPECT_EQ(w["msgcontrol"], hex(control.data(), 24));
	EXPECT_EQ(w.snum("fd"), 4);

	// On a connected socket its own remote end; without a name, too.
	w = run_ok(f_sys_recvmsg_x, call(EV_RECVMSG_X, 10, {3, HDR, 0}));
	EXPECT_EQ(w["tuple"], "02 " + TCP4_REMOTE + " " + TCP4_LOCAL);
	map_header(lay_out({{pattern(8), pattern(8, 8)}}));
	w = run_ok(f_sys_recvmsg_x, call(EV_RECVMSG_X, 10, {3, HDR, 0}));
	EXPECT_EQ(w["tuple"], "02 " + TCP4_REMOTE + " " + TCP4_LOCAL);
	EXPECT_EQ(w["msgcontrol"], "");

	// Control data is cut by the snap length like the payload.
	map_header(lay_out({{pattern(8)}, nullptr, 0, pattern(200)}));
	w = run_ok(f_sys_recvmsg_x, call(EV_RECVMSG_X, 8, {3, HDR, 0}));
	EXPECT_EQ(w.raw("msgcontrol").size(), 80u);
}

TEST_F(NetMsgTest, FailedOrUnreadableRecvmsg)
{
	// A failed call reads nothing: size 0 and empty values.
	written w = run_ok(f_sys_recvmsg_x, call(EV_RECVMSG_X, -EAGAIN, {3, UNMAPPED, 0}));
	EXPECT_EQ(w.snum("res"), -EAGAIN);
	EXPECT_EQ(w["size"], "00 00 00 00");
	EXPECT_EQ(w["data"], "");
	EXPECT_EQ(w["tuple"], "");
	EXPECT_EQ(w["msgcontrol"], "");
	EXPECT_EQ(w.snum("fd"), 3);
	// A successful one cannot do without its header.
	EXPECT_EQ(run(f_sys_recvmsg_x, call(EV_RECVMSG_X, 10, {3, UNMAPPED, 0})).rc, PPM_ERR_USER_MEMORY);
}

// ---- one event per message ----

TEST_F(NetMsgTest, SendmmsgDescribesTheMessageAtItsIndex)
{
	const struct sockaddr_storage dest = sin4("10.0.0.9", 0x1234);
	const std::vector<user_msg> msgs = {{{pattern(5)}}, {{pattern(3, 0x40), pattern(3, 0x50)}, &dest, 16}, {{"xyz"}}};
	map_vector(msgs, {5, 4, 3});
	struct row {
		u64 index;
		s64 res;
		u64 size;
		std::string data, tuple;
	};
	const row rows[] = {
		// No name: no tuple, even on a connected socket.
		{0, 5, 5, first(5), ""},
		{1, 4, 6, "40 41 42 50 51 52", "02 " + TCP4_LOCAL + " " + PEER9},
		{2, 3, 3, hex_str("xyz"), ""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.index);
		filler_args a = call(EV_SENDMMSG_X, 3, {3, HDR, 3, 0});
		a.msg_index = r.index;
		written w = run_ok(f_sys_sendmmsg_x, a);
		EXPECT_EQ(a.msg_total, 3);
		EXPECT_EQ(w.snum("res"), r.res);
		EXPECT_EQ(w.snum("fd"), 3);
		EXPECT_EQ(w.num("size"), r.size);
		EXPECT_EQ(w["data"], r.data);
		EXPECT_EQ(w["tuple"], r.tuple);
	}
}

TEST_F(NetMsgTest, RecvmmsgDescribesTheMessageAtItsIndex)
{
	const struct sockaddr_storage sender = sin4("10.0.0.9", 0x1234);
	const std::string control = pattern(24, 0xA0);
	map_vector({{{pattern(16)}, &sender, 16, control}, {{pattern(16, 0x20)}}}, {5, 16});
	filler_args a = call(EV_RECVMMSG_X, 2, {4, HDR, 2, 0, 0});
	written w = run_ok(f_sys_recvmmsg_x, a);
	EXPECT_EQ(a.msg_total, 2);
	EXPECT_EQ(w.snum("res"), 5);
	EXPECT_EQ(w.snum("fd"), 4);
	EXPECT_EQ(w.num("size"), 5u);  // the buffer is 16, the message 5
	EXPECT_EQ(w["data"], first(5));
	EXPECT_EQ(w["tuple"], "02 " + PEER9 + " " + UDP4_LOCAL);
	EXPECT_EQ(w["msgcontrol"], hex(control.data(), 24));

	a = call(EV_RECVMMSG_X, 2, {4, HDR, 2, 0, 0});
	a.msg_index = 1;
	w = run_ok(f_sys_recvmmsg_x, a);
	EXPECT_EQ(w.snum("res"), 16);
	EXPECT_EQ(w["data"], hex(pattern(16, 0x20).data(), 16));
	EXPECT_EQ(w["tuple"], "");  // no name
	EXPECT_EQ(w["msgcontrol"], "");
}

TEST_F(NetMsgTest, MultiMessageCallsThatFailedOrCannotBeRead)
{
	// A failed call, or one that moved no message (whose vector the kernel
	// did not write, or that has none): one event, its result, placeholders.
	map_vector({{{pattern(16)}}}, {16});
	for (auto [filler, type] : {std::pair<filler_fn, u32>{f_sys_sendmmsg_x, EV_SENDMMSG_X},
				    {f_sys_recvmmsg_x, EV_RECVMMSG_X}}) {
		for (auto [ret, vec] : {std::pair<s64, user_addr_t>{-EAGAIN, UNMAPPED}, {0, HDR}, {0, 0}}) {
			SCOPED_TRACE(testing::Message() << type << " " << ret << " " << vec);
			filler_args a = call(type, ret, {3, vec, 3, 0});
			written w = run_ok(filler, a);
			EXPECT_EQ(a.msg_total, ret);
			EXPECT_EQ(w.snum("res"), ret);
			EXPECT_EQ(w.snum("fd"), 3);
			EXPECT_EQ(w["size"], "00 00 00 00");
			EXPECT_EQ(w["data"], "");
			EXPECT_EQ(w["tuple"], "");
		}
	}
	// An entry that cannot be read: placeholders on the sending side, the
	// event dropped on the receiving side; the count is left either way.
	filler_args a = call(EV_SENDMMSG_X, 2, {3, UNMAPPED, 2, 0});
	written w = run_ok(f_sys_sendmmsg_x, a);
	EXPECT_EQ(a.msg_total, 2);
	EXPECT_EQ(w.snum("res"), 2);
	EXPECT_EQ(w["size"], "00 00 00 00");
	EXPECT_EQ(w["data"], "");
	a = call(EV_RECVMMSG_X, 2, {3, UNMAPPED, 2, 0});
	EXPECT_EQ(run(f_sys_recvmmsg_x, a).rc, PPM_ERR_USER_MEMORY);
	EXPECT_EQ(a.msg_total, 2);
}

// ---- every filler, short of room ----

TEST_F(NetMsgTest, EveryFillerStopsAtTheFirstParameterThatFindsNoRoom)
{
	const struct sockaddr_storage peer = sin4("10.0.0.9", 0x1234);
	map_addr(ADDR, peer);
	const u32 len16 = 16;
	map(LEN, &len16, sizeof len16);
	map_header(lay_out({{payload}, &peer, 16, pattern(24)}));
	struct socket *a = sim::open_socket(task, 5, AF_UNIX), *b = sim::open_socket(task, 6, AF_UNIX);
	a->sk->unix_peer = b->sk;
	const s32 pair[2] = {5, 6};
	map(0x70000, pair, sizeof pair);
	struct row {
		filler_fn filler;
		u32 type;
		s64 ret;
		std::vector<u64> args;
	};
	const std::vector<row> rows = {
		{f_sys_socket_x, EV_SOCKET_X, 3, {AF_INET, SOCK_STREAM, 0}},
		{f_sys_socket_bind_x, EV_BIND_X, 0, {3, ADDR, 16}},
		{f_sys_connect_e, EV_CONNECT_E, 0, {3, ADDR, 16}},
		{f_sys_connect_x, EV_CONNECT_X, 0, {3, ADDR, 16}},
		{f_sys_listen_x, EV_LISTEN_X, 0, {3, 5}},
		{f_sys_accept_x, EV_ACCEPT_X, 3, {4, 0, 0}},
		{f_sys_accept4_x, EV_ACCEPT4_X, 3, {4, 0, 0, 0x800}},
		{f_sys_send_x, EV_SEND_X, 200, {3, BUF, 200}},
		{f_sys_sendto_x, EV_SENDTO_X, 200, {4, BUF, 200, 0, ADDR, 16}},
		{f_sys_recv_x, EV_RECV_X, 200, {3, BUF, 200}},
		{f_sys_recvfrom_x, EV_RECVFROM_X, 200, {4, BUF, 200, 0, ADDR, LEN}},
		{f_sys_shutdown_x, EV_SHUTDOWN_X, 0, {3, 2}},
		{f_sys_socketpair_x, EV_SOCKETPAIR_X, 0, {AF_UNIX, SOCK_STREAM, 0, 0x70000}},
		{f_sys_setsockopt_x, EV_SETSOCKOPT_X, 0, {3, 1, 13, BUF, 8}},
		{f_sys_getsockopt_x, EV_GETSOCKOPT_X, 0, {3, 1, 13, BUF, LEN}},
		{f_sys_sendmsg_x, EV_SENDMSG_X, 200, {4, HDR, 0}},
		{f_sys_recvmsg_x, EV_RECVMSG_X, 200, {4, HDR, 0}},
		{f_sys_sendmmsg_x, EV_SENDMMSG_X, 1, {4, HDR, 1, 0}},
		{f_sys_recvmmsg_x, EV_RECVMMSG_X, 1, {4, HDR, 1, 0}},
	};
	// One entry of a vector at HDR has the header first, so the same bytes
	// serve the multi-message calls (a message length of 0 past it).
	for (const row &r : rows) {
		SCOPED_TRACE(g_event_info[r.type].name);
		const u32 full = static_cast<u32>(run_ok(r.filler, call(r.type, r.ret, r.args)).values.size());
		ASSERT_EQ(full, g_event_info[r.type].nparams);
		u32 needed = 0;
		for (u32 room = 0; room < 1024; ++room) {
			written w = run(r.filler, call(r.type, r.ret, r.args, room));
			if (w.rc == PPM_OK) {
				EXPECT_EQ(w.values.size(), full) << "room " << room;
				needed = room;
				break;
			}
			ASSERT_EQ(w.rc, PPM_ERR_NO_ROOM) << "room " << room;
			EXPECT_LT(w.values.size(), full) << "room " << room;
		}
		EXPECT_GT(needed, 0u) << "never fitted";
	}
}

}  // namespace
}  // namespace net_test
