// Pipes with the inode of their read end, and the waiting calls: poll's
// packed descriptor lists, ppoll's time-out and signal set, nanosleep's
// interval.
#include <fcntl.h>

#include <cerrno>

#include "tests/ppm_fillers/io_test_support.h"

namespace io_test {
namespace {

constexpr unsigned long PIPE_INO = 31337;
constexpr unsigned long PIPEFS_MAGIC = 0x50495045;

class Pipes : public IoFillerTest {
protected:
	// Both ends of a pipe as descriptors 3 and 4: two files, one inode.
	void open_pipe()
	{
		struct inode *ino = sim::new_inode(sim::new_super_block(PIPEFS_MAGIC, 0xd), {.ino = PIPE_INO});
		sim::install_fd(task, 3, sim::new_path_file("pipe:[31337]", nullptr, ino));
		sim::install_fd(task, 4, sim::new_path_file("pipe:[31337]", nullptr, ino));
	}
	void map_pair(s32 fd1, s32 fd2)
	{
		const s32 fds[2] = {fd1, fd2};
		sim::map_user_bytes(task, PTR, fds, sizeof fds);
	}
	void expect_pipe(const written &w, s64 res, s64 fd1, s64 fd2, u64 ino)
	{
		EXPECT_EQ(w.snum("res"), res);
		EXPECT_EQ(w.snum("fd1"), fd1);
		EXPECT_EQ(w.snum("fd2"), fd2);
		EXPECT_EQ(w.num("ino"), ino);
	}
};

TEST_F(Pipes, InodeOfTheReadEnd)
{
	open_pipe();
	map_pair(3, 4);
	expect_pipe(run_ok(f_sys_pipe_x, syscall_exit(T_PIPE, 0, {PTR})), 0, 3, 4, PIPE_INO);
	written w = run_ok(f_sys_pipe2_x, syscall_exit(T_PIPE2, 0, {PTR, O_CLOEXEC | O_NONBLOCK}));
	expect_pipe(w, 0, 3, 4, PIPE_INO);
	EXPECT_EQ(w.num("flags"), 4160u);
}

TEST_F(Pipes, NoInodeToBeHad)
{
	// The read end closed by another thread before the probe looked.
	map_pair(3, 4);
	expect_pipe(run_ok(f_sys_pipe_x, syscall_exit(T_PIPE, 0, {PTR})), 0, 3, 4, 0);
	// A file without an inode.
	sim::install_fd(task, 3, sim::new_path_file("anon", nullptr, nullptr));
	expect_pipe(run_ok(f_sys_pipe_x, syscall_exit(T_PIPE, 0, {PTR})), 0, 3, 4, 0);
	// An unreadable pair.
	open_pipe();
	expect_pipe(run_ok(f_sys_pipe_x, syscall_exit(T_PIPE, 0, {BAD})), 0, -1, -1, 0);
}

// A failed call created no descriptors: the program's array still holds
// whatever it held, which must not be reported as a pipe.
TEST_F(Pipes, FailedCallNamesNoDescriptors)
{
	open_pipe();
	map_pair(3, 4);
	expect_pipe(run_ok(f_sys_pipe_x, syscall_exit(T_PIPE, -EMFILE, {PTR})), -EMFILE, -1, -1, 0);
	written w = run_ok(f_sys_pipe2_x, syscall_exit(T_PIPE2, -EINVAL, {PTR, 0x80000000u | O_NONBLOCK}));
	expect_pipe(w, -EINVAL, -1, -1, 0);
	EXPECT_EQ(w.num("flags"), 0u) << "bit 31 set: no flags";
}

TEST_F(Pipes, Pipe2FlagsIncludeDirectIo)
{
	open_pipe();
	map_pair(3, 4);
	// AArch64's O_DIRECT (the host's may differ); bit 0 is not a pipe flag.
	written w = run_ok(f_sys_pipe2_x, syscall_exit(T_PIPE2, 0, {PTR, 0x10000 | 0x1}));
	EXPECT_EQ(w.num("flags"), 512u);
}

// ---- poll and ppoll ----

// The packed list: count, then per entry the descriptor (s64) and its
// returned events as wire bits.
std::string fdlist(std::vector<std::pair<s64, u16>> entries)
{
	std::string s;
	const u16 n = static_cast<u16>(entries.size());
	s.append(reinterpret_cast<const char *>(&n), 2);
	for (const auto &[fd, ev] : entries) {
		s.append(reinterpret_cast<const char *>(&fd), 8);
		s.append(reinterpret_cast<const char *>(&ev), 2);
	}
	return s;
}

class Polls : public IoFillerTest {
protected:
	void map_pollfds(const std::vector<ppm_pollfd> &fds)
	{
		if (!fds.empty())
			sim::map_user_bytes(task, PTR, fds.data(), fds.size() * sizeof(ppm_pollfd));
	}
	struct timespec_value {
		s64 sec, nsec;
	};
};

TEST_F(Polls, ReturnedEventsPerDescriptor)
{
	map_pollfds({{3, 0x1, 0}, {-1, 0x1, 0x41}});
	written w = run_ok(f_sys_poll_x, syscall_exit(T_POLL, 1, {PTR, 2, 1000}));
	EXPECT_EQ(w.snum("res"), 1);
	EXPECT_EQ(w.str("fds"), fdlist({{3, 0}, {-1, 0x81}}));
	EXPECT_EQ(w.str("fds").size(), 22u);
	EXPECT_EQ(w.snum("timeout"), 1000);
}

TEST_F(Polls, ListBounds)
{
	// No descriptors: the count alone.
	EXPECT_EQ(run_ok(f_sys_poll_x, syscall_exit(T_POLL, 0, {0, 0, static_cast<u64>(-1)})).str("fds"), fdlist({}));
	// An unreadable array is recorded as an empty list.
	EXPECT_EQ(run_ok(f_sys_poll_x, syscall_exit(T_POLL, -EFAULT, {BAD, 3, 0})).str("fds"), fdlist({}));
	// 227 entries and their list fill the page; 228 do not fit.
	std::vector<ppm_pollfd> fds(228, {7, 0x4, 0x4});
	map_pollfds(fds);
	written full = run_ok(f_sys_poll_x, syscall_exit(T_POLL, 227, {PTR, 227, 0}));
	EXPECT_EQ(full.str("fds"), fdlist(std::vector<std::pair<s64, u16>>(227, {7, 4})));
	written over = run(f_sys_poll_x, syscall_exit(T_POLL, 228, {PTR, 228, 0}));
	EXPECT_EQ(over.rc, PPM_ERR_NO_ROOM);
	EXPECT_EQ(over.values.size(), 1u) << "nothing after res";
	// A count far too large is refused, not multiplied into a small copy.
	EXPECT_EQ(run(f_sys_poll_x, syscall_exit(T_POLL, -EINVAL, {PTR, 1ULL << 61, 0})).rc, PPM_ERR_NO_ROOM);
}

TEST_F(Polls, PpollTimeoutAndSignalSet)
{
	map_pollfds({{5, 0x1, 0x1}});
	map_value(PTR2, timespec_value{2, 500});
	const u64 sigset = (1ULL << 40) | (1ULL << 9) | 1;
	map_value(PTR2 + 64, sigset);
	written w = run_ok(f_sys_ppoll_x, syscall_exit(T_PPOLL, 1, {PTR, 1, PTR2, PTR2 + 64, 8}));
	EXPECT_EQ(w.str("fds"), fdlist({{5, 1}}));
	EXPECT_EQ(w.num("timeout"), 2'000'000'500u);
	EXPECT_EQ(w.num("sigmask"), (1u << 9) | 1u) << "only the low 32 signals";

	written none = run_ok(f_sys_ppoll_x, syscall_exit(T_PPOLL, 0, {PTR, 1, 0, 0, 8}));
	EXPECT_EQ(none.num("timeout"), 0u);
	EXPECT_EQ(none.num("sigmask"), 0u);
	written bad = run_ok(f_sys_ppoll_x, syscall_exit(T_PPOLL, -EFAULT, {PTR, 1, BAD, BAD, 8}));
	EXPECT_EQ(bad.num("timeout"), 0u);
	EXPECT_EQ(bad.num("sigmask"), 0u);
}

TEST_F(Polls, NanosleepInterval)
{
	map_value(PTR, timespec_value{1, 500'000'000});
	written w = run_ok(f_sys_nanosleep_x, syscall_exit(T_NANOSLEEP, -EINTR, {PTR, PTR2}));
	EXPECT_EQ(w.snum("res"), -EINTR);
	EXPECT_EQ(w.num("interval"), 1'500'000'000u);
	EXPECT_EQ(run_ok(f_sys_nanosleep_x, syscall_exit(T_NANOSLEEP, -EFAULT, {BAD})).num("interval"), 0u);
	// Absurd values wrap instead of overflowing.
	map_value(PTR, timespec_value{INT64_MAX, 1});
	EXPECT_EQ(run_ok(f_sys_nanosleep_x, syscall_exit(T_NANOSLEEP, -EINVAL, {PTR})).num("interval"),
		  static_cast<u64>(INT64_MAX) * 1'000'000'000ULL + 1);
}

}  // namespace
}  // namespace io_test
