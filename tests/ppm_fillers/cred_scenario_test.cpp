// The memory, credential and system-control calls through the probes and
// the recording engine: every routed call gives one record of its row, with
// each fixed-size value (and each dynamic one) as wide as its type; then a
// process that drops privileges and sandboxes itself, as a consumer reads it.
#include <optional>

#include "driver/kernel/sim/sim_proc.h"
#include "tests/main/engine_test_support.h"

namespace engine_test {
namespace {

using namespace std::string_literals;

// Each value as wide as its row says: a fixed-size type's width, or a
// dynamic parameter's selector byte and the width of the entry it selects.
void expect_row_widths(const record &r)
{
	const ppm_event_desc &row = g_event_info[r.hdr.type];
	ASSERT_EQ(r.hdr.nparams, row.nparams);
	for (u32 i = 0; i < row.nparams; ++i) {
		SCOPED_TRACE(row.params[i].name);
		const auto &v = r.params[i];
		u32 type = row.params[i].type;
		size_t prefix = 0;
		if (type == PTYPE_DYN) {
			ASSERT_FALSE(v.empty());
			ASSERT_LT(v[0], row.params[i].ninfo);
			type = static_cast<const ppm_param_info *>(row.params[i].info)[v[0]].type;
			prefix = 1;
		}
		const u32 fixed = ppm_param_type_fixed_size(type);
		if (fixed != 0) {
			EXPECT_EQ(v.size(), prefix + fixed);
		}
	}
}

class CredScenario : public engine_fixture {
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
	record only_record()
	{
		auto recs = read_ring(consumer, 0, true);
		EXPECT_EQ(recs.size(), 1u);
		return recs.empty() ? record{} : recs[0];
	}
	std::optional<attached_probes> probes;
};

TEST_F(CredScenario, EveryRoutedCallRecordsItsRow)
{
	// Every argument points at a readable page of zeros: strings read as "",
	// ids and limits as 0, requests and operations as unknown ones.
	const user_addr_t PAGE = 0x700000;
	sim::map_user(task, PAGE, 4096);
	const long calls[] = {
		// memory
		214, 215, 222, 226, 228, 229, 230, 231, 279, 284,
		// credentials and system control
		91, 97, 105, 106, 117, 129, 130, 131, 144, 146, 147, 148, 149, 150, 154, 163, 164, 167, 219, 261,
		268, 273, 277, 280, 434, 438,
	};
	for (long nr : calls) {
		SCOPED_TRACE(nr);
		const u32 exit_type = g_syscall_table[nr].exit_type;
		ASSERT_NE(g_ppm_events[exit_type].filler, nullptr);
		for (s64 ret : {0L, static_cast<long>(-EPERM)}) {
			sim::syscall(task, nr, {PAGE, PAGE, PAGE, PAGE, PAGE, PAGE}, ret);
			record r = only_record();
			EXPECT_EQ(r.hdr.type, exit_type);
			expect_row_widths(r);
		}
	}
	EXPECT_EQ(status_of(consumer).dr_buf, 0u);
	EXPECT_EQ(status_of(consumer).dr_pf, 0u);
	EXPECT_EQ(sim::held_cred_refs(), 0);
}

// A service that maps its code, drops its privileges and sandboxes itself.
TEST_F(CredScenario, AServiceDropsPrivilegesAndSandboxesItself)
{
	const user_addr_t NAME = 0x400000, IDS = 0x401000, LIMIT = 0x402000;
	sim::map_user_bytes(task, NAME, "svc-worker", 11);
	sim::map_user(task, IDS, 4096);
	sim::map_user(task, LIMIT, 4096);
	sim::set_mm_pages(task, {.total_vm = 256, .file = 10, .anon = 20, .shmem = 0, .swap = 0});

	sim::syscall(task, 222, {0, 8192, 0x5, 0x22, 0xFFFFFFFF, 0}, 0x7f0000000000);  // mmap
	record r = only_record();
	EXPECT_EQ(r.s(0), 0x7f0000000000);
	EXPECT_EQ(num(r, "vm_size"), 1024u);
	EXPECT_EQ(num(r, "vm_rss"), 120u);
	EXPECT_EQ(num(r, "prot"), 0x5u);
	EXPECT_EQ(num(r, "flags"), 0xAu);
	EXPECT_EQ(static_cast<s64>(num(r, "fd")), -1);

	sim::syscall(task, 167, {15, NAME}, 0);  // prctl(PR_SET_NAME)
	r = only_record();
	EXPECT_EQ(param(r, "arg2_str"), "svc-worker\0"s);

	const u64 lim[2] = {64, 64};
	ASSERT_TRUE(sim::poke_user(task, LIMIT, lim, sizeof lim));
	sim::syscall(task, 164, {7, LIMIT}, 0);  // setrlimit(RLIMIT_NOFILE)
	r = only_record();
	EXPECT_EQ(num(r, "cur"), 64u);
	EXPECT_EQ(num(r, "max"), 64u);
	EXPECT_EQ(num(r, "resource"), 7u);

	sim::syscall(task, 147, {1000, 1000, 1000}, 0);  // setresuid
	sim::set_creds(task, {.uid = 1000, .euid = 1000, .cap_permitted = 0, .cap_effective = 0});
	const u32 ids[3] = {1000, 1000, 1000};
	ASSERT_TRUE(sim::poke_user(task, IDS, ids, sizeof ids));
	sim::syscall(task, 148, {IDS, IDS + 4, IDS + 8}, 0);  // getresuid
	sim::syscall(task, 91, {0, 0}, -EPERM);               // capset
	sim::syscall(task, 97, {0x10020000}, 0);              // unshare(CLONE_NEWNS | CLONE_NEWUSER)
	auto recs = read_ring(consumer, 0, true);
	ASSERT_EQ(recs.size(), 4u);
	EXPECT_EQ(num(recs[0], "ruid"), 1000u);
	EXPECT_EQ(num(recs[1], "suid"), 1000u);
	EXPECT_EQ(recs[2].s(0), -EPERM);
	EXPECT_EQ(num(recs[2], "cap_permitted"), 0u);
	EXPECT_EQ(num(recs[3], "flags"), 0x100020u);

	// A getresuid whose ids cannot be read is dropped and counted.
	sim::syscall(task, 148, {0xdead000, IDS + 4, IDS + 8}, -EFAULT);
	EXPECT_TRUE(read_ring(consumer, 0, true).empty());
	EXPECT_EQ(status_of(consumer).dr_pf, 1u);
	EXPECT_EQ(sim::held_cred_refs(), 0);
}

}  // namespace
}  // namespace engine_test
