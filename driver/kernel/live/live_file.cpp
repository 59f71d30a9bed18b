// The descriptor table entered under its lock (fdtable.h) and the open mode
// of a file (fs.h's file_f_mode), answered for traced tasks.
//
// Stand-ins, for what a real kernel knows and user space cannot see:
// - spin_lock_files and spin_unlock_files lock nothing: another process's
//   table cannot be locked from outside. A slot is read through a duplicate
//   of the descriptor, which holds the open file for the rest of the event
//   whatever the task does with the number meanwhile.
// - files_lookup_fd_locked answers for the current task's table, the only
//   one the driver enters, and only during an event (which keeps the file
//   until it ends); outside an event it finds nothing.
// - FMODE_READ and FMODE_WRITE come from the open file's status flags (the
//   duplicate shares the open file description). FMODE_CREATED is known
//   only for the descriptor an openat or openat2 with O_CREAT and O_EXCL is
//   returning at its exit: such a call creates the file or fails. A file
//   created by an open without O_EXCL answers without it.
#include <fcntl.h>

#include "driver/kernel/fcntl.h"
#include "driver/kernel/fdtable.h"
#include "driver/kernel/fs.h"
#include "driver/kernel/live/live_fs.h"
#include "driver/kernel/live/live_task.h"
#include "driver/kernel/sched_signal.h"
#include "driver/kernel/uaccess.h"

// The driver's open flags are the AArch64 kernel's; the generic ones are the
// host C library's on every Linux architecture.
static_assert(KERNEL_O_CREAT == O_CREAT && KERNEL_O_EXCL == O_EXCL && KERNEL_O_TRUNC == O_TRUNC);
static_assert(KERNEL_O_APPEND == O_APPEND && KERNEL_O_NONBLOCK == O_NONBLOCK && KERNEL_O_CLOEXEC == O_CLOEXEC);
static_assert(KERNEL_O_DSYNC == O_DSYNC && KERNEL_O_SYNC == O_SYNC && KERNEL_O_PATH == O_PATH);
static_assert(KERNEL_AT_FDCWD == AT_FDCWD);
#if defined(__aarch64__)
static_assert(KERNEL_O_DIRECTORY == O_DIRECTORY && KERNEL_O_NOFOLLOW == O_NOFOLLOW && KERNEL_O_DIRECT == O_DIRECT);
static_assert(KERNEL_O_LARGEFILE == O_LARGEFILE && KERNEL_O_TMPFILE == O_TMPFILE);
#endif

namespace {

constexpr s32 A64_OPENAT = 56;
constexpr s32 A64_OPENAT2 = 437;

// The current task is returning descriptor `f` from an open that cannot
// have succeeded without creating the file.
bool returned_by_exclusive_create(const struct file *f)
{
	const task_struct *t = get_current();
	if (t->self || t->compat || t->in_syscall || f->tgid != t->tgid)
		return false;
	if (static_cast<s64>(t->regs.regs[0]) != f->fd)
		return false;
	u64 flags = 0;
	if (t->call.nr == A64_OPENAT) {
		flags = t->call.args[2];
	} else if (t->call.nr == A64_OPENAT2) {
		user_open_how how{};
		if (!access_ok(t->call.args[2], sizeof how) || raw_copy_from_user(&how, t->call.args[2], sizeof how) != 0)
			return false;
		flags = how.flags;
	} else {
		return false;
	}
	constexpr u64 both = KERNEL_O_CREAT | KERNEL_O_EXCL;
	return (flags & both) == both;
}

}  // namespace

void spin_lock_files(struct files_struct *) {}

void spin_unlock_files(struct files_struct *) {}

struct file *files_lookup_fd_locked(struct files_struct *files, unsigned int fd)
{
	if (!files || live::event_serial() == 0 || files != task_files(get_current()))
		return nullptr;
	struct file *f = fget(fd);
	// Dropping the reference at once leaves the file to the event, which
	// lets it go when it ends.
	if (f)
		fput(f);
	return f;
}

fmode_t file_f_mode(const struct file *file)
{
	if (!file || file->kind != file::kind_t::descriptor || file->hostfd < 0)
		return 0;
	fmode_t mode = 0;
	const int fl = fcntl(file->hostfd, F_GETFL);
	// OPEN_FMODE: access mode 0 reads, 1 writes, 2 does both, 3 neither; a
	// path-only file does neither.
	if (fl >= 0 && !(fl & O_PATH))
		mode |= static_cast<fmode_t>((fl + 1) & O_ACCMODE);
	if (returned_by_exclusive_create(file))
		mode |= FMODE_CREATED;
	return mode;
}
