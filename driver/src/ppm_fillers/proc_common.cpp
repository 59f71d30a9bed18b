// The procedures the process fillers share: argument, environment and
// control-group strings assembled in the scratch page, the task snapshot,
// the terminal, the executable's facts, and the flag and device encodings.
#include "driver/kernel/cgroup.h"
#include "driver/kernel/cred.h"
#include "driver/kernel/dcache.h"
#include "driver/kernel/err.h"
#include "driver/kernel/kernel.h"
#include "driver/kernel/mm.h"
#include "driver/kernel/mm_exe.h"
#include "driver/kernel/pid_namespace.h"
#include "driver/kernel/rcu.h"
#include "driver/kernel/sched_signal.h"
#include "driver/kernel/tty.h"
#include "driver/src/ppm_fillers/proc.h"

namespace {

struct clone_flag_row {
	u32 kernel;
	u32 wire;
};

constexpr clone_flag_row k_clone_flags[] = {
	{CLONE_FILES, PPM_CL_CLONE_FILES},
	{CLONE_FS, PPM_CL_CLONE_FS},
	{static_cast<u32>(CLONE_IO), PPM_CL_CLONE_IO},
	{CLONE_NEWIPC, PPM_CL_CLONE_NEWIPC},
	{CLONE_NEWNET, PPM_CL_CLONE_NEWNET},
	{CLONE_NEWNS, PPM_CL_CLONE_NEWNS},
	{CLONE_NEWPID, PPM_CL_CLONE_NEWPID},
	{CLONE_NEWUTS, PPM_CL_CLONE_NEWUTS},
	{CLONE_PARENT, PPM_CL_CLONE_PARENT},
	{CLONE_PARENT_SETTID, PPM_CL_CLONE_PARENT_SETTID},
	{CLONE_PTRACE, PPM_CL_CLONE_PTRACE},
	{CLONE_SIGHAND, PPM_CL_CLONE_SIGHAND},
	{CLONE_SYSVSEM, PPM_CL_CLONE_SYSVSEM},
	{CLONE_THREAD, PPM_CL_CLONE_THREAD},
	{CLONE_UNTRACED, PPM_CL_CLONE_UNTRACED},
	{CLONE_VM, PPM_CL_CLONE_VM},
	{CLONE_NEWUSER, PPM_CL_CLONE_NEWUSER},
	{CLONE_CHILD_CLEARTID, PPM_CL_CLONE_CHILD_CLEARTID},
	{CLONE_CHILD_SETTID, PPM_CL_CLONE_CHILD_SETTID},
	{CLONE_SETTLS, PPM_CL_CLONE_SETTLS},
	{CLONE_VFORK, PPM_CL_CLONE_VFORK},
	{CLONE_NEWCGROUP, PPM_CL_CLONE_NEWCGROUP},
};

// The control-group subsystems in the order of the task's set.
constexpr const char *k_cgroup_subsys[CGROUP_SUBSYS_COUNT] = {
	"cpuset", "cpu", "cpuacct", "io", "memory", "devices", "freezer",
	"net_cls", "perf_event", "net_prio", "hugetlb", "pids", "rdma", "misc",
};

constexpr u64 CAP_VALID_MASK = 0x1FFFFFFFFFFULL;  // capabilities 0 to 40

// A page counter; per-thread caching can leave one briefly negative.
u64 mm_counter(const mm_struct *mm, int member)
{
	long v = get_mm_counter(mm, member);
	return v < 0 ? 0 : static_cast<u64>(v);
}

u64 timespec64_to_ns(timespec64 ts)
{
	return static_cast<u64>(ts.tv_sec) * 1000000000ULL + static_cast<u64>(ts.tv_nsec);
}

// Copies one memory area (arguments or environment) of at most a page into
// the scratch page. A zero length or a failed copy leaves it empty;
// otherwise its last byte becomes NUL, so that it always ends a string.
u32 copy_mm_area(filler_args *args, user_addr_t start, user_addr_t end)
{
	u64 len = end - start;
	if (len > STR_STORAGE_SIZE)
		len = STR_STORAGE_SIZE;
	if (len == 0 || ppm_copy_from_user(args->string_storage, start, len) != 0) {
		args->string_storage[0] = '\0';
		return 0;
	}
	args->string_storage[len - 1] = '\0';
	return static_cast<u32>(len);
}

// Everything the exec events report about the running executable. `path`
// points into the scratch page and stays valid until it is reused.
struct exe_facts {
	u32 flags;
	u64 ino;
	u64 ctime_ns;
	u64 mtime_ns;
	const char *path;
};

bool exe_is_writable(struct inode *inode)
{
	const struct cred *cred = get_current_cred();
	struct user_namespace *ns = cred_user_ns(cred);
	bool writable = inode_permission(ns, inode, MAY_WRITE | MAY_NOT_BLOCK) == 0 || inode_owner_or_capable(ns, inode);
	put_cred(cred);
	return writable;
}

// An unlinked in-memory file: its dentry is its own parent and carries the
// name memfd_create() gave it.
bool exe_is_memfd(struct file *file)
{
	struct dentry *d = file_path_dentry(file);
	return d && dentry_parent(d) == d && strncmp(dentry_name(d), "memfd:", 6) == 0;
}

void get_exe_facts(filler_args *args, exe_facts *out)
{
	*out = {0, 0, 0, 0, nullptr};
	const mm_struct *mm = task_mm(get_current());
	struct file *file = mm ? ppm_get_mm_exe_file(mm) : nullptr;
	if (!file)
		return;
	struct inode *inode = file_inode(file);
	if (inode) {
		if (exe_is_writable(inode))
			out->flags |= PPM_EXE_WRITABLE;
		int layer = ppm_get_overlay_layer(file);
		if (layer == PPM_OVERLAY_UPPER)
			out->flags |= PPM_EXE_UPPER_LAYER;
		else if (layer == PPM_OVERLAY_LOWER)
			out->flags |= PPM_EXE_LOWER_LAYER;
		if (exe_is_memfd(file))
			out->flags |= PPM_EXE_FROM_MEMFD;
		out->ino = inode_ino(inode);
		out->ctime_ns = timespec64_to_ns(inode_get_ctime(inode));
		out->mtime_ns = timespec64_to_ns(inode_get_mtime(inode));
	}
	char *path = file_path(file, args->string_storage, STR_STORAGE_SIZE);
	out->path = IS_ERR_OR_NULL(path) ? nullptr : path;
	fput(file);
}

}  // namespace

