// The protocol-aware snap length: the consumer's switches, each port and
// payload rule with its lookahead boundaries, how the remote port of an
// unconnected socket is found, and the serializer applying the result.
#include <initializer_list>
#include <string>
#include <vector>

#include "driver/schema/ppm_schema_tables.h"
#include "driver/src/main/ppm_consumer.h"
#include "tests/ppm_events/socket_test_support.h"

namespace {

using namespace socket_test;

// Opens simulated sockets and compares the byte limit that compute_snaplen returns with tables of
// expected values. The fixture holds the inputs the tests vary: the consumer's settings and the
// raw syscall arguments. inet_socket puts a socket with chosen ports on SOCK_FD, and snaplen()
// packs everything into a filler_args for one call, so the socket must be open by then. The last
// test takes the longer way through val_to_ring with its own one-row schema, which TearDown
// replaces with g_event_info.
constexpr int SOCK_FD = 3;

// Built from a list so that zero bytes count: bytes({9, 9, 0, 0, 9}) has size 5, while a string
// made from a literal would end at the first NUL.
std::string bytes(std::initializer_list<u8> b) { return std::string(b.begin(), b.end()); }

// 16 bytes whose last four are the little-endian `opcode`, the rest 'x'.
std::string with_opcode(u32 opcode)
{
	std::string s(12, 'x');
	// Shifting takes the low byte first whatever the host's byte order: 2004 is 0x7d4, so bytes 12
	// to 15 become d4 07 00 00.
	for (int i = 0; i < 4; ++i)
		s += static_cast<char>(opcode >> (8 * i));
	return s;
}

class SocketSnaplen : public SocketFixture {
protected:
	ppm_consumer_state consumer{};

	void SetUp() override
	{
		// Has to come first: it resets the sim and sets task, which inet_socket needs.
		SocketFixture::SetUp();
		// The tables below write this default as 80 and the statsd default as 8125, so changing
		// either constant means changing their rows.
		consumer.snaplen = SNAPLEN_DEFAULT;
		consumer.dyn_snaplen = true;
		consumer.statsd_port = STATSD_PORT_DEFAULT;
	}

	void TearDown() override
	{
		// SerializerKeepsWhatTheRuleAllows points this global at its own single row; without the
		// reset, later tests in the same process would look up their events there.
		g_ppm_event_schema = g_event_info;
		SocketFixture::TearDown();
	}

	// Ports are given in host order and stored big-endian. A remote port of 0 stands for an
	// unconnected socket.
	struct socket *inet_socket(u16 family, u16 lport, u16 rport)
	{
		struct socket *s = sim::open_socket(task, SOCK_FD, family);
		s->sk->inet_sport = cpu_to_be16(lport);
		s->sk->sk_dport = cpu_to_be16(rport);
		return s;
	}

	u32 snaplen(const std::string &lookahead, u32 evt_type = 7, s32 fd = SOCK_FD)
	{
		filler_args a{};
		a.consumer = &consumer;
		a.evt_type = evt_type;
		a.snaplen_fd = fd;
		memcpy(a.syscall_args, syscall_args, sizeof syscall_args);
		// The explicit size matters for the boundary cases: no terminator is counted, so "GET " is
		// 4 bytes and "GET /" is 5.
		return compute_snaplen(&a, reinterpret_cast<const u8 *>(lookahead.data()),
				       static_cast<u32>(lookahead.size()));
	}

