// File calls through the probes and the recording engine: an openat seen
// at its entry and at its exit, and every file event's filler checked by
// the engine against its row (parameter count, types, room).
#include <optional>

#include "driver/kernel/fcntl.h"
#include "driver/kernel/sim/sim_net.h"
#include "driver/kernel/sim/sim_proc.h"
#include "driver/src/ppm_fillers/file.h"
#include "tests/main/engine_test_support.h"

namespace engine_test {
namespace {

using namespace std::string_literals;
using namespace ppm_file;

constexpr long NR_OPENAT = 56;
constexpr user_addr_t PATH = 0x400000;
constexpr user_addr_t PATH2 = 0x401000;
constexpr user_addr_t HOW = 0x402000;

s64 snum(const record &r, const char *name)
{
	std::string v = param(r, name);
	u64 x = 0;
	memcpy(&x, v.data(), std::min<size_t>(8, v.size()));
	if (v.size() < 8 && !v.empty() && (x >> (8 * v.size() - 1)) & 1)
		x |= ~0ULL << (8 * v.size());
	return static_cast<s64>(x);
}

class FileCalls : public engine_fixture {
protected:
	void SetUp() override
	{
		engine_fixture::SetUp();
		probes.emplace();
		sim::map_user_bytes(task, PATH, "/etc/hosts", 11);
		sim::map_user_bytes(task, PATH2, "/tmp/x", 7);
		const user_open_how how{KERNEL_O_RDONLY, 0, KERNEL_RESOLVE_BENEATH};
		sim::map_user_bytes(task, HOW, &how, sizeof how);
	}
	void TearDown() override
	{
		probes.reset();
		engine_fixture::TearDown();
	}
	std::optional<attached_probes> probes;
};

TEST_F(FileCalls, OpenatAtEntryAndExit)
{
	// The file does not exist at the entry; the call creates it.
	const sim::syscall_args a = {static_cast<u64>(-100), PATH, KERNEL_O_CREAT | KERNEL_O_EXCL | KERNEL_O_WRONLY,
				     0640, 0, 0};
	sim::syscall_enter(task, NR_OPENAT, a);
	super_block *sb = sim::new_super_block(0xEF53, (8u << 20) | 2);
	struct inode *inode = sim::new_inode(sb, {.ino = 4242});
	struct dentry *d = sim::new_dentry("hosts", inode, sb, nullptr);
	struct file *f = sim::new_path_file("/etc/hosts", d, inode);
	f->f_mode = FMODE_WRITE | FMODE_CREATED;
	sim::install_fd(task, 5, f);
	sim::syscall_exit(task, 5);

	auto recs = read_ring(consumer, 0, true);
	ASSERT_EQ(types_of(recs), (std::vector<u16>{306, 307}));
	const record &enter = recs[0];
	EXPECT_EQ(enter.hdr.nparams, 4u);
	EXPECT_EQ(snum(enter, "dirfd"), -100);
	EXPECT_EQ(param(enter, "name"), "/etc/hosts\0"s);
	EXPECT_EQ(snum(enter, "flags"), PPM_O_CREAT | PPM_O_EXCL | PPM_O_WRONLY);
	EXPECT_EQ(snum(enter, "mode"), 0640);
	const record &exit = recs[1];
	EXPECT_EQ(exit.hdr.nparams, 7u);
	EXPECT_EQ(snum(exit, "fd"), 5);
	EXPECT_EQ(snum(exit, "dirfd"), -100);
	EXPECT_EQ(param(exit, "name"), "/etc/hosts\0"s);
	EXPECT_EQ(snum(exit, "flags"), PPM_O_CREAT | PPM_O_EXCL | PPM_O_WRONLY | PPM_O_F_CREATED);
	EXPECT_EQ(snum(exit, "mode"), 0640);
	EXPECT_EQ(snum(exit, "dev"), 0x802);
	EXPECT_EQ(snum(exit, "ino"), 4242);

	// The same open failing on the file it made.
	sim::syscall(task, NR_OPENAT, a, -EEXIST);
	recs = read_ring(consumer, 0, true);
	ASSERT_EQ(types_of(recs), (std::vector<u16>{306, 307}));
	EXPECT_EQ(snum(recs[1], "fd"), -EEXIST);
	EXPECT_EQ(snum(recs[1], "flags"), PPM_O_CREAT | PPM_O_EXCL | PPM_O_WRONLY);
	EXPECT_EQ(snum(recs[1], "dev"), 0);
	EXPECT_EQ(snum(recs[1], "ino"), 0);
	EXPECT_EQ(sim::held_file_refs(), 0);
	EXPECT_EQ(sim::files_locks_held(), 0);
}

// Every exit event of the file calls, routed or not, written by its filler
// and accepted by the engine: exactly the row's parameter count, with
// values the row's types can hold.
TEST_F(FileCalls, EveryFileEventIsAWholeRecord)
{
	const u32 exits[] = {3, 5, 59, 71, 93, 97, 177, 181, 237, 239, 243, 257, 265, 277, 303, 305, 307, 311, 313,
			     315, 317, 319, 327, 337, 373, 379, 381, 383, 385, 387, 391, 415, 417, 419, 451};
	const u32 enters[] = {2, 58, 306, 326};
	super_block *sb = sim::new_super_block(OVERLAYFS_SUPER_MAGIC, (8u << 20) | 2);
	struct inode *inode = sim::new_inode(sb, {.ino = 7});
	sim::install_fd(task, 5, sim::new_path_file("/etc/hosts", sim::new_dentry("hosts", inode, sb, nullptr), inode));
	// Arguments that suit every call: strings where any of them reads one,
	// the open_how where openat2 reads it, descriptor 5 as the result.
	regs = {};
	regs.regs[0] = 5;
	regs.orig_x0 = PATH;
	regs.regs[1] = PATH2;
	regs.regs[2] = HOW;
	regs.regs[3] = PATH;
	regs.regs[4] = 16;
	for (u32 type : exits)
		EXPECT_EQ(record_syscall(type, 0, 0, T0), 1) << g_event_info[type].name;
	regs.regs[0] = PATH;
	for (u32 type : enters)
		EXPECT_EQ(record_syscall(type, 0, 0, T0, TP_SLOT_SYS_ENTER), 1) << g_event_info[type].name;

	auto recs = read_ring(consumer, 0, true);
	ASSERT_EQ(recs.size(), std::size(exits) + std::size(enters));
	for (const auto &r : recs)
		EXPECT_EQ(r.hdr.nparams, g_event_info[r.hdr.type].nparams) << g_event_info[r.hdr.type].name;
	EXPECT_FALSE(log_has("corrupted filler"));
	EXPECT_EQ(status_of(consumer).dr_buf, 0u);
}

}  // namespace
}  // namespace engine_test