u32 clone_flags_to_wire(u64 flags)
{
	u32 low = static_cast<u32>(flags);
	u32 wire = 0;
	for (const auto &row : k_clone_flags)
		if (low & row.kernel)
			wire |= row.wire;
	return wire;
}

u32 encode_dev_number(u32 dev)
{
	u32 major = dev >> 20;
	u32 minor = dev & 0xFFFFF;
	return (minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12);
}

int ppm_get_overlay_layer(struct file *file)
{
	if (!file)
		return PPM_NOT_OVERLAY_FS;
	struct dentry *dentry = file_path_dentry(file);
	if (!dentry)
		return PPM_NOT_OVERLAY_FS;
	struct super_block *sb = dentry_sb(dentry);
	if (!sb || sb_magic(sb) != OVERLAYFS_SUPER_MAGIC)
		return PPM_NOT_OVERLAY_FS;
	struct inode *inode = d_inode(dentry);
	if (!inode)
		return PPM_OVERLAY_LOWER;
	struct dentry *upper = ovl_inode_upperdentry(inode);
	if (!upper || !d_inode(upper))
		return PPM_OVERLAY_LOWER;
	return inode_ino(d_inode(upper)) == 0 ? PPM_OVERLAY_LOWER : PPM_OVERLAY_UPPER;
}

u32 accumulate_argv_or_env(user_addr_t uptr, char *dst)
{
	if (uptr == 0) {
		dst[0] = '\0';
		return 0;
	}
	u32 len = 0;
	// Every readable string takes at least its NUL, so a page fills after at
	// most 4096 of them; unreadable ones take nothing. The walk runs inside a
	// probe, so it follows at most twice that many pointers, however long an
	// array of unreadable pointers a failed exec was handed.
	for (u32 followed = 0; followed < ACCUMULATE_MAX_POINTERS; ++followed) {
		u64 str = 0;
		if (ppm_copy_from_user(&str, uptr, sizeof str) != 0 || str == 0)
			break;
		s64 n = ppm_strncpy_from_user(dst + len, str, STR_STORAGE_SIZE - len);
		// A string that cannot be read takes no room: the next one is
		// copied over whatever part of it arrived.
		if (n > 0)
			len += static_cast<u32>(n);
		if (len > STR_STORAGE_SIZE - 1) {
			dst[STR_STORAGE_SIZE - 1] = '\0';
			return STR_STORAGE_SIZE;
		}
		uptr += sizeof str;
		if (uptr == 0)
			break;
	}
	if (len == 0) {
		dst[0] = '\0';
		return 0;
	}
	dst[len - 1] = '\0';
	return len;
}