	// Slot 1 holds the message header pointer for events 49 and 53, slot 4 the address pointer for
	// events 31 and 35.
	u64 syscall_args[6] = {};
};

// A row names only what differs from an IPv4 socket with local port 40000, remote port 0 and full
// capture off. Designated initializers must follow the field order, so moving a field can break
// the rows.
struct port_case {
	const char *name;
	u16 lport = 40000;
	u16 rport = 0;
	std::string lookahead;
	u32 expected;
	u16 family = AF_INET;
	u32 snaplen = SNAPLEN_DEFAULT;
	u16 fc_start = 0;
	u16 fc_end = 0;
	u16 statsd = STATSD_PORT_DEFAULT;
};

TEST_F(SocketSnaplen, PortAndPayloadRules)
{
	// At 16 bytes this is also long enough for the opcode test, but bytes 12 to 15 form no listed
	// opcode, so the 2000 comes from the text test.
	const std::string get = "GET / HTTP/1.1\r\n";
	// In the results 80 is the untouched default, 512 comes from DNS, 2000 from the statsd,
	// database and HTTP rules, and 16000 from full capture. A rule only raises the limit: DNS with
	// a configured 1000 gives 1000. Boundary rows belong together, such as 15 and 16 bytes for the
	// opcode.
	const port_case cases[] = {
		// DNS and statsd look at the remote port only.
		{.name = "DNS to remote port 53", .rport = 53, .lookahead = "dnsq", .expected = 512},
		{.name = "DNS over IPv6", .rport = 53, .lookahead = "dnsq", .expected = 512, .family = AF_INET6},
		{.name = "local port 53 is no DNS rule", .lport = 53, .rport = 40000, .lookahead = "dnsq", .expected = 80},
		{.name = "a larger snaplen is kept", .rport = 53, .lookahead = "dnsq", .expected = 1000, .snaplen = 1000},
		{.name = "statsd", .rport = 8125, .lookahead = "a:1|c", .expected = 2000},
		{.name = "statsd on a port of the consumer's", .rport = 9000, .lookahead = "a:1|c", .expected = 2000,
		 .statsd = 9000},
		{.name = "local statsd port is no rule", .lport = 8125, .rport = 1, .lookahead = "a:1|c", .expected = 80},
		// Full capture: both bounds included, either port, end 0 is off.
		{.name = "full capture, local port inside", .lport = 8080, .rport = 1, .lookahead = "", .expected = 16000,
		 .fc_start = 8000, .fc_end = 8100},
		{.name = "full capture, remote port on the lower bound", .lport = 1, .rport = 8000, .lookahead = "",
		 .expected = 16000, .fc_start = 8000, .fc_end = 8100},
		{.name = "full capture, remote port on the upper bound", .lport = 1, .rport = 8100, .lookahead = "",
		 .expected = 16000, .fc_start = 8000, .fc_end = 8100},
		{.name = "full capture, local port on the upper bound", .lport = 8100, .rport = 1, .lookahead = "",
		 .expected = 16000, .fc_start = 8000, .fc_end = 8100},
		{.name = "full capture, just outside", .lport = 7999, .rport = 8101, .lookahead = "", .expected = 80,
		 .fc_start = 8000, .fc_end = 8100},
		{.name = "full capture off with an end of 0", .lport = 0, .rport = 1, .lookahead = "", .expected = 80,
		 .fc_start = 0, .fc_end = 0},
		{.name = "full capture beats DNS", .rport = 53, .lookahead = "", .expected = 16000, .fc_start = 1,
		 .fc_end = 100},
		{.name = "full capture never lowers", .rport = 53, .lookahead = "", .expected = 20000, .snaplen = 20000,
		 .fc_start = 1, .fc_end = 100},
		// UNIX sockets have no ports: both count as 0.
		{.name = "UNIX socket in a range from 0", .lookahead = "", .expected = 16000, .family = AF_UNIX,
		 .fc_start = 0, .fc_end = 100},
		{.name = "UNIX socket and a statsd port of 0", .lookahead = "", .expected = 2000, .family = AF_UNIX,
		 .statsd = 0},
		{.name = "UNIX socket, HTTP payload", .lookahead = get, .expected = 2000, .family = AF_UNIX},
		// MySQL: a command byte 3 in bytes 0 to 4, or bytes 2 and 3 zero.
		{.name = "3306, query byte at 4", .rport = 3306, .lookahead = bytes({0x21, 1, 1, 1, 3}), .expected = 2000},
		{.name = "3306, byte 0 is 3", .lport = 3306, .rport = 1, .lookahead = bytes({3, 1, 1, 1, 1}),
		 .expected = 2000},
		{.name = "3306, bytes 2 and 3 zero", .rport = 3306, .lookahead = bytes({9, 9, 0, 0, 9}), .expected = 2000},
		{.name = "3306, neither", .rport = 3306, .lookahead = bytes({9, 9, 0, 9, 9, 3}), .expected = 80},
		{.name = "3306 does not fall back to the text test", .rport = 3306, .lookahead = "GET /abcdef",
		 .expected = 80},
		{.name = "3306 with 4 bytes: only the 27017 test", .rport = 3306, .lookahead = bytes({3, 3, 0, 0}),
		 .expected = 80},
		{.name = "3306 with 4 bytes to 27017", .lport = 27017, .rport = 3306, .lookahead = bytes({9, 9, 9, 9}),
		 .expected = 2000},
		// PostgreSQL: P, Q or E then 0, or a protocol 3.0 start-up.
		{.name = "5432, Q message", .rport = 5432, .lookahead = bytes({'Q', 0, 0, 0, 9, 9, 9}), .expected = 2000},
		{.name = "5432, P message", .lport = 5432, .rport = 1, .lookahead = bytes({'P', 0, 1, 1, 1, 1, 1}),
		 .expected = 2000},
		{.name = "5432, E message", .rport = 5432, .lookahead = bytes({'E', 0, 1, 1, 1, 1, 1}), .expected = 2000},
		{.name = "5432, start-up of 3.0", .rport = 5432, .lookahead = bytes({0, 0, 0, 8, 0, 3, 0}),
		 .expected = 2000},
		{.name = "5432, Q not followed by 0", .rport = 5432, .lookahead = bytes({'Q', 1, 1, 1, 1, 1, 1}),
		 .expected = 80},
		{.name = "5432 with 7 bytes skips the text test", .rport = 5432, .lookahead = "GET /ab", .expected = 80},
		{.name = "5432 with 6 bytes goes to the text test", .rport = 5432, .lookahead = "GET /a", .expected = 2000},
		{.name = "5432 with 5 bytes goes to the text test", .rport = 5432, .lookahead = "GET /", .expected = 2000},
		{.name = "5432 with 4 bytes", .rport = 5432, .lookahead = "GET ", .expected = 80},
		{.name = "5432 with 6 bytes to 27017", .lport = 27017, .rport = 5432, .lookahead = "abcdef",
		 .expected = 2000},
		// MongoDB by port, and its operation codes at bytes 12 to 15 on any port.
		{.name = "27017, whatever the payload", .rport = 27017, .lookahead = "", .expected = 2000},
		{.name = "opcode 1", .rport = 1, .lookahead = with_opcode(1), .expected = 2000},
		{.name = "opcode 2001", .rport = 1, .lookahead = with_opcode(2001), .expected = 2000},
		{.name = "opcode 2004 (d4 07 00 00)", .rport = 1, .lookahead = with_opcode(2004), .expected = 2000},
		{.name = "opcode 2007", .rport = 1, .lookahead = with_opcode(2007), .expected = 2000},
		{.name = "opcode 2000", .rport = 1, .lookahead = with_opcode(2000), .expected = 80},
		{.name = "opcode 2008", .rport = 1, .lookahead = with_opcode(2008), .expected = 80},
		{.name = "opcode 0", .rport = 1, .lookahead = with_opcode(0), .expected = 80},
		{.name = "15 bytes cannot hold an opcode", .rport = 1, .lookahead = with_opcode(2004).substr(0, 15),
		 .expected = 80},
		{.name = "opcode in a longer lookahead", .rport = 1, .lookahead = with_opcode(2004) + "tail",
		 .expected = 2000},
		// The text test: seven request prefixes and the response.
		{.name = "GET", .rport = 1, .lookahead = get, .expected = 2000},
		{.name = "POST", .rport = 1, .lookahead = "POST /x", .expected = 2000},
		{.name = "PUT", .rport = 1, .lookahead = "PUT /x", .expected = 2000},
		{.name = "DELETE", .rport = 1, .lookahead = "DELETE /x", .expected = 2000},
		{.name = "TRACE", .rport = 1, .lookahead = "TRACE /x", .expected = 2000},
		{.name = "CONNECT", .rport = 1, .lookahead = "CONNECT h:1", .expected = 2000},
		{.name = "OPTIONS", .rport = 1, .lookahead = "OPTIONS *", .expected = 2000},
		{.name = "HEAD is left out", .rport = 1, .lookahead = "HEAD / HTTP/1.1\r\n", .expected = 80},
		{.name = "a response", .rport = 1, .lookahead = bytes({0x48, 0x54, 0x54, 0x50, 0x2f}), .expected = 2000},
		{.name = "HTTP not followed by a slash", .rport = 1, .lookahead = bytes({0x48, 0x54, 0x54, 0x50, 0x53}),
		 .expected = 80},
		{.name = "GET without its space", .rport = 1, .lookahead = "GETX /", .expected = 80},
		{.name = "lower case", .rport = 1, .lookahead = "get / ", .expected = 80},
		{.name = "5 bytes are enough", .rport = 1, .lookahead = "GET /", .expected = 2000},
		{.name = "4 bytes are not", .rport = 1, .lookahead = "GET ", .expected = 80},
		{.name = "a request never lowers", .rport = 1, .lookahead = get, .expected = 4000, .snaplen = 4000},
		{.name = "nothing matches", .rport = 1, .lookahead = "hello world", .expected = 80},
		{.name = "nothing matches, another snaplen", .rport = 1, .lookahead = "hello world", .expected = 7,
		 .snaplen = 7},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh sim for each row drops the previous socket and frees SOCK_FD. The task is
		// fetched again afterwards, as SocketFixture::SetUp does, because the old pointer dates
		// from before the reset.
		sim::reset();
		task = get_current();
		// inet_socket would store the row's default local port of 40000, but the UNIX rows expect
		// both ports to count as 0.
		if (c.family == AF_UNIX)
			sim::open_socket(task, SOCK_FD, AF_UNIX);
		else
			inet_socket(c.family, c.lport, c.rport);
		consumer.snaplen = c.snaplen;
		consumer.fullcapture_port_range_start = c.fc_start;
		consumer.fullcapture_port_range_end = c.fc_end;
		consumer.statsd_port = c.statsd;
		EXPECT_EQ(snaplen(c.lookahead), c.expected);
		// TearDown looks at the count once, after the last row; checking here ties an unreleased
		// reference to the row that caused it.
		EXPECT_EQ(sim::held_file_refs(), 0);
	}
}

TEST_F(SocketSnaplen, ConfiguredValueWithoutASocketRule)
{
	inet_socket(AF_INET, 40000, 53);
	sim::open_socket(task, 4, AF_INET, false);  // no protocol state
	sim::install_fd(task, 5, sim::new_file());  // not a socket
	// Descriptor 6 is never opened. SOCK_FD has remote port 53, so its 512 shows that the DNS rule
	// works here and the 80 in the first row that the switch alone stops it.
	struct {
		const char *name;
		bool dyn;
		s32 fd;
		u32 expected;
	} cases[] = {
		{"dynamic snaplen off: a DNS payload keeps the snaplen", false, SOCK_FD, 80},
		{"dynamic snaplen on", true, SOCK_FD, 512},
		{"no descriptor", true, -1, 80},
		{"a socket without protocol state", true, 4, 80},
		{"a descriptor that is not a socket", true, 5, 80},
		{"a closed descriptor", true, 6, 80},
		{"a negative descriptor other than -1", true, -7, 80},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		consumer.dyn_snaplen = c.dyn;
		EXPECT_EQ(snaplen("dnsq", 7, c.fd), c.expected);
	}
	// The consumer's settings are read at every call.
	consumer.snaplen = 1234;
	// dyn_snaplen is still on from the last row and the DNS rule still asks for 512, which the new
	// 1234 exceeds.
	EXPECT_EQ(snaplen("dnsq"), 1234u);
}

// How an unconnected socket's remote port is found. With statsd on port 0
// the result tells the three outcomes apart: remote port 53 gives 512,
// remote port 0 gives 2000, any other port the configured 80.
TEST_F(SocketSnaplen, RemotePortOfTheCallsThatNameAPeer)
{
	constexpr user_addr_t ADDR = 0x30000;
	constexpr user_addr_t MSG = 0x40000;
	constexpr user_addr_t UNREADABLE = 0x7fff0000;
	constexpr user_addr_t SHORT = 0x50000 + PAGE_SIZE - 16;  // 16 readable bytes, then a hole
	struct sockaddr_storage dns4 = sin4("8.8.8.8", 53);
	struct sockaddr_storage dns6 = sin6("2001:4860::8888", 53);
	map(ADDR, &dns4, sizeof(struct sockaddr_in));
	map(ADDR + 0x100, &dns6, sizeof(struct sockaddr_in6));
	// The IPv6 address cut to 16 bytes. The port sits at offset 2 in both address structures, so
	// an IPv4 socket reading 16 bytes finds port 53 here, while an IPv6 socket needs 28, fails and
	// ends up with port 0. The socket's family, not the name's, sets the size.
	map(SHORT, &dns6, 16);
	// Message headers whose name pointers point at the addresses above.
	u8 hdr[56] = {};
	// The order fixes where the headers go: entry i lands at MSG + 0x100 * i, and the msg_
	// constants below repeat those offsets.
	const user_addr_t names[] = {ADDR, ADDR + 0x100, 0, UNREADABLE};
	for (int i = 0; i < 4; ++i) {
		memcpy(hdr, &names[i], sizeof names[i]);
		map(MSG + 0x100 * i, hdr, sizeof hdr);
	}
	const user_addr_t msg_v4 = MSG, msg_v6 = MSG + 0x100, msg_noname = MSG + 0x200, msg_badname = MSG + 0x300;

	// A nonzero dport makes the socket connected, and then the named peer is not used: port 80
	// with ADDR naming port 53 gives 80. With dport 53 even an unreadable header still gives 512.
	struct {
		const char *name;
		u32 evt_type;
		u16 family;
		u16 dport;
		u64 arg1;
		u64 arg4;
		u32 expected;
	} cases[] = {
		{"sendto names port 53", 31, AF_INET, 0, 0, ADDR, 512},
		{"recvfrom names port 53", 35, AF_INET, 0, 0, ADDR, 512},
		{"sendto over IPv6 reads 28 bytes", 31, AF_INET6, 0, 0, ADDR + 0x100, 512},
		{"an IPv6 name with only 16 readable bytes", 31, AF_INET6, 0, 0, SHORT, 2000},
		{"an IPv4 name reads only 16 bytes", 31, AF_INET, 0, 0, SHORT, 512},
		{"an unreadable name: port 0", 31, AF_INET, 0, 0, UNREADABLE, 2000},
		{"no name: the socket's own port 0", 35, AF_INET, 0, 0, 0, 2000},
		{"connected: the socket's port, not the name", 31, AF_INET, 80, 0, ADDR, 80},
		{"sendmsg names port 53", 49, AF_INET, 0, msg_v4, 0, 512},
		{"recvmsg names port 53", 53, AF_INET, 0, msg_v4, 0, 512},
		{"recvmsg over IPv6", 53, AF_INET6, 0, msg_v6, 0, 512},
		{"sendmsg without a name", 49, AF_INET, 0, msg_noname, 0, 2000},
		{"sendmsg with an unreadable name", 49, AF_INET, 0, msg_badname, 0, 2000},
		{"sendmsg with an unreadable header", 49, AF_INET, 0, UNREADABLE, 0, 2000},
		{"connected sendmsg", 49, AF_INET, 80, msg_v4, 0, 80},
		{"connected sendmsg, unreadable header", 49, AF_INET, 53, UNREADABLE, 0, 512},
		{"other events ignore the arguments", 7, AF_INET, 0, msg_v4, ADDR, 2000},
		{"the sendto address argument is not read for sendmsg", 49, AF_INET, 0, msg_noname, ADDR, 2000},
	};
	consumer.statsd_port = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The descriptor is reused for each row. Closing it takes the place of sim::reset, since
		// the user memory mapped above has to last through the loop.
		sim::close_fd(task, SOCK_FD);
		inet_socket(c.family, 40000, c.dport);
		syscall_args[1] = c.arg1;
		syscall_args[4] = c.arg4;
		// The text "payload" matches no payload rule, which leaves the remote port to decide.
		EXPECT_EQ(snaplen("payload", c.evt_type), c.expected);
	}
}

