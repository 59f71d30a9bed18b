// The open family: the flags as the call got them plus what the returned
// descriptor names (created by the call, overlay layer, device, inode), the
// open_how of openat2, the path of open_by_handle_at.
#include "driver/kernel/fcntl.h"
#include "driver/kernel/sim/sim_proc.h"
#include "tests/ppm_fillers/file_test_support.h"

namespace file_test {
namespace {

// Checks that the open-family fillers record the call's arguments together with facts read from
// the file behind the returned descriptor. A test maps the path, and for openat2 the open_how,
// into the task's memory, installs a file with the wanted layer, device and inode under the number
// the call will return, and then runs the filler. The file must be installed before the exit
// filler runs, because that is when the descriptor is looked up. Failed calls and descriptors that
// are not open are expected to give device and inode 0. The last tests cover records cut short by
// unreadable memory or lack of room.
constexpr u64 AT_FDCWD_ARG = static_cast<u64>(-100);
// Matches file_spec's default device: the kernel form (8 << 20) | 1 becomes (8 << 8) | 1.
constexpr u32 DEV_8_1 = 0x801;  // 8:1 in the user-space encoding

// Indexes into g_event_info, from which expect_params takes the names and widths of the
// parameters. In the pairs listed, the exit is the entry's number plus one.
enum event : u32 {
	EV_OPEN_E = 2,
	EV_OPEN_X = 3,
	EV_CREAT_E = 58,
	EV_CREAT_X = 59,
	EV_OPENAT_E = 306,
	EV_OPENAT_X = 307,
	EV_OPENAT2_E = 326,
	EV_OPENAT2_X = 327,
	EV_OPEN_BY_HANDLE_AT_X = 337,
};

class OpenFillers : public FileFillerTest {
protected:
	void SetUp() override
	{
		FileFillerTest::SetUp();
		user_str(STR_A, "/data/file");
	}

