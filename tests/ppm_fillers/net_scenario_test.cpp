// A TCP client through the probes and the recording engine: it creates a
// socket, connects, sends three messages with one sendmmsg and finds
// nothing to receive; the records as a consumer reads them.
#include <cerrno>
#include <optional>

#include "driver/kernel/sim/sim_net.h"
#include "driver/src/ppm_events/ppm_iovec.h"
#include "tests/main/engine_test_support.h"
#include "tests/ppm_events/socket_test_support.h"

namespace engine_test {
namespace {

using socket_test::hex;
using socket_test::ip4;
using socket_test::sin4;

// AArch64 numbers of the calls fired here.
constexpr long NR_SOCKET = 198;
constexpr long NR_CONNECT = 203;
constexpr long NR_RECVMMSG = 243;
constexpr long NR_SENDMMSG = 269;

constexpr u16 EV_SOCKET_X = 19;
constexpr u16 EV_CONNECT_E = 22;
constexpr u16 EV_CONNECT_X = 23;

constexpr user_addr_t ADDR = 0x410000;
constexpr user_addr_t VEC = 0x420000;
constexpr user_addr_t IOV = 0x430000;
constexpr user_addr_t BUF = 0x440000;

std::string bytes(const record &r, const char *name)
{
	const ppm_event_desc &row = g_event_info[r.hdr.type];
	for (u32 i = 0; i < row.nparams; ++i)
		if (strcmp(row.params[i].name, name) == 0)
			return hex(r.params.at(i).data(), r.params.at(i).size());
	ADD_FAILURE() << "no parameter " << name;
	return {};
}

void expect_row_shape(const record &r)
{
	const ppm_event_desc &row = g_event_info[r.hdr.type];
	ASSERT_EQ(r.hdr.nparams, row.nparams) << row.name;
	for (u32 i = 0; i < row.nparams; ++i) {
		u32 fixed = ppm_param_type_fixed_size(row.params[i].type);
		if (fixed != 0) {
			EXPECT_EQ(r.params[i].size(), fixed) << row.name << "." << row.params[i].name;
		}
	}
}

class TcpClient : public engine_fixture {
protected:
	void SetUp() override
	{
		engine_fixture::SetUp();
		probes.emplace();
	}
	void TearDown() override
	{
		probes.reset();
		EXPECT_EQ(sim::held_file_refs(), 0);
		engine_fixture::TearDown();
	}

	std::vector<record> take()
	{
		auto recs = read_ring(consumer, 0, true);
		for (const record &r : recs)
			expect_row_shape(r);
		return recs;
	}

	std::optional<attached_probes> probes;
};

TEST_F(TcpClient, ConnectsAndSendsThreeMessagesInOneCall)
{
	struct socket *s = sim::open_socket(task, 3, AF_INET);
	sim::syscall(task, NR_SOCKET, {AF_INET, SOCK_STREAM | 0x80000, 0}, 3);
	auto recs = take();
	ASSERT_EQ(types_of(recs), (std::vector<u16>{EV_SOCKET_X}));
	EXPECT_EQ(recs[0].s(0), 3);

	// connect: the entry sees the address the kernel is given; another
	// thread rewrites it before the call returns.
	const struct sockaddr_storage server = sin4("10.0.0.2", 80);
	sim::map_user_bytes(task, ADDR, &server, sizeof server);
	sim::syscall_enter(task, NR_CONNECT, {3, ADDR, 16});
	s->sk->sk_rcv_saddr = ip4("10.0.0.1");
	s->sk->inet_sport = cpu_to_be16(40000);
	s->sk->sk_daddr = ip4("10.0.0.2");
	s->sk->sk_dport = cpu_to_be16(80);
	const struct sockaddr_storage other = sin4("10.6.6.6", 666);
	sim::poke_user(task, ADDR, &other, sizeof other);
	sim::syscall_exit(task, 0);
	recs = take();
	ASSERT_EQ(types_of(recs), (std::vector<u16>{EV_CONNECT_E, EV_CONNECT_X}));
	EXPECT_EQ(bytes(recs[0], "addr"), "02 0a 00 00 02 50 00");
	EXPECT_EQ(bytes(recs[1], "addr"), "02 0a 06 06 06 9a 02");
	EXPECT_EQ(recs[1].s(0), 0);

	// sendmmsg of three messages of 5, 6 and 7 bytes, without names.
	struct user_mmsghdr vec[3] = {};
	ppm_iovec iov[3];
	for (u32 i = 0; i < 3; ++i) {
		const std::string text = std::string(5 + i, static_cast<char>('a' + i));
		sim::map_user_bytes(task, BUF + 0x1000 * i, text.data(), text.size());
		iov[i] = {BUF + 0x1000 * i, text.size()};
		vec[i].msg_hdr.msg_iov = IOV + sizeof(ppm_iovec) * i;
		vec[i].msg_hdr.msg_iovlen = 1;
		vec[i].msg_len = 5 + i;
	}
	sim::map_user_bytes(task, IOV, iov, sizeof iov);
	sim::map_user_bytes(task, VEC, vec, sizeof vec);
	sim::syscall(task, NR_SENDMMSG, {3, VEC, 3, 0}, 3);
	recs = take();
	ASSERT_EQ(types_of(recs), (std::vector<u16>(3, EV_SENDMMSG_X)));
	for (u32 i = 0; i < 3; ++i) {
		SCOPED_TRACE(i);
		EXPECT_EQ(recs[i].s(0), 5 + i);
		EXPECT_EQ(recs[i].s(1), 3);
		EXPECT_EQ(recs[i].u(2), 5u + i);
		EXPECT_EQ(bytes(recs[i], "data"), hex(std::string(5 + i, static_cast<char>('a' + i)).data(), 5 + i));
		EXPECT_EQ(bytes(recs[i], "tuple"), "");
	}

	// Nothing to receive, and calls that moved no message (one with an
	// empty vector and no vector at all): one event each, none of which
	// reports the entry the kernel did not write.
	sim::syscall(task, NR_RECVMMSG, {3, VEC, 3, 0x40, 0}, -EAGAIN);
	sim::syscall(task, NR_SENDMMSG, {3, VEC, 0, 0}, 0);
	sim::syscall(task, NR_RECVMMSG, {3, 0, 0, 0, 0}, 0);
	recs = take();
	ASSERT_EQ(types_of(recs), (std::vector<u16>{EV_RECVMMSG_X, EV_SENDMMSG_X, EV_RECVMMSG_X}));
	EXPECT_EQ(recs[0].s(0), -EAGAIN);
	for (const record &r : {recs[1], recs[2]}) {
		EXPECT_EQ(r.s(0), 0);
		EXPECT_EQ(r.u(2), 0u);
		EXPECT_EQ(bytes(r, "data"), "");
	}
	EXPECT_EQ(status_of(consumer).dr_buf, 0u);
	EXPECT_EQ(status_of(consumer).dr_pf, 0u);
}

}  // namespace
}  // namespace engine_test