TEST_F(SocketSnaplen, SerializerKeepsWhatTheRuleAllows)
{
	// Static, because the global schema pointer keeps pointing at it until TearDown, after the
	// test body has returned.
	static ppm_event_desc row[1];
	memset(row, 0, sizeof row);
	strscpy(row[0].name, "send", PPM_MAX_NAME_LEN);
	// Matches nargs below. The arguments leave evt_type at 0, so the lookup lands on this single
	// row.
	row[0].nparams = 1;
	strscpy(row[0].params[0].name, "data", PPM_MAX_NAME_LEN);
	row[0].params[0].type = PTYPE_BYTEBUF;
	g_ppm_event_schema = row;

	constexpr user_addr_t PAYLOAD = 0x60000;
	// 26 bytes of request line and 3000 of filler make 3026, above the highest limit expected
	// here, so each result comes from a cut.
	std::string query = "GET /index.html HTTP/1.1\r\n" + std::string(3000, 'h');
	map(PAYLOAD, query.data(), query.size());
	std::vector<u8> record(8192);

	// For MySQL, the query has no byte 3 in bytes 0 to 4 and no zeros in bytes 2 and 3, and port
	// 3306 does not go on to the text test, hence 80.
	struct {
		const char *name;
		u16 rport;
		u32 expected;
	} cases[] = {
		{"an HTTP request keeps 2000 bytes", 1, 2000},
		{"the same bytes to DNS keep 512", 53, 512},
		{"the same bytes to MySQL keep the snaplen", 3306, 80},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		sim::close_fd(task, SOCK_FD);
		inet_socket(AF_INET, 40000, c.rport);
		filler_args a{};
		a.consumer = &consumer;
		a.nargs = 1;
		a.buffer = record.data();
		a.buffer_size = static_cast<u32>(record.size());
		// One parameter takes one 16-bit length at the start of the record; the data follows at
		// byte 2 and may use the remaining 8190 bytes.
		a.arg_data_offset = 2;
		a.arg_data_size = a.buffer_size - 2;
		a.snaplen_fd = SOCK_FD;
		a.apply_snaplen = true;
		ASSERT_EQ(val_to_ring(&a, PAYLOAD, static_cast<u32>(query.size()), true, 0), PPM_OK);
		u16 len;
		memcpy(&len, a.buffer, sizeof len);
		EXPECT_EQ(len, c.expected);
	}
}

}  // namespace