int append_cgroup(const char *name, int index, char *dst, u32 *available)
{
	struct cgroup_subsys_state *css = task_css(get_current(), index);
	if (!css)
		return 1;
	struct cgroup *cgrp = css_cgroup(css);
	if (!cgrp)
		return 1;
	u32 name_len = static_cast<u32>(strlen(name));
	// Every entry needs at least "name=" and a NUL; checking first also
	// keeps the path lookup from being handed a buffer it cannot use.
	if (name_len + 2 > *available)
		return 1;
	const char *path = dst;
	if (kernfs_path_from_node(cgroup_kn(cgrp), nullptr, dst, *available) < 0)
		path = "NA";
	u32 path_len = static_cast<u32>(strlen(path));
	if (path_len + name_len + 2 > *available)
		return 1;
	memmove(dst + name_len + 1, path, path_len);
	memcpy(dst, name, name_len);
	dst[name_len] = '=';
	dst[name_len + 1 + path_len] = '\0';
	*available -= path_len + name_len + 2;
	return 0;
}

u32 ppm_get_tty()
{
	struct tty_struct *tty = nullptr;
	struct tty_driver *driver = nullptr;
	int index = 0, major = 0, minor_start = 0;
	if (!signal_tty_nofault(get_current(), &tty) || !tty)
		return 0;
	if (!tty_index_nofault(tty, &index) || !tty_driver_nofault(tty, &driver) || !driver)
		return 0;
	if (!tty_driver_major_nofault(driver, &major) || !tty_driver_minor_start_nofault(driver, &minor_start))
		return 0;
	u32 dev = ((static_cast<u32>(major) << 20) | static_cast<u32>(minor_start)) + static_cast<u32>(index);
	return encode_dev_number(dev);
}

struct file *ppm_get_mm_exe_file(const mm_struct *mm)
{
	rcu_read_lock();
	struct file *file = mm_exe_file_rcu(mm);
	if (file && !get_file_rcu(file))
		file = nullptr;
	rcu_read_unlock();
	return file;
}

int proc_args_from_mm(filler_args *args, const mm_struct *mm)
{
	if (!mm)
		return PROC_ARGS_NO_MM;
	user_addr_t start, end;
	mm_arg_area(mm, &start, &end);
	if (end == 0)
		return PROC_ARGS_NO_ARG_END;
	return static_cast<int>(copy_mm_area(args, start, end));
}

int proc_write_exe_and_args(filler_args *args, u32 len)
{
	const char *s = args->string_storage;
	// The sequence ends with a NUL, so the first string always ends inside it.
	u32 exe_len = 0;
	while (exe_len < len && s[exe_len] != '\0')
		++exe_len;
	if (exe_len < len)
		++exe_len;
	PROC_TRY(val_to_ring(args, reinterpret_cast<u64>(s), 0, false, 0));
	return val_to_ring(args, reinterpret_cast<u64>(s + exe_len), len - exe_len, false, 0);
}

