// Shared set-up of the network filler tests: a task with sockets in the sim,
// a working record for any real event row with a sentinel behind its room,
// and the written parameters as hex, looked up by the row's names.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_net.h"
#include "driver/schema/ppm_fillers.h"
#include "driver/schema/ppm_schema_tables.h"
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/ppm_events/ppm_events.h"
#include "driver/src/ppm_fillers/net.h"
#include "tests/ppm_events/socket_test_support.h"

namespace net_test {

using namespace socket_test;

using filler_fn = int (*)(filler_args *);

// The event types of the network rows.
enum net_event : u32 {
	EV_SOCKET_X = 19,
	EV_BIND_X = 21,
	EV_CONNECT_E = 22,
	EV_CONNECT_X = 23,
	EV_LISTEN_X = 25,
	EV_SEND_X = 29,
	EV_SENDTO_X = 31,
	EV_RECV_X = 33,
	EV_RECVFROM_X = 35,
	EV_SHUTDOWN_X = 37,
	EV_SOCKETPAIR_X = 43,
	EV_SETSOCKOPT_X = 45,
	EV_GETSOCKOPT_X = 47,
	EV_SENDMSG_X = 49,
	EV_SENDMMSG_X = 51,
	EV_RECVMSG_X = 53,
	EV_RECVMMSG_X = 55,
	EV_ACCEPT_X = 247,
	EV_ACCEPT4_X = 389,
};

// What a filler wrote: its result and each parameter's bytes.
struct written {
	int rc = 0;
	u32 type = 0;
	std::vector<std::string> values;

	size_t index(const char *name) const
	{
		const ppm_event_desc &row = g_event_info[type];
		for (u32 i = 0; i < row.nparams; ++i)
			if (strcmp(row.params[i].name, name) == 0)
				return i;
		ADD_FAILURE() << "event " << type << " has no parameter " << name;
		return 0;
	}
	// The parameter's bytes as hex ("" when empty).
	std::string operator[](const char *name) const
	{
		const std::string &v = values.at(index(name));
		return hex(v.data(), v.size());
	}
	const std::string &raw(const char *name) const { return values.at(index(name)); }
	u64 num(const char *name) const
	{
		const std::string &v = raw(name);
		EXPECT_FALSE(v.empty()) << name << " is empty";
		u64 x = 0;
		memcpy(&x, v.data(), std::min<size_t>(8, v.size()));
		return x;
	}
	s64 snum(const char *name) const { return static_cast<s64>(num(name)); }
};

class NetFillerTest : public SocketFixture {
protected:
	static constexpr u32 ROOM = 64 * 1024;
	static constexpr u8 SENTINEL = 0xCC;

	ppm_consumer_state consumer{};
	pt_regs regs{};
	std::vector<u8> data = std::vector<u8>(ROOM + 4096, SENTINEL);
	std::vector<char> scratch = std::vector<char>(STR_STORAGE_SIZE, 'X');

	void SetUp() override
	{
		SocketFixture::SetUp();
		consumer.snaplen = SNAPLEN_DEFAULT;
		consumer.statsd_port = STATSD_PORT_DEFAULT;
	}

	// A system call exit of `type` returning `ret` with the given
	// arguments, with `room` bytes for the values.
	filler_args call(u32 type, s64 ret, const std::vector<u64> &sc_args, u32 room = ROOM)
	{
		std::fill(data.begin(), data.end(), SENTINEL);
		filler_args a{};
		a.consumer = &consumer;
		a.evt_type = type;
		a.nargs = g_event_info[type].nparams;
		a.buffer = data.data();
		a.buffer_size = 2 * a.nargs + room;
		a.arg_data_offset = 2 * a.nargs;
		a.arg_data_size = room;
		a.string_storage = scratch.data();
		a.cur_tid = static_cast<u32>(task_pid_nr(task));
		regs.regs[0] = static_cast<u64>(ret);
		a.regs = &regs;
		size_t i = 0;
		for (u64 v : sc_args)
			a.syscall_args[i++] = v;
		return a;
	}

	// Runs the filler; `a` keeps what it left (msg_total, the offsets).
	written run(filler_fn filler, filler_args &a)
	{
		written w;
		w.type = a.evt_type;
		w.rc = filler(&a);
		u32 off = 2 * a.nargs;
		for (u32 i = 0; i < a.curarg; ++i) {
			u16 len;
			memcpy(&len, a.buffer + 2 * i, 2);
			w.values.emplace_back(reinterpret_cast<const char *>(a.buffer + off), len);
			off += len;
		}
		// After a failure the offsets do not matter: the record is dropped.
		if (w.rc == PPM_OK) {
			EXPECT_EQ(off, a.arg_data_offset);
		}
		// Nothing beyond the room the record was given.
		for (size_t i = a.buffer_size; i < data.size(); ++i)
			if (data[i] != SENTINEL) {
				ADD_FAILURE() << "written past the record's room at " << i;
				break;
			}
		return w;
	}

	written run(filler_fn filler, filler_args &&a) { return run(filler, a); }

	// Every parameter of the row written.
	written run_ok(filler_fn filler, filler_args &&a) { return run_ok(filler, a); }
	written run_ok(filler_fn filler, filler_args &a)
	{
		written w = run(filler, a);
		EXPECT_EQ(w.rc, PPM_OK);
		EXPECT_EQ(w.values.size(), g_event_info[w.type].nparams);
		return w;
	}

	// A connected IPv4 TCP socket 10.0.0.1:5000 -> 10.0.0.2:80.
	struct socket *tcp4(int fd)
	{
		struct socket *s = sim::open_socket(task, fd, AF_INET);
		s->sk->sk_rcv_saddr = ip4("10.0.0.1");
		s->sk->inet_sport = cpu_to_be16(5000);
		s->sk->sk_daddr = ip4("10.0.0.2");
		s->sk->sk_dport = cpu_to_be16(80);
		return s;
	}

	// An unconnected IPv4 UDP socket bound to 10.0.0.1:53.
	struct socket *udp4(int fd)
	{
		struct socket *s = sim::open_socket(task, fd, AF_INET);
		s->sk->sk_rcv_saddr = ip4("10.0.0.1");
		s->sk->inet_sport = cpu_to_be16(53);
		return s;
	}

	void map_addr(user_addr_t at, const struct sockaddr_storage &a) { map(at, &a, sizeof a); }
};

// The packed ends of tcp4() and of the addresses the tests name.
inline const std::string TCP4_LOCAL = "0a 00 00 01 88 13";   // 10.0.0.1:5000
inline const std::string TCP4_REMOTE = "0a 00 00 02 50 00";  // 10.0.0.2:80
inline const std::string UDP4_LOCAL = "0a 00 00 01 35 00";   // 10.0.0.1:53
inline const std::string PEER9 = "0a 00 00 09 34 12";        // 10.0.0.9:0x1234

// n bytes counting up from `first`, and their hex.
inline std::string pattern(size_t n, u8 first = 0)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; ++i)
		s[i] = static_cast<char>(first + i);
	return s;
}

}  // namespace net_test
