// Reads and writes, plain, positioned and vectored, and the calls between
// descriptors and processes: payloads as the program's memory holds them,
// cut by the read result, the scratch page and the snap length.
#include <cerrno>

#include "tests/ppm_fillers/io_test_support.h"

namespace io_test {
namespace {

using filler_fn = int (*)(filler_args *);

// ---- read, write, pread64, pwrite64 ----

struct rw_case {
	const char *name;
	filler_fn filler;
	u32 type;
	s64 ret;
	u64 buf;
	u64 size;
	std::string data;
	u64 fd = 3;
	s64 expected_fd = 3;
};

class PlainReadWrite : public IoFillerTest, public ::testing::WithParamInterface<rw_case> {};

TEST_P(PlainReadWrite, PayloadAndArguments)
{
	const rw_case &c = GetParam();
	map(BUF, pattern(300));
	const bool positioned = c.type == T_PREAD || c.type == T_PWRITE;
	written w = run_ok(c.filler, syscall_exit(c.type, c.ret, {c.fd, c.buf, c.size, 1234}));
	EXPECT_EQ(w.snum("res"), c.ret);
	EXPECT_EQ(w.str("data"), c.data);
	EXPECT_EQ(w.snum("fd"), c.expected_fd);
	EXPECT_EQ(w.num("size"), c.size & 0xffffffff);
	if (positioned) {
		EXPECT_EQ(w.num("pos"), 1234u);
	}
}

const u64 FOUR_GIB = 1ULL << 32;

INSTANTIATE_TEST_SUITE_P(
	Io, PlainReadWrite,
	::testing::Values(
		rw_case{"read_of_42_bytes", f_sys_read_x, T_READ, 42, BUF, 100, pattern(42)},
		rw_case{"read_at_end_of_file", f_sys_read_x, T_READ, 0, BUF, 100, ""},
		rw_case{"failed_read", f_sys_read_x, T_READ, -EBADF, BUF, 100, ""},
		rw_case{"read_cut_by_the_snap_length", f_sys_read_x, T_READ, 200, BUF, 300, pattern(80)},
		rw_case{"read_into_memory_unmapped_since", f_sys_read_x, T_READ, 20, BAD, 100, ""},
		rw_case{"write_of_50_bytes", f_sys_write_x, T_WRITE, 50, BUF, 50, pattern(50)},
		rw_case{"failed_write_shows_the_attempt", f_sys_write_x, T_WRITE, -EBADF, BUF, 50, pattern(50)},
		rw_case{"write_of_nothing_shows_the_attempt", f_sys_write_x, T_WRITE, 0, BUF, 10, pattern(10)},
		rw_case{"write_from_unreadable_memory", f_sys_write_x, T_WRITE, -EFAULT, BAD, 50, ""},
		// The requested length does not fit the serializer's u32: it must
		// stay long rather than wrap to nothing.
		rw_case{"failed_write_of_4_GiB", f_sys_write_x, T_WRITE, -EINVAL, BUF, FOUR_GIB, pattern(80)},
		rw_case{"descriptor_is_the_low_32_bits", f_sys_read_x, T_READ, 5, BUF, 5, pattern(5), 0xabcd00000007ULL,
			7},
		rw_case{"negative_descriptor", f_sys_write_x, T_WRITE, -EBADF, BUF, 4, pattern(4), 0xffffffffULL, -1},
		rw_case{"pread_adds_the_position", f_sys_pread64_x, T_PREAD, 42, BUF, 100, pattern(42)},
		rw_case{"pwrite_adds_the_position", f_sys_pwrite64_x, T_PWRITE, -ENOSPC, BUF, 7, pattern(7)}),
	[](const auto &info) { return std::string(info.param.name); });

// ---- readv, writev, preadv, pwritev ----

using bufs_t = std::vector<std::pair<user_addr_t, u64>>;

bufs_t many(size_t n, std::pair<user_addr_t, u64> b) { return bufs_t(n, b); }

struct vec_case {
	const char *name;
	filler_fn filler;
	u32 type;
	s64 ret;
	bufs_t bufs;
	int rc;
	u64 size = 0;
	std::string data = {};
	u32 snaplen = SNAPLEN_DEFAULT;
	user_addr_t iov = IOV;
};

class Vectored : public IoFillerTest, public ::testing::WithParamInterface<vec_case> {};

TEST_P(Vectored, SizeAndGatheredPayload)
{
	const vec_case &c = GetParam();
	map(BUF, pattern(5000));
	map(BUF2, std::string(5000, '#'));
	map_iov(c.bufs);
	consumer.snaplen = c.snaplen;
	filler_args a = syscall_exit(c.type, c.ret, {4, c.iov, c.bufs.size(), 777});
	written w = run(c.filler, a);
	ASSERT_EQ(w.rc, c.rc);
	if (c.rc != PPM_OK)
		return;
	ASSERT_EQ(w.values.size(), g_event_info[c.type].nparams);
	EXPECT_EQ(w.snum("res"), c.ret);
	EXPECT_EQ(w.num("size"), c.size);
	EXPECT_EQ(w.str("data"), c.data);
	EXPECT_EQ(w.snum("fd"), 4);
	if (c.type == T_PREADV || c.type == T_PWRITEV) {
		EXPECT_EQ(w.num("pos"), 777u);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Io, Vectored,
	::testing::Values(
		// Read side: what the kernel filled, in buffer order, no more than it read.
		vec_case{"readv_across_two_buffers", f_sys_readv_x, T_READV, 10, {{BUF, 4}, {BUF2, 100}}, PPM_OK, 10,
			 "abcd######"},
		vec_case{"readv_at_end_of_file", f_sys_readv_x, T_READV, 0, {{BUF, 4}}, PPM_OK, 0, ""},
		vec_case{"failed_readv", f_sys_readv_x, T_READV, -EBADF, {{BUF, 4}}, PPM_OK, 0, ""},
		vec_case{"readv_cut_by_the_snap_length", f_sys_readv_x, T_READV, 200, {{BUF, 150}, {BUF2, 150}}, PPM_OK,
			 200, pattern(80)},
		vec_case{"readv_filling_every_buffer", f_sys_readv_x, T_READV, 6, {{BUF, 2}, {BUF2, 4}}, PPM_OK, 6,
			 "ab####"},
		// 255 iovecs take 4080 bytes of the page; 15 are left for payload.
		vec_case{"readv_of_255_buffers", f_sys_readv_x, T_READV, 255, many(255, {BUF, 1}), PPM_OK, 255,
			 std::string(15, 'a')},
		vec_case{"readv_of_256_buffers", f_sys_readv_x, T_READV, 256, many(256, {BUF, 1}), PPM_ERR_NO_ROOM},
		vec_case{"readv_of_300_buffers", f_sys_readv_x, T_READV, 300, many(300, {BUF, 1}), PPM_ERR_NO_ROOM},
		vec_case{"readv_with_an_unreadable_array", f_sys_readv_x, T_READV, 8, {{BUF, 8}}, PPM_ERR_USER_MEMORY,
			 0, "", SNAPLEN_DEFAULT, BAD},
		vec_case{"readv_into_a_buffer_unmapped_since", f_sys_readv_x, T_READV, 8, {{BAD, 8}},
			 PPM_ERR_USER_MEMORY},
		vec_case{"preadv_adds_the_position", f_sys_preadv_x, T_PREADV, 3, {{BUF, 8}}, PPM_OK, 3, "abc"},
		// Write side: the start of what was handed over, whatever was written.
		vec_case{"writev_that_wrote_part", f_sys_writev_x, T_WRITEV, 50, {{BUF, 4}, {BUF2, 100}}, PPM_OK, 104,
			 "abcd" + std::string(76, '#')},
		vec_case{"writev_with_an_unreadable_array", f_sys_writev_x, T_WRITEV, -EFAULT, {{BUF, 4}}, PPM_OK, 0,
			 "", SNAPLEN_DEFAULT, BAD},
		vec_case{"writev_with_an_unreadable_buffer", f_sys_writev_x, T_WRITEV, -EFAULT, {{BUF, 4}, {BAD, 100}},
			 PPM_OK, 104, ""},
		vec_case{"writev_with_snaplen_0", f_sys_writev_x, T_WRITEV, 104, {{BUF, 4}, {BUF2, 100}}, PPM_OK, 104,
			 "", 0},
		vec_case{"writev_skips_an_empty_buffer", f_sys_writev_x, T_WRITEV, 3, {{BAD, 0}, {BUF, 3}}, PPM_OK, 3,
			 "abc"},
		vec_case{"writev_of_no_buffers", f_sys_writev_x, T_WRITEV, 0, {}, PPM_OK, 0, ""},
		// Two iovecs leave 4063 bytes; the rest of the second buffer is not read.
		vec_case{"writev_bounded_by_the_page", f_sys_writev_x, T_WRITEV, 8000, {{BUF, 4000}, {BUF2, 4000}},
			 PPM_OK, 8000, pattern(4000) + std::string(63, '#'), 10000},
		vec_case{"writev_stops_at_the_buffer_that_did_not_fit", f_sys_writev_x, T_WRITEV, 1,
			 {{BUF, 4000}, {BUF2, 100}, {BAD, 1}}, PPM_OK, 4101, pattern(4000) + std::string(47, '#'),
			 10000},
		vec_case{"writev_of_256_buffers", f_sys_writev_x, T_WRITEV, 256, many(256, {BUF, 1}), PPM_ERR_NO_ROOM},
		vec_case{"pwritev_adds_the_position", f_sys_pwritev_x, T_PWRITEV, -ENOSPC, {{BUF, 5}}, PPM_OK, 5,
			 "abcde"}),
	[](const auto &info) { return std::string(info.param.name); });

// The size is the sum of the lengths modulo 2^64, then its low 32 bits.
// Only a failed call can have such lengths; the payload is still the start
// of the first buffer, up to the snap length.
TEST_F(IoFillerTest, VectoredSizeOfHugeBuffers)
{
	map(BUF, pattern(4096));
	map_iov({{BUF, ~0ULL}, {BUF, 2}});
	written w = run_ok(f_sys_writev_x, syscall_exit(T_WRITEV, -EINVAL, {4, IOV, 2}));
	EXPECT_EQ(w.num("size"), 1u) << "2^64 - 1 + 2 wraps to 1";
	EXPECT_EQ(w.str("data"), pattern(SNAPLEN_DEFAULT));
	map_iov({{BUF, 0x100000005ULL}});
	EXPECT_EQ(run_ok(f_sys_writev_x, syscall_exit(T_WRITEV, -EINVAL, {4, IOV, 1})).num("size"), 5u);
}

// The gathered bytes are one payload to the snap length: a socket's rule
// sees them all. Not so for process_vm_readv, whose argument 0 is a pid
// that happens to be a socket's descriptor number too.
TEST_F(IoFillerTest, DynamicSnaplenFollowsTheDescriptorNotThePid)
{
	consumer.dyn_snaplen = true;
	consumer.statsd_port = STATSD_PORT_DEFAULT;
	struct socket *dns = sim::open_socket(task, 7, AF_INET);
	dns->sk->sk_dport = cpu_to_be16(53);
	map(BUF, pattern(300));
	map_iov({{BUF, 150}, {BUF, 150}});

	written viaSocket = run_ok(f_sys_readv_x, syscall_exit(T_READV, 300, {7, IOV, 2}));
	EXPECT_EQ(viaSocket.str("data").size(), 300u) << "a DNS socket keeps up to 512 bytes";

	written viaPid = run_ok(f_sys_process_vm_readv_x, syscall_exit(T_PROCESS_VM_READV, 300, {7, IOV, 2}));
	EXPECT_EQ(viaPid.str("data").size(), SNAPLEN_DEFAULT) << "process 7 is not descriptor 7";
}

struct vm_case {
	const char *name;
	filler_fn filler;
	u32 type;
	s64 ret;
	bufs_t bufs;
	int rc;
	std::string data;
	user_addr_t iov = IOV;
};

class ProcessVm : public IoFillerTest, public ::testing::WithParamInterface<vm_case> {};

TEST_P(ProcessVm, LocalVectorUpToTheResult)
{
	const vm_case &c = GetParam();
	map(BUF, pattern(300));
	map(BUF2, std::string(300, '#'));
	map_iov(c.bufs);
	const u64 pid = 0xffffffff00001234ULL;
	written w = run(c.filler, syscall_exit(c.type, c.ret, {pid, c.iov, c.bufs.size(), PTR, 1, 0}));
	ASSERT_EQ(w.rc, c.rc);
	if (c.rc != PPM_OK)
		return;
	ASSERT_EQ(w.values.size(), 3u);
	EXPECT_EQ(w.snum("res"), c.ret);
	EXPECT_EQ(w.snum("pid"), 0x1234);
	EXPECT_EQ(w.str("data"), c.data);
}

INSTANTIATE_TEST_SUITE_P(
	Io, ProcessVm,
	::testing::Values(
		vm_case{"readv_transferred_part", f_sys_process_vm_readv_x, T_PROCESS_VM_READV, 6,
			{{BUF, 3}, {BUF2, 10}}, PPM_OK, "abc###"},
		vm_case{"readv_failed", f_sys_process_vm_readv_x, T_PROCESS_VM_READV, -ESRCH, {{BUF, 3}}, PPM_OK, ""},
		vm_case{"readv_with_an_unreadable_array", f_sys_process_vm_readv_x, T_PROCESS_VM_READV, 3, {{BUF, 3}},
			PPM_ERR_USER_MEMORY, "", BAD},
		// The local vector is the source here, still limited to what moved.
		vm_case{"writev_transferred_part", f_sys_process_vm_writev_x, T_PROCESS_VM_WRITEV, 4,
			{{BUF, 3}, {BUF2, 10}}, PPM_OK, "abc#"},
		vm_case{"writev_of_256_buffers", f_sys_process_vm_writev_x, T_PROCESS_VM_WRITEV, 4, many(256, {BUF, 1}),
			PPM_ERR_NO_ROOM, ""}),
	[](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace io_test
