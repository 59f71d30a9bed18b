// A program talks to itself through a pipe, through the probes and the
// recording engine: every record must carry exactly its row's parameters
// with the row's types, and the events a filler refuses are counted, not
// lost silently.
#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "driver/kernel/sim/sim_net.h"
#include "driver/kernel/sim/sim_proc.h"
#include "driver/src/ppm_events/ppm_iovec.h"
#include "tests/main/engine_test_support.h"

namespace engine_test {
namespace {

using namespace std::string_literals;

// AArch64 numbers of the calls fired here.
constexpr long NR_PIPE2 = 59;
constexpr long NR_READ = 63;
constexpr long NR_READV = 65;
constexpr long NR_WRITEV = 66;
constexpr long NR_PPOLL = 73;
constexpr long NR_NANOSLEEP = 101;

constexpr u32 EV_READ_X = 7;
constexpr u32 EV_WRITEV_X = 119;
constexpr u32 EV_NANOSLEEP_X = 135;
constexpr u32 EV_PPOLL_X = 255;
constexpr u32 EV_PIPE2_X = 393;

constexpr user_addr_t FDS = 0x410000;
constexpr user_addr_t IOV = 0x420000;
constexpr user_addr_t BUF = 0x430000;
constexpr user_addr_t TS = 0x440000;
constexpr user_addr_t BAD = 0x600000000000;

// Every fixed-size parameter has its type's size; variable ones anything.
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

class PipeTalk : public engine_fixture {
protected:
	void SetUp() override
	{
		engine_fixture::SetUp();
		probes.emplace();
		struct inode *ino = sim::new_inode(sim::new_super_block(0x50495045, 0xd), {.ino = 4711});
		sim::install_fd(task, 3, sim::new_path_file("pipe:[4711]", nullptr, ino));
		sim::install_fd(task, 4, sim::new_path_file("pipe:[4711]", nullptr, ino));
		const s32 fds[2] = {3, 4};
		sim::map_user_bytes(task, FDS, fds, sizeof fds);
		std::string msg = "hello, " + std::string(200, 'x');
		sim::map_user_bytes(task, BUF, msg.data(), msg.size());
	}
	void TearDown() override
	{
		probes.reset();
		EXPECT_EQ(sim::held_file_refs(), 0);
		engine_fixture::TearDown();
	}
	std::optional<attached_probes> probes;
};

TEST_F(PipeTalk, RecordsAsTheConsumerReadsThem)
{
	sim::syscall(task, NR_PIPE2, {FDS, O_CLOEXEC}, 0);
	const ppm_iovec iov[2] = {{BUF, 7}, {BUF + 7, 200}};
	sim::map_user_bytes(task, IOV, iov, sizeof iov);
	sim::syscall(task, NR_WRITEV, {4, IOV, 2}, 207);
	sim::syscall(task, NR_READ, {3, BUF, 4096}, 207);
	const ppm_pollfd pfd = {3, 0x1, 0x1};
	sim::map_user_bytes(task, FDS + 64, &pfd, sizeof pfd);
	const s64 ts[2] = {0, 250'000'000};
	sim::map_user_bytes(task, TS, ts, sizeof ts);
	sim::syscall(task, NR_PPOLL, {FDS + 64, 1, TS, 0, 8}, 1);
	sim::syscall(task, NR_NANOSLEEP, {TS, 0}, 0);

	auto recs = read_ring(consumer, 0, true);
	ASSERT_EQ(types_of(recs), (std::vector<u16>{EV_PIPE2_X, EV_WRITEV_X, EV_READ_X, EV_PPOLL_X, EV_NANOSLEEP_X}));
	for (const record &r : recs)
		expect_row_shape(r);
	EXPECT_FALSE(log_has("corrupted filler"));

	EXPECT_EQ(num(recs[0], "ino"), 4711u);
	EXPECT_EQ(num(recs[0], "fd2"), 4u);
	EXPECT_EQ(num(recs[0], "flags"), 4096u);
	EXPECT_EQ(param(recs[1], "data"), "hello, " + std::string(73, 'x')) << "cut by the snap length";
	EXPECT_EQ(num(recs[1], "size"), 207u);
	EXPECT_EQ(param(recs[2], "data"), "hello, " + std::string(73, 'x'));
	EXPECT_EQ(num(recs[2], "size"), 4096u);
	EXPECT_EQ(param(recs[3], "fds"), "\x01\x00\x03\x00\x00\x00\x00\x00\x00\x00\x01\x00"s);
	EXPECT_EQ(num(recs[3], "timeout"), 250'000'000u);
	EXPECT_EQ(num(recs[4], "interval"), 250'000'000u);
}

TEST_F(PipeTalk, RefusedEventsAreCounted)
{
	// Too many buffers for the scratch page: counted as a drop for room.
	std::vector<ppm_iovec> many(300, ppm_iovec{BUF, 1});
	sim::map_user_bytes(task, IOV, many.data(), many.size() * sizeof(ppm_iovec));
	sim::syscall(task, NR_READV, {3, IOV, 300}, 300);
	// A read-side vector that cannot be read back: counted as a fault.
	const ppm_iovec bad = {BAD, 8};
	sim::map_user_bytes(task, IOV, &bad, sizeof bad);
	sim::syscall(task, NR_READV, {3, IOV, 1}, 8);
	// The write side records the failed call all the same.
	sim::syscall(task, NR_WRITEV, {4, BAD, 1}, -EFAULT);

	auto recs = read_ring(consumer, 0, true);
	ASSERT_EQ(types_of(recs), (std::vector<u16>{EV_WRITEV_X}));
	expect_row_shape(recs[0]);
	EXPECT_EQ(param(recs[0], "data"), "");
	EXPECT_EQ(num(recs[0], "size"), 0u);
	EXPECT_EQ(status_of(consumer).evt, 3u);
	EXPECT_EQ(status_of(consumer).dr_buf, 1u);
	EXPECT_EQ(status_of(consumer).dr_pf, 1u);
}

}  // namespace
}  // namespace engine_test
