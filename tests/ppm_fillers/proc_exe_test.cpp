// What the exec events say about the running executable (`flags`,
// `exe_ino`, its times, `trusted_exepath`), the overlay layer of a file,
// the device-number encoding, the terminal and the capability sets.
#include "tests/ppm_fillers/proc_test_support.h"

namespace proc_test {
namespace {

// Runs the exec filler and the helpers behind its fields on a simulated task, and compares what
// they give with tables of expected values. The tests on the executable and the terminal call
// SetUp again for each row, put credentials, a file or a terminal on the task, and then fire the
// filler through exec_event. The overlay-layer and device-number tests call their helper directly
// and fire no event. Where files or credentials are involved, reference counts must be back at
// zero afterwards.
constexpr kernel_cap_t ALL_CAPS = 0x1FFFFFFFFFFULL;

class ExeFacts : public ProcFillerTest {
protected:
	// The event describes whatever the task holds at the moment of the call, so a test must finish
	// its set-up first. The request's file name is the same each time, which keeps it from
	// explaining a difference in trusted_exepath.
	written exec_event()
	{
		filler_args a = args_for(PROC_EV_EXECVE_X);
		a.exec_bprm = sim::new_binprm("/bin/worker");
		return run_ok(f_sched_prog_exec, a);
	}
};

TEST_F(ExeFacts, FlagsInodeTimesAndPath)
{
	const sim::creds_spec root{.cap_permitted = ALL_CAPS, .cap_effective = ALL_CAPS};
	const sim::creds_spec user{.uid = 1000, .euid = 1000, .gid = 1000, .egid = 1000};
	// Root of a user namespace that maps global ids 200000 and up; the
	// namespace itself is made after each reset.
	const sim::creds_spec ns_root{.uid = 200000, .euid = 200000, .gid = 200000, .egid = 200000,
				      .cap_permitted = ALL_CAPS, .cap_effective = ALL_CAPS};
	// With the slash this is 4201 characters. The row that uses it expects an empty path, not one
	// cut short, while the flags are still reported.
	const std::string long_path = "/" + std::string(4200, 'p');
	struct {
		const char *name;
		sim::creds_spec creds;
		sim::exe_spec exe;
		// Writable means that the caller could get write access, not just that the mode grants it
		// now. Owning the file is enough: uid 1000 with its own 0555 file gets the flag. On a
		// read-only file system mode 0777 does not help, but ownership, or a capability standing
		// in for it, still does.
		u32 flags;
		const char *path;  // null: written empty
	} cases[] = {
		{"root_owner", root, {.inode = {.mode = 0755}}, PPM_EXE_WRITABLE, "/usr/bin/true"},
		{"user_cannot_write", user, {.inode = {.mode = 0755}}, 0, "/usr/bin/true"},
		{"user_may_write_by_mode", user, {.inode = {.mode = 0757}}, PPM_EXE_WRITABLE, "/usr/bin/true"},
		{"user_owns_a_read_only_file", user, {.inode = {.mode = 0555, .uid = 1000}}, PPM_EXE_WRITABLE,
		 "/usr/bin/true"},
		{"read_only_fs_not_owner", user, {.inode = {.mode = 0777}, .read_only_fs = true}, 0, "/usr/bin/true"},
		{"root_on_read_only_fs_owns_by_capability", root, {.inode = {.uid = 5}, .read_only_fs = true},
		 PPM_EXE_WRITABLE, "/usr/bin/true"},
		{"namespace_root_over_an_unmapped_owner", ns_root, {.inode = {.mode = 0755}}, 0, "/usr/bin/true"},
		{"namespace_root_over_its_own_file", ns_root, {.inode = {.mode = 0555, .uid = 200001, .gid = 200000}},
		 PPM_EXE_WRITABLE, "/usr/bin/true"},
		{"upper_layer", user, {.path = "/app/run", .layer = sim::exe_layer::upper}, PPM_EXE_UPPER_LAYER,
		 "/app/run"},
		{"lower_layer", user, {.path = "/app/run", .layer = sim::exe_layer::lower}, PPM_EXE_LOWER_LAYER,
		 "/app/run"},
		{"memfd", user, {.path = "/memfd:payload (deleted)", .memfd = true, .memfd_name = "payload"},
		 PPM_EXE_FROM_MEMFD, "/memfd:payload (deleted)"},
		{"writable_memfd_on_upper_layer", root,
		 {.path = "/memfd:x (deleted)", .layer = sim::exe_layer::upper, .memfd = true},
		 PPM_EXE_WRITABLE | PPM_EXE_UPPER_LAYER | PPM_EXE_FROM_MEMFD, "/memfd:x (deleted)"},
		{"path_longer_than_the_page", root, {.path = long_path}, PPM_EXE_WRITABLE, nullptr},
		{"no_inode", root, {.path = "/gone", .no_inode = true}, 0, "/gone"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The test framework calls SetUp once per test, not once per row, so the loop calls it to
		// drop the state of the row before.
		SetUp();
		sim::creds_spec creds = c.creds;
		// This id marks the namespace rows. The namespace maps 65536 ids starting at 200000, so
		// owner 200001 lies inside it and its root has power over that file. An owner outside the
		// range is out of reach even with the full capability set.
		if (creds.euid == 200000)
			creds.user_ns = sim::new_user_ns(nullptr, 0, 200000, 65536);
		sim::set_creds(task, creds);
		sim::exe_spec exe = c.exe;
		exe.inode.ino = 777;
		exe.inode.ctime = {1700000000, 5};
		// The largest nanosecond part there is. The expected time is seconds times 1000000000 plus
		// this part, which gives 1600000000999999999 without a carry into the seconds.
		exe.inode.mtime = {1600000000, 999999999};
		sim::set_exe_file(task, sim::new_exe_file(exe));
		written w = exec_event();
		EXPECT_EQ(w.num("flags"), c.flags);
		// A path that was written counts its terminating zero byte, but an empty value has no
		// bytes at all, so the two cases need different strings.
		EXPECT_EQ(w.str("trusted_exepath"), c.path ? std::string(c.path) + '\0' : "");
		// Without an inode the number and both times are zero, and not even root gets the writable
		// flag, yet the path is still reported.
		bool inode = !c.exe.no_inode;
		EXPECT_EQ(w.num("exe_ino"), inode ? 777u : 0u);
		EXPECT_EQ(w.num("exe_ino_ctime"), inode ? 1700000000000000005u : 0u);
		EXPECT_EQ(w.num("exe_ino_mtime"), inode ? 1600000000999999999u : 0u);
		// A reference taken while the event was filled and not given back would show up here as a
		// count other than zero.
		EXPECT_EQ(sim::held_file_refs(), 0);
		EXPECT_EQ(sim::held_cred_refs(), 0);
	}
}

TEST_F(ExeFacts, NoExecutableOrNoPath)
{
	struct {
		const char *name;
		void (*setup)(task_struct *);
	} cases[] = {
		{"no_exe_file", [](task_struct *) {}},
		// The file is being freed: no reference can be taken any more.
		{"exe_file_being_freed",
		 [](task_struct *t) {
			 struct file *f = sim::new_exe_file({});
			 sim::set_exe_file(t, f);
			 // Set after the file is installed, so the task still points to a file and only taking
			 // the reference fails. That sets this row apart from the one with no file.
			 f->f_count = 0;
		 }},
		{"d_path_fails",
		 [](task_struct *t) {
			 struct inode *i = sim::new_inode(sim::new_super_block(0xEF53, 1), {.ino = 5});
			 // The dentry and the inode are valid here. Only the path lookup fails, with the error
			 // given as last argument.
			 sim::set_exe_file(t, sim::new_path_file("", sim::new_dentry("x", i, i->i_sb, nullptr), i, -ENOENT));
		 }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		c.setup(task);
		// run_ok is used for these rows too: a missing path empties one parameter and does not
		// stop the event.
		written w = exec_event();
		EXPECT_EQ(w.str("trusted_exepath"), "");
		EXPECT_EQ(sim::held_file_refs(), 0);
	}
}

TEST_F(ExeFacts, OverlayLayerOfAFile)
{
	super_block *ovl = sim::new_super_block(OVERLAYFS_SUPER_MAGIC, 0x2a);
	super_block *ext4 = sim::new_super_block(0xEF53, 0x801);
	struct inode *real = sim::new_inode(ext4, {.ino = 12});
	struct inode *real_no_ino = sim::new_inode(ext4, {.ino = 0});
	// Builds a file whose dentry lies on the overlay. The upper dentry is attached to the overlay
	// inode, so without an inode the first argument has no effect.
	auto overlay_file = [&](struct dentry *upper, bool with_inode) {
		struct inode *i = with_inode ? sim::new_inode(ovl, {.ino = 99}) : nullptr;
		if (i)
			sim::set_ovl_upperdentry(i, upper);
		return sim::new_path_file("/f", sim::new_dentry("f", i, ovl, nullptr), i);
	};
	struct {
		const char *name;
		struct file *file;
		// 0 means not on an overlay or not enough to tell, 1 the upper layer, 2 the lower. Upper
		// needs an upper dentry with an inode whose number is not 0; an overlay file that lacks
		// any of these counts as lower.
		int layer;
	} cases[] = {
		{"no_file", nullptr, 0},
		{"no_dentry", sim::new_path_file("/f", nullptr, real), 0},
		{"dentry_without_super_block", sim::new_path_file("/f", sim::new_dentry("f", real, nullptr, nullptr), real),
		 0},
		{"not_an_overlay", sim::new_path_file("/f", sim::new_dentry("f", real, ext4, nullptr), real), 0},
		{"overlay_dentry_without_inode", overlay_file(nullptr, false), 2},
		{"no_upper_dentry", overlay_file(nullptr, true), 2},
		{"upper_dentry_without_inode", overlay_file(sim::new_dentry("u", nullptr, ext4, nullptr), true), 2},
		{"upper_inode_number_0", overlay_file(sim::new_dentry("u", real_no_ino, ext4, nullptr), true), 2},
		{"upper", overlay_file(sim::new_dentry("u", real, ext4, nullptr), true), 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ppm_get_overlay_layer(c.file), c.layer) << c.name;
}

TEST_F(ExeFacts, DeviceNumberEncoding)
{
	struct {
		// The encoding keeps the low 8 minor bits at the bottom, puts the major at bit 8 and the
		// remaining minor bits from bit 20. For 4:300, minor 0x12C splits into 0x2C and 0x100,
		// giving 0x2C + 0x400 + 0x100000 = 0x10042C.
		u32 major, minor, encoded;
	} cases[] = {
		{0, 0, 0},
		{8, 1, 0x801},
		{136, 0, 0x8800},
		{4, 300, 0x10042C},
		{259, 0x12345, 0x12310345},
		{0xFFF, 0xFFFFF, 0xFFFFFFFF},
	};
	for (const auto &c : cases)
		EXPECT_EQ(encode_dev_number(c.major << 20 | c.minor), c.encoded) << c.major << ":" << c.minor;
}

TEST_F(ExeFacts, ControllingTerminal)
{
	struct {
		const char *name;
		// The minor number is minor_start plus index: ttyS2 is 64 + 2 = 66, or 0x42, and with
		// major 4 that encodes as 0x442.
		int major, minor_start, index;
		sim::tty_fault fault;
		bool has_tty;
		u32 tty;
	} cases[] = {
		{"none", 0, 0, 0, sim::tty_fault::none, false, 0},
		{"pts_3", 136, 0, 3, sim::tty_fault::none, true, 0x8803},
		{"tty1", 4, 1, 0, sim::tty_fault::none, true, 0x401},
		{"ttyS2", 4, 64, 2, sim::tty_fault::none, true, 0x442},
		{"pts_300_needs_the_high_minor_bits", 136, 0, 300, sim::tty_fault::none, true, 0x10882C},
		{"tty_pointer_faults", 136, 0, 3, sim::tty_fault::tty_pointer, true, 0},
		{"tty_fields_fault", 136, 0, 3, sim::tty_fault::tty_fields, true, 0},
		{"driver_fields_fault", 136, 0, 3, sim::tty_fault::driver_fields, true, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		if (c.has_tty)
			sim::set_tty(task, c.major, c.minor_start, c.index);
		sim::set_tty_fault(task, c.fault);
		// Checked both directly and through the event. A fault at any of the three reads gives 0,
		// the same value as having no terminal.
		EXPECT_EQ(ppm_get_tty(), c.tty);
		EXPECT_EQ(exec_event().num("tty"), c.tty);
	}
}

TEST_F(ExeFacts, CapabilitySetsAreMaskedToTheKnownCapabilities)
{
	// Bits 0 to 40 are known. Bit 40 must survive as the highest of them, while 41 and 63 must be
	// cleared, which leaves 0x3 of the permitted set. Only the effective ids are given, and those
	// are what uid and gid report.
	sim::set_creds(task, {.euid = 33, .egid = 44,
			      .cap_inheritable = ~0ULL,
			      .cap_permitted = 0x3 | (1ULL << 41) | (1ULL << 63),
			      .cap_effective = 1ULL << 40});
	written w = exec_event();
	EXPECT_EQ(w.num("cap_inheritable"), ALL_CAPS);
	EXPECT_EQ(w.num("cap_permitted"), 0x3u);
	EXPECT_EQ(w.num("cap_effective"), 1ULL << 40);
	EXPECT_EQ(w.num("uid"), 33u);
	EXPECT_EQ(w.num("gid"), 44u);
	EXPECT_EQ(sim::held_cred_refs(), 0);
}

}  // namespace
}  // namespace proc_test
