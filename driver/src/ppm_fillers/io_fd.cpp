// Calls that create descriptors: pipes, event counters, timers, inotify and
// signal descriptors, epoll instances and duplicates.
#include "driver/kernel/dcache.h"
#include "driver/kernel/fdtable.h"
#include "driver/kernel/sched_signal.h"
#include "driver/schema/ppm_fillers.h"
#include "driver/src/ppm_events/ppm_events.h"
#include "driver/src/ppm_fillers/io.h"

using io::fd_arg;
using io::put_values;
using io::ret;
using io::ret32;

namespace {

// The inode of the pipe's read end, read from the caller's own table under
// its lock right after the call, without a reference: the file cannot go
// while the lock is held. Another thread may have closed or reused the
// descriptor meanwhile; then the answer is 0 or the new file's inode.
u64 pipe_ino(s64 res, s32 fd1)
{
	if (res != 0 || fd1 < 0)
		return 0;
	struct files_struct *files = task_files(get_current());
	if (!files)
		return 0;
	u64 ino = 0;
	spin_lock_files(files);
	struct file *file = files_lookup_fd_locked(files, static_cast<unsigned int>(fd1));
	if (file) {
		const struct inode *inode = file_inode(file);
		if (inode)
			ino = inode_ino(inode);
	}
	spin_unlock_files(files);
	return ino;
}

// res, fd1, fd2, ino. The descriptor pair is the kernel's only when the
// call succeeded: on failure the program's array holds whatever it held
// before, which names no pipe, so both read as -1.
int pipe_common(filler_args *args)
{
	const s64 res = ret(args);
	s32 fds[2] = {-1, -1};
	if (res != 0 || ppm_copy_from_user(fds, args->syscall_args[0], sizeof fds) != 0)
		fds[0] = fds[1] = -1;
	return put_values(args, {static_cast<u64>(res), static_cast<u64>(static_cast<s64>(fds[0])),
				 static_cast<u64>(static_cast<s64>(fds[1])), pipe_ino(res, fds[0])});
}

}  // namespace

int f_sys_pipe_x(filler_args *args) { return pipe_common(args); }

int f_sys_pipe2_x(filler_args *args)
{
	int rc = pipe_common(args);
	if (rc != PPM_OK)
		return rc;
	return val_to_ring(args, fd_flags_to_wire(static_cast<u32>(args->syscall_args[1]), true), 0, false, 0);
}

int f_sys_eventfd_x(filler_args *args)
{
	return put_values(args, {static_cast<u64>(ret(args)), args->syscall_args[0], 0});
}

int f_sys_eventfd2_x(filler_args *args)
{
	return put_values(args, {static_cast<u64>(ret(args)), fd_flags_to_wire(static_cast<u32>(args->syscall_args[1])),
				 args->syscall_args[0]});
}

int f_sys_timerfd_create_x(filler_args *args)
{
	const u8 flags = timerfd_create_flags_to_wire(args->syscall_args[1]);
	return put_values(args, {ret32(args), args->syscall_args[0] & 0xff, flags});
}

int f_sys_inotify_init_x(filler_args *args) { return put_values(args, {ret32(args), 0}); }

int f_sys_inotify_init1_x(filler_args *args)
{
	const u32 flags = fd_flags_to_wire(static_cast<u32>(args->syscall_args[0]));
	return put_values(args, {static_cast<u64>(ret(args)), flags});
}

// The signal mask is not read: `mask` is always 0.
int f_sys_signalfd_x(filler_args *args) { return put_values(args, {ret32(args), fd_arg(args, 0), 0, 0}); }

int f_sys_signalfd4_x(filler_args *args)
{
	return put_values(args,
			  {ret32(args), fd_flags_to_wire(static_cast<u32>(args->syscall_args[3])), fd_arg(args, 0), 0});
}

int f_sys_epoll_create_x(filler_args *args)
{
	return put_values(args, {static_cast<u64>(ret(args)), args->syscall_args[0]});
}

int f_sys_epoll_create1_x(filler_args *args)
{
	return put_values(args, {static_cast<u64>(ret(args)), epoll_create1_flags_to_wire(args->syscall_args[0])});
}

int f_sys_dup_x(filler_args *args) { return put_values(args, {ret32(args), fd_arg(args, 0)}); }

int f_sys_dup2_x(filler_args *args) { return put_values(args, {ret32(args), fd_arg(args, 0), fd_arg(args, 1)}); }

int f_sys_dup3_x(filler_args *args)
{
	const u32 flags = dup3_flags_to_wire(args->syscall_args[2]);
	return put_values(args, {ret32(args), fd_arg(args, 0), fd_arg(args, 1), flags});
}
