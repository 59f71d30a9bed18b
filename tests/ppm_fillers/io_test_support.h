// Shared set-up of the I/O filler tests: the process filler fixture (a
// working record for any real event row, parameters by name) with user
// memory builders for buffers, iovec and pollfd arrays and time values, and
// a check that no file reference is left behind.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "driver/kernel/sim/sim_net.h"
#include "driver/src/ppm_events/ppm_iovec.h"
#include "driver/src/ppm_events/ppm_socket.h"
#include "driver/src/ppm_fillers/io.h"
#include "tests/ppm_fillers/proc_test_support.h"

namespace io_test {

using namespace std::string_literals;
using proc_test::written;

// Addresses of the test's user memory; nothing is mapped at BAD.
constexpr user_addr_t BUF = 0x400000;
constexpr user_addr_t BUF2 = 0x480000;
constexpr user_addr_t IOV = 0x520000;
constexpr user_addr_t PTR = 0x540000;
constexpr user_addr_t PTR2 = 0x548000;
constexpr user_addr_t BAD = 0x600000000000;

// n bytes 'a', 'b', ... 'z', 'a', ... starting at `first`.
inline std::string pattern(size_t n, char first = 'a')
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; ++i)
		s[i] = static_cast<char>('a' + (first - 'a' + i) % 26);
	return s;
}

// Event types of the rows under test.
enum : u32 {
	T_READ = 7,
	T_WRITE = 9,
	T_PIPE = 61,
	T_EVENTFD = 63,
	T_FUTEX = 65,
	T_EPOLL_WAIT = 79,
	T_POLL = 81,
	T_LSEEK = 87,
	T_PREAD = 113,
	T_PWRITE = 115,
	T_READV = 117,
	T_WRITEV = 119,
	T_PREADV = 121,
	T_PWRITEV = 123,
	T_SIGNALFD = 127,
	T_NANOSLEEP = 135,
	T_TIMERFD_CREATE = 137,
	T_INOTIFY_INIT = 139,
	T_SPLICE = 167,
	T_SENDFILE = 189,
	T_PPOLL = 255,
	T_COPY_FILE_RANGE = 333,
	T_DUP2 = 363,
	T_DUP3 = 365,
	T_DUP = 367,
	T_EPOLL_CREATE = 375,
	T_EPOLL_CREATE1 = 377,
	T_PIPE2 = 393,
	T_INOTIFY_INIT1 = 395,
	T_EVENTFD2 = 397,
	T_SIGNALFD4 = 399,
	T_PROCESS_VM_READV = 421,
	T_PROCESS_VM_WRITEV = 423,
};

class IoFillerTest : public proc_test::ProcFillerTest {
protected:
	void SetUp() override
	{
		proc_test::ProcFillerTest::SetUp();
		ASSERT_EQ(dpi_lookahead_init(), 0);
	}
	void TearDown() override
	{
		EXPECT_EQ(sim::held_file_refs(), 0) << "a file reference was not released";
		EXPECT_EQ(sim::fput_underflows(), 0) << "a file reference was released twice";
		EXPECT_EQ(sim::unlocked_fd_lookups(), 0) << "a descriptor slot was read without the table's lock";
	}

	void map(user_addr_t addr, const std::string &bytes)
	{
		sim::map_user_bytes(task, addr, bytes.data(), bytes.size());
	}
	template <typename T>
	void map_value(user_addr_t addr, const T &v)
	{
		sim::map_user_bytes(task, addr, &v, sizeof v);
	}

	// An iovec array at IOV over the given buffers.
	void map_iov(const std::vector<std::pair<user_addr_t, u64>> &bufs)
	{
		std::vector<ppm_iovec> v;
		for (const auto &[base, len] : bufs)
			v.push_back({base, len});
		if (!v.empty())
			sim::map_user_bytes(task, IOV, v.data(), v.size() * sizeof(ppm_iovec));
	}
};

}  // namespace io_test