	// Call it before running an openat2 filler, which gets the address HOW as its third argument
	// and reads the flags, mode and resolve bits from there.
	void map_how(u64 flags, u64 mode, u64 resolve)
	{
		const user_open_how how{flags, mode, resolve};
		sim::map_user_bytes(task, HOW, &how, sizeof how);
	}
};

TEST_F(OpenFillers, OpenatExitFlagsLayersDeviceAndInode)
{
	const u32 big_dev_kernel = (259u << 20) | 0x12345;
	// The user-space form splits the minor number around the major: the low 8 bits stay at the
	// bottom, the major starts at bit 8, and the remaining minor bits move up by 12. Here 0x45 |
	// 0x10300 | 0x12300000 gives 0x12310345.
	const u32 big_dev_user = 0x45 | (259u << 8) | (0x12300u << 12);
	struct {
		const char *name;
		s64 ret;
		u64 flags;
		u64 mode;
		// With nullopt nothing is installed, so the lookup must come back empty: either the result
		// is an error or, as with 9, no such descriptor is open.
		std::optional<file_spec> file;  // installed as descriptor `ret`
		u32 wire_flags;
		u32 wire_mode;
		u32 dev;
		// For a copied-up overlay file this is the overlay inode's number: install gives the upper
		// copy 1235, and 1234 is expected.
		u64 ino;
	} cases[] = {
		{"read-only in the current directory", 3, KERNEL_O_RDONLY, 0, file_spec{}, PPM_O_RDONLY, 0, DEV_8_1, 1234},
		{"exclusive create that created the file", 3, KERNEL_O_WRONLY | KERNEL_O_CREAT | KERNEL_O_EXCL, 0644,
		 file_spec{.created = true}, PPM_O_WRONLY | PPM_O_CREAT | PPM_O_EXCL | PPM_O_F_CREATED, 0644, DEV_8_1, 1234},
		{"create of a file that was there", 3, KERNEL_O_WRONLY | KERNEL_O_CREAT, 0644, file_spec{},
		 PPM_O_WRONLY | PPM_O_CREAT, 0644, DEV_8_1, 1234},
		{"directory: no tmpfile, no mode", 4, KERNEL_O_DIRECTORY, 0755, file_spec{},
		 PPM_O_RDONLY | PPM_O_DIRECTORY, 0, DEV_8_1, 1234},
		{"tmpfile", 4, KERNEL_O_TMPFILE | KERNEL_O_RDWR, 0600, file_spec{},
		 PPM_O_RDWR | PPM_O_TMPFILE | PPM_O_DIRECTORY, 0600, DEV_8_1, 1234},
		{"dsync", 3, KERNEL_O_DSYNC | KERNEL_O_WRONLY, 0, file_spec{}, PPM_O_WRONLY | PPM_O_DSYNC, 0, DEV_8_1, 1234},
		{"sync", 3, KERNEL_O_SYNC | KERNEL_O_WRONLY, 0, file_spec{}, PPM_O_WRONLY | PPM_O_SYNC | PPM_O_DSYNC, 0,
		 DEV_8_1, 1234},
		{"overlay, not copied up", 3, KERNEL_O_RDONLY, 0, file_spec{.on = layer::lower},
		 PPM_O_RDONLY | PPM_FD_LOWER_LAYER, 0, DEV_8_1, 1234},
		{"overlay, copied up", 3, KERNEL_O_RDWR, 0, file_spec{.on = layer::upper}, PPM_O_RDWR | PPM_FD_UPPER_LAYER, 0,
		 DEV_8_1, 1234},
		{"overlay upper copy with inode number 0", 3, KERNEL_O_RDONLY, 0,
		 file_spec{.on = layer::upper, .upper_ino_zero = true}, PPM_O_RDONLY | PPM_FD_LOWER_LAYER, 0, DEV_8_1, 1234},
		{"created on the upper layer", 3, KERNEL_O_CREAT | KERNEL_O_EXCL | KERNEL_O_WRONLY, 0600,
		 file_spec{.on = layer::upper, .created = true},
		 PPM_O_WRONLY | PPM_O_CREAT | PPM_O_EXCL | PPM_O_F_CREATED | PPM_FD_UPPER_LAYER, 0600, DEV_8_1, 1234},
		{"a device number with a wide minor", 5, KERNEL_O_RDONLY, 0, file_spec{.dev = big_dev_kernel, .ino = 9},
		 PPM_O_RDONLY, 0, big_dev_user, 9},
		{"failed open", -ENOENT, KERNEL_O_CREAT | KERNEL_O_EXCL | KERNEL_O_WRONLY, 0644, std::nullopt,
		 PPM_O_WRONLY | PPM_O_CREAT | PPM_O_EXCL, 0644, 0, 0},
		{"result names no open descriptor", 9, KERNEL_O_RDONLY, 0, std::nullopt, PPM_O_RDONLY, 0, 0, 0},
		{"file without inode", 3, KERNEL_O_RDONLY, 0, file_spec{.no_inode = true}, PPM_O_RDONLY, 0, 0, 0},
		{"inode without super block", 3, KERNEL_O_RDONLY, 0, file_spec{.no_sb = true}, PPM_O_RDONLY, 0, 0, 1234},
	};
	for (const auto &c : cases) {
		// Each case starts from a fresh simulation, so a descriptor installed by an earlier case
		// cannot satisfy the lookup of a later one. The new task has to be stored and made current
		// again, and the path mapped into it once more.
		sim::reset();
		task = sim::create_task(PID, PID);
		sim::set_current(task);
		user_str(STR_A, "/data/file");
		// Another descriptor is open, so the task has a table either way.
		install(0);
		if (c.file)
			install(static_cast<int>(c.ret), *c.file);
		written w = run_ok(f_sys_openat_x, syscall_exit(EV_OPENAT_X, c.ret, {AT_FDCWD_ARG, STR_A, c.flags, c.mode}));
		expect_params(w,
			      {static_cast<u64>(c.ret), static_cast<u64>(-100), cstr("/data/file"), u64{c.wire_flags},
			       u64{c.wire_mode}, u64{c.dev}, c.ino},
			      c.name);
	}
}

TEST_F(OpenFillers, NoDescriptorTableLeavesDeviceAndInodeAtZero)
{
	// The task has never had a descriptor: it has no table to look in.
	written w = run_ok(f_sys_openat_x, syscall_exit(EV_OPENAT_X, 3, {5, STR_A, KERNEL_O_RDONLY, 0}));
	// The result is 3, a success, so the zeros come from the missing table and not from an error.
	expect_params(w, {u64{3}, u64{5}, cstr("/data/file"), u64{PPM_O_RDONLY}, u64{0}, u64{0}, u64{0}});
}

TEST_F(OpenFillers, EnterEventsCarryTheArguments)
{
	// syscall_exit serves here merely to build the arguments. Its result of 0 is not expected in
	// the record, since an entry event has no result yet. The mode 0100644 loses its file type bit
	// and is written as 0644.
	written w = run_ok(f_sys_openat_e,
			   syscall_exit(EV_OPENAT_E, 0, {AT_FDCWD_ARG, STR_A, KERNEL_O_CREAT | KERNEL_O_WRONLY, 0100644}));
	expect_params(w, {static_cast<u64>(-100), cstr("/data/file"), u64{PPM_O_CREAT | PPM_O_WRONLY}, u64{0644}});

	// Without O_CREAT or O_TMPFILE the mode argument has no meaning, so 0777 is written as 0.
	w = run_ok(f_sys_open_e, syscall_exit(EV_OPEN_E, 0, {STR_A, KERNEL_O_RDONLY | KERNEL_O_CLOEXEC, 0777}));
	expect_params(w, {cstr("/data/file"), u64{PPM_O_RDONLY | PPM_O_CLOEXEC}, u64{0}});

	w = run_ok(f_sys_creat_e, syscall_exit(EV_CREAT_E, 0, {STR_A, 0170755}));
	expect_params(w, {cstr("/data/file"), u64{0755}});

	// A path the task cannot read is written empty; the event goes on.
	w = run_ok(f_sys_openat_e, syscall_exit(EV_OPENAT_E, 0, {7, UNMAPPED, KERNEL_O_RDONLY, 0}));
	expect_params(w, {u64{7}, ""s, u64{PPM_O_RDONLY}, u64{0}});
}

TEST_F(OpenFillers, OpenAndCreatExits)
{
	install(3, {.created = true});
	written w = run_ok(f_sys_open_x, syscall_exit(EV_OPEN_X, 3, {STR_A, KERNEL_O_CREAT | KERNEL_O_RDWR, 0640}));
	expect_params(w, {u64{3}, cstr("/data/file"), u64{PPM_O_CREAT | PPM_O_RDWR | PPM_O_F_CREATED}, u64{0640},
			  u64{DEV_8_1}, u64{1234}});

	struct {
		layer on;
		// creat's exit has no flags parameter, so the layer is written as a last parameter of its
		// own, with values separate from those open uses.
		u64 creat_flags;
	} layers[] = {{layer::none, 0}, {layer::upper, PPM_FD_UPPER_LAYER_CREAT}, {layer::lower, PPM_FD_LOWER_LAYER_CREAT}};
	for (const auto &l : layers) {
		install(4, {.ino = 77, .on = l.on});
		w = run_ok(f_sys_creat_x, syscall_exit(EV_CREAT_X, 4, {STR_A, 0644}));
		expect_params(w, {u64{4}, cstr("/data/file"), u64{0644}, u64{DEV_8_1}, u64{77}, l.creat_flags});
	}
	// Descriptor 4 is still installed from the loop, yet device, inode and layer must be 0 because
	// the call failed.
	w = run_ok(f_sys_creat_x, syscall_exit(EV_CREAT_X, -EACCES, {STR_A, 0644}));
	expect_params(w, {static_cast<u64>(-EACCES), cstr("/data/file"), u64{0644}, u64{0}, u64{0}, u64{0}});
}

TEST_F(OpenFillers, Openat2ReadsItsOpenHow)
{
	map_how(KERNEL_O_CREAT | KERNEL_O_EXCL | KERNEL_O_RDWR, 0100600,
		KERNEL_RESOLVE_BENEATH | KERNEL_RESOLVE_NO_SYMLINKS | KERNEL_RESOLVE_NO_XDEV);
	// These are the flags as the call passed them. The exit adds the created and layer bits, which
	// depend on the file that was opened.
	const u64 wire_flags = PPM_O_CREAT | PPM_O_EXCL | PPM_O_RDWR;
	const u64 resolve = PPM_RESOLVE_BENEATH | PPM_RESOLVE_NO_SYMLINKS | PPM_RESOLVE_NO_XDEV;

	written w = run_ok(f_sys_openat2_e, syscall_exit(EV_OPENAT2_E, 0, {AT_FDCWD_ARG, STR_A, HOW, 24}));
	expect_params(w, {static_cast<u64>(-100), cstr("/data/file"), wire_flags, u64{0600}, resolve});

	// Installed after the entry event has run, as that one has no descriptor to look up.
	install(6, {.on = layer::lower, .created = true});
	w = run_ok(f_sys_openat2_x, syscall_exit(EV_OPENAT2_X, 6, {AT_FDCWD_ARG, STR_A, HOW, 24}));
	expect_params(w, {u64{6}, static_cast<u64>(-100), cstr("/data/file"),
			  wire_flags | PPM_O_F_CREATED | PPM_FD_LOWER_LAYER, u64{0600}, resolve, u64{DEV_8_1}, u64{1234}});
}

TEST_F(OpenFillers, Openat2WithoutItsOpenHowIsDropped)
{
	// The record half the open_how lies in is missing: nothing after the
	// name can be written, and the filler says why.
	const user_open_how how{KERNEL_O_RDONLY, 0, 0};
	// Maps the flags and the mode, 16 of the 24 bytes; the resolve field would start at UNMAPPED.
	sim::map_user_bytes(task, UNMAPPED - 16, &how, 16);
	// Partly readable, wholly unreadable and null addresses must give the same outcome.
	for (user_addr_t at : {UNMAPPED - 16, UNMAPPED, user_addr_t{0}}) {
		// Uses run instead of run_ok because an error code is the expected result. The parameters
		// written before the failure are still compared.
		written e = run(f_sys_openat2_e, syscall_exit(EV_OPENAT2_E, 0, {3, STR_A, at, 24}));
		EXPECT_EQ(e.rc, PPM_ERR_USER_MEMORY);
		expect_params(e, {u64{3}, cstr("/data/file")});
		written x = run(f_sys_openat2_x, syscall_exit(EV_OPENAT2_X, 4, {3, STR_A, at, 24}));
		EXPECT_EQ(x.rc, PPM_ERR_USER_MEMORY);
		expect_params(x, {u64{4}, u64{3}, cstr("/data/file")});
	}
}

TEST_F(OpenFillers, OpenByHandleAtWritesTheOpenedFilesPath)
{
	const u64 mountfd = 0xFFFFFFFF00000005ULL;  // only the low half is the descriptor
	struct {
		const char *name;
		s64 ret;
		std::optional<file_spec> file;
		std::string path;  // as written
		u32 dev;
	} cases[] = {
		{"a path", 7, file_spec{.path = "/mnt/export/a"}, cstr("/mnt/export/a"), DEV_8_1},
		{"descriptor 0 gets no path", 0, file_spec{.path = "/mnt/export/a"}, "", DEV_8_1},
		{"failed", -ESTALE, std::nullopt, "", 0},
		{"the path cannot be made", 7, file_spec{.path_error = -ENAMETOOLONG}, "", DEV_8_1},
		{"a path longer than the scratch page", 7, file_spec{.path = "/" + std::string(5000, 'p')}, "", DEV_8_1},
		{"the descriptor is not open", 8, std::nullopt, "", 0},
	};
	for (const auto &c : cases) {
		sim::reset();
		task = sim::create_task(PID, PID);
		sim::set_current(task);
		// The result doubles as the descriptor number, so a case with a file needs a result that
		// is not negative.
		if (c.file)
			install(static_cast<int>(c.ret), *c.file);
		written w = run_ok(f_sys_open_by_handle_at_x,
				   syscall_exit(EV_OPEN_BY_HANDLE_AT_X, c.ret, {mountfd, 0x720000, KERNEL_O_RDONLY | KERNEL_O_NONBLOCK}));
		// The cases that expect a device install a file with the default inode number 1234; the
		// others install none.
		const u64 ino = c.dev ? 1234 : 0;
		expect_params(w, {static_cast<u64>(c.ret), u64{5}, u64{PPM_O_RDONLY | PPM_O_NONBLOCK}, c.path, u64{c.dev}, ino},
			      c.name);
	}
}

TEST_F(OpenFillers, StopsAtTheFirstWriteThatDoesNotFit)
{
	install(3);
	// Room for the two descriptors and a cut name; the flags do not fit.
	filler_args a = syscall_exit(EV_OPENAT_X, 3, {AT_FDCWD_ARG, STR_A, KERNEL_O_RDONLY, 0});
	// 8 bytes for the returned descriptor and 8 for the directory leave 4 for the name, which is
	// cut to "/da" and its NUL.
	a.arg_data_size = 20;
	written w = run(f_sys_openat_x, a);
	EXPECT_EQ(w.rc, PPM_ERR_NO_ROOM);
	expect_params(w, {u64{3}, static_cast<u64>(-100), cstr("/da")});
}

}  // namespace
}  // namespace file_test