int proc_write_snapshot(filler_args *args, task_struct *task, const mm_struct *mm, task_struct *limits_task)
{
	task_struct *parent = task_real_parent(task);
	PROC_TRY(val_to_ring(args, static_cast<s64>(task_pid_nr(task)), 0, false, 0));
	PROC_TRY(val_to_ring(args, static_cast<s64>(task_tgid_nr(task)), 0, false, 0));
	PROC_TRY(val_to_ring(args, parent ? static_cast<s64>(task_pid_nr(parent)) : 0, 0, false, 0));
	PROC_TRY(push_empty_param(args));  // cwd
	PROC_TRY(val_to_ring(args, task_rlimit(limits_task, RLIMIT_NOFILE), 0, false, 0));
	PROC_TRY(val_to_ring(args, task_maj_flt(task), 0, false, 0));
	PROC_TRY(val_to_ring(args, task_min_flt(task), 0, false, 0));

	u64 vm_size = 0, vm_rss = 0, vm_swap = 0;
	if (mm) {
		vm_size = static_cast<u64>(mm_total_vm(mm)) << 2;
		vm_rss = (mm_counter(mm, MM_FILEPAGES) + mm_counter(mm, MM_ANONPAGES) + mm_counter(mm, MM_SHMEMPAGES)) << 2;
		vm_swap = mm_counter(mm, MM_SWAPENTS) << 2;
	}
	PROC_TRY(val_to_ring(args, vm_size, 0, false, 0));
	PROC_TRY(val_to_ring(args, vm_rss, 0, false, 0));
	PROC_TRY(val_to_ring(args, vm_swap, 0, false, 0));

	char comm[TASK_COMM_LEN];
	get_task_comm(comm, task);
	PROC_TRY(val_to_ring(args, reinterpret_cast<u64>(comm), 0, false, 0));

	char *list = args->string_storage;
	list[0] = '\0';
	u32 available = STR_STORAGE_SIZE;
	rcu_read_lock();
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; ++i)
		if (append_cgroup(k_cgroup_subsys[i], i, list + (STR_STORAGE_SIZE - available), &available) != 0)
			break;
	rcu_read_unlock();
	return val_to_ring(args, reinterpret_cast<u64>(list), STR_STORAGE_SIZE - available, false, 0);
}

int proc_write_env_from_mm(filler_args *args, const mm_struct *mm)
{
	u32 len = 0;
	if (mm) {
		user_addr_t start, end;
		mm_env_area(mm, &start, &end);
		len = copy_mm_area(args, start, end);
	}
	return val_to_ring(args, reinterpret_cast<u64>(args->string_storage), len, false, 0);
}

int proc_write_exec_facts(filler_args *args)
{
	task_struct *task = get_current();
	PROC_TRY(val_to_ring(args, ppm_get_tty(), 0, false, 0));
	PROC_TRY(val_to_ring(args, static_cast<s64>(__task_pid_nr_ns(task, PIDTYPE_PGID, nullptr)), 0, false, 0));
	PROC_TRY(val_to_ring(args, from_kuid(&init_user_ns, audit_get_loginuid(task)), 0, false, 0));

	// The facts are gathered at once: the path stays in the scratch page,
	// which nothing else uses before trusted_exepath is written.
	exe_facts exe;
	get_exe_facts(args, &exe);
	PROC_TRY(val_to_ring(args, exe.flags, 0, false, 0));

	const struct cred *cred = get_current_cred();
	kernel_cap_t inheritable = cred_cap_inheritable(cred) & CAP_VALID_MASK;
	kernel_cap_t permitted = cred_cap_permitted(cred) & CAP_VALID_MASK;
	kernel_cap_t effective = cred_cap_effective(cred) & CAP_VALID_MASK;
	u32 euid = from_kuid(&init_user_ns, cred_euid(cred));
	u32 egid = from_kgid(&init_user_ns, cred_egid(cred));
	put_cred(cred);

	PROC_TRY(val_to_ring(args, inheritable, 0, false, 0));
	PROC_TRY(val_to_ring(args, permitted, 0, false, 0));
	PROC_TRY(val_to_ring(args, effective, 0, false, 0));
	PROC_TRY(val_to_ring(args, exe.ino, 0, false, 0));
	PROC_TRY(val_to_ring(args, exe.ctime_ns, 0, false, 0));
	PROC_TRY(val_to_ring(args, exe.mtime_ns, 0, false, 0));
	PROC_TRY(val_to_ring(args, euid, 0, false, 0));
	if (exe.path)
		PROC_TRY(val_to_ring(args, reinterpret_cast<u64>(exe.path), 0, false, 0));
	else
		PROC_TRY(push_empty_param(args));
	PROC_TRY(val_to_ring(args, static_cast<s64>(__task_pid_nr_ns(task, PIDTYPE_PGID, &init_pid_ns)), 0, false, 0));
	return val_to_ring(args, egid, 0, false, 0);
}

u64 proc_pidns_init_start_ts(const struct pid_namespace *ns)
{
	if (!ns)
		return 0;
	task_struct *reaper = pid_ns_child_reaper(ns);
	return reaper ? task_start_time(reaper) : 0;
}
