// A program that locks a file, drives a device, takes a semaphore, sets up
// and uses an io_uring and asks for its disk quota: each call through the
// probes and the recording engine, as a consumer reads the records. The
// engine checks each record's parameter count against its row; here every
// value's width is checked against its type.
#include <optional>

#include "tests/main/engine_test_support.h"

namespace engine_test {
namespace {

using namespace std::string_literals;

// AArch64 numbers of the calls.
constexpr long NR_FCNTL = 25, NR_IOCTL = 29, NR_QUOTACTL = 60, NR_SEMGET = 190, NR_SEMCTL = 191, NR_SEMOP = 193,
	       NR_IO_URING_SETUP = 425, NR_IO_URING_ENTER = 426, NR_IO_URING_REGISTER = 427;

constexpr user_addr_t MEM = 0x700000;

class IpcCalls : public engine_fixture {
protected:
	void SetUp() override
	{
		engine_fixture::SetUp();
		probes.emplace();
	}
	void TearDown() override
	{
		probes.reset();
		engine_fixture::TearDown();
	}

	// The one record a call left, with its row's parameter count and every
	// fixed-size value at its type's width (or empty).
	record call(long nr, const sim::syscall_args &a, s64 ret, u32 exit_type)
	{
		sim::syscall(task, nr, a, ret);
		auto recs = read_ring(consumer, 0, true);
		EXPECT_EQ(types_of(recs), std::vector<u16>{static_cast<u16>(exit_type)});
		if (recs.size() != 1)
			return {};
		const record &r = recs[0];
		const ppm_event_desc &row = g_event_info[exit_type];
		EXPECT_EQ(r.hdr.nparams, row.nparams);
		for (u32 i = 0; i < row.nparams && i < r.params.size(); ++i) {
			const u32 fixed = ppm_param_type_fixed_size(row.params[i].type);
			if (fixed != 0 && !r.params[i].empty()) {
				EXPECT_EQ(r.params[i].size(), fixed) << row.name << "." << row.params[i].name;
			}
		}
		return r;
	}

	std::optional<attached_probes> probes;
};

TEST_F(IpcCalls, EveryCallIsRecordedWithItsRow)
{
	record r = call(NR_FCNTL, {3, 4, 0x800}, 0, 151);  // F_SETFL, O_NONBLOCK
	EXPECT_EQ(num(r, "cmd"), 5u);
	EXPECT_EQ(num(r, "arg"), 0x800u);

	r = call(NR_IOCTL, {1, 0x5401, MEM}, -ENOTTY, 171);
	EXPECT_EQ(r.s(0), -ENOTTY);
	EXPECT_EQ(num(r, "request"), 0x5401u);

	r = call(NR_SEMGET, {0x1234, 1, 0x200 | 0600}, 7, 263);  // IPC_CREAT
	EXPECT_EQ(num(r, "semflg"), 0x2000u);

	r = call(NR_SEMCTL, {7, 0, 16, 1}, 0, 253);  // SETVAL 1
	EXPECT_EQ(num(r, "cmd"), 0x1000u);
	EXPECT_EQ(num(r, "val"), 1u);

	const u16 ops[3] = {0, static_cast<u16>(-1), 0x1000};  // take it, undo at exit
	sim::map_user_bytes(task, MEM, ops, sizeof ops);
	r = call(NR_SEMOP, {7, MEM, 1}, 0, 251);
	EXPECT_EQ(static_cast<s16>(num(r, "sem_op_0")), -1);
	EXPECT_EQ(num(r, "sem_flg_0"), 2u);
	EXPECT_EQ(num(r, "semid"), 7u);

	u32 params[30] = {8, 16, 0, 0, 0, 0x1fff};  // the ring sizes and features the kernel stored
	sim::map_user_bytes(task, MEM, params, sizeof params);
	r = call(NR_IO_URING_SETUP, {8, MEM}, 5, 339);
	EXPECT_EQ(num(r, "cq_entries"), 16u);
	EXPECT_EQ(num(r, "features"), 0x6ffu);

	r = call(NR_IO_URING_ENTER, {5, 1, 1, 1, 0, 8}, 1, 341);
	EXPECT_EQ(num(r, "flags"), 1u);
	r = call(NR_IO_URING_REGISTER, {5, 2, MEM, 4}, 0, 343);
	EXPECT_EQ(num(r, "opcode"), 2u);
	EXPECT_EQ(num(r, "nr_args"), 4u);

	// Q_GETQUOTA of a user quota: the limits the kernel wrote back.
	u64 block[9] = {2048, 1024, 0, 0, 0, 0, 0, 0, 0x1};
	sim::map_user_bytes(task, MEM, block, sizeof block);
	sim::map_user_bytes(task, MEM + 0x1000, "/dev/vda1", 10);
	r = call(NR_QUOTACTL, {0x80000700, MEM + 0x1000, 1000, MEM}, 0, 191);
	EXPECT_EQ(param(r, "special"), std::string("/dev/vda1", sizeof "/dev/vda1"));
	EXPECT_EQ(num(r, "dqb_bhardlimit"), 2048u);
	EXPECT_EQ(num(r, "cmd"), 0x20u);
	EXPECT_EQ(num(r, "id"), 1000u);

	EXPECT_EQ(status_of(consumer).dr_pf, 0u);
	EXPECT_EQ(status_of(consumer).dr_buf, 0u);
}

TEST_F(IpcCalls, AQuotaCallWithABadPointerIsCountedAsUnreadable)
{
	sim::map_user_bytes(task, MEM, "/dev/vda1", 10);
	const u64 before = status_of(consumer).evt;
	sim::syscall(task, NR_QUOTACTL, {0x80000700, MEM, 1000, 0x900000}, -EFAULT);
	EXPECT_EQ(status_of(consumer).evt, before + 1);
	EXPECT_EQ(status_of(consumer).dr_pf, 1u);
	EXPECT_EQ(status_of(consumer).dr_buf, 0u);
}

}  // namespace
}  // namespace engine_test
