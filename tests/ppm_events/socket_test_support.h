// Shared set-up of the socket tests: a fresh sim whose reference counts are
// checked after every test, and builders of addresses and expected bytes.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_net.h"
#include "driver/src/ppm_events/ppm_socket.h"

namespace socket_test {

// Every test leaves no socket reference behind and releases none twice.
class SocketFixture : public ::testing::Test {
protected:
	task_struct *task = nullptr;

	void SetUp() override
	{
		sim::reset();
		task = get_current();
		ASSERT_EQ(dpi_lookahead_init(), 0);
	}

	void TearDown() override
	{
		EXPECT_EQ(sim::held_file_refs(), 0) << "a socket reference was not released";
		EXPECT_EQ(sim::fput_underflows(), 0) << "a socket reference was released twice";
	}

	void map(user_addr_t addr, const void *src, u64 len) { sim::map_user_bytes(task, addr, src, len); }
};

// "02 7f 00 00 01" for the bytes at `p`.
inline std::string hex(const void *p, size_t n)
{
	std::string s;
	const u8 *b = static_cast<const u8 *>(p);
	for (size_t i = 0; i < n; ++i) {
		char h[4];
		snprintf(h, sizeof h, i ? " %02x" : "%02x", b[i]);
		s += h;
	}
	return s;
}

// Little-endian hex of an integer of `n` bytes, as the wire carries it.
inline std::string le(u64 v, size_t n) { return hex(&v, n); }

inline std::string hex_str(const std::string &text) { return hex(text.data(), text.size()); }

inline __be32 ip4(const char *text)
{
	struct in_addr a{};
	EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
	return a.s_addr;
}

inline struct in6_addr ip6(const char *text)
{
	struct in6_addr a{};
	EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
	return a;
}

inline struct sockaddr_storage sin4(const char *addr, u16 port)
{
	struct sockaddr_storage ss{};
	struct sockaddr_in sin{};
	sin.sin_family = AF_INET;
	sin.sin_port = cpu_to_be16(port);
	sin.sin_addr.s_addr = ip4(addr);
	memcpy(&ss, &sin, sizeof sin);
	return ss;
}

inline struct sockaddr_storage sin6(const char *addr, u16 port)
{
	struct sockaddr_storage ss{};
	struct sockaddr_in6 sin{};
	sin.sin6_family = AF_INET6;
	sin.sin6_port = cpu_to_be16(port);
	sin.sin6_addr = ip6(addr);
	memcpy(&ss, &sin, sizeof sin);
	return ss;
}

// A UNIX address: the family, then `path` (which may start with NUL).
// Returns the address and, in *len, the family plus the path bytes.
inline struct sockaddr_storage sun(const std::string &path, int *len = nullptr)
{
	struct sockaddr_storage ss{};
	const sa_family_t family = AF_UNIX;
	memcpy(&ss, &family, sizeof family);
	size_t n = std::min(path.size(), sizeof ss - sizeof family);
	memcpy(reinterpret_cast<u8 *>(&ss) + sizeof family, path.data(), n);
	if (len)
		*len = static_cast<int>(sizeof family + n);
	return ss;
}

inline u64 id(const struct sock *sk) { return static_cast<u64>(reinterpret_cast<uintptr_t>(sk)); }

}  // namespace socket_test
