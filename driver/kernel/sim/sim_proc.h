// The sim's process state: credentials and user namespaces, pid namespaces,
// thread groups and the signal record, children, limits, command name,
// control groups, the controlling terminal, the argument and environment
// areas, and the files, dentries, inodes and super blocks an executable is
// described by. Tests and the demo build scenarios with the sim:: calls
// below; the driver reads the same state through the kernel layer
// (cred.h, pid_namespace.h, sched_signal.h, cgroup.h, tty.h, mm_exe.h,
// dcache.h, binfmts.h).
//
// A task's process state is made the first time anything asks for it, and
// for every task the sim has made when a thread group or a task's children
// are looked at. It starts as a copy of its real_parent's, the way
// copy_process() builds a child: credentials, namespaces, control groups,
// command name, login id, limits and terminal are inherited; a task whose
// tgid is its parent's and whose pid is not joins the parent's thread group
// and shares its signal record (limits, terminal, subreaper bits); every
// other task gets its own signal record and is linked among its parent's
// children. A task with no parent starts as root with every capability, in
// the initial namespaces, with no control groups.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "driver/kernel/cgroup.h"
#include "driver/kernel/cred.h"
#include "driver/kernel/dcache.h"
#include "driver/kernel/pid_namespace.h"
#include "driver/kernel/sched_signal.h"
#include "driver/kernel/sim/sim_net.h"
#include "driver/kernel/sim/sim_task.h"

// ---- the structures the driver sees as incomplete types ----

struct user_namespace {
	user_namespace *parent = nullptr;
	// One extent: global ids [first_outside, first_outside + count) are ids
	// [first_inside, ...) inside. The initial namespace maps every id to itself.
	u32 first_inside = 0;
	u32 first_outside = 0;
	u32 count = 0;
	bool identity = false;
};

struct cred {
	std::atomic<long> usage{0};
	kuid_t uid{0}, euid{0};
	kgid_t gid{0}, egid{0};
	kernel_cap_t cap_inheritable = 0;
	kernel_cap_t cap_permitted = 0;
	kernel_cap_t cap_effective = 0;
	user_namespace *user_ns = nullptr;
};

struct pid_namespace {
	pid_namespace *parent = nullptr;
	u32 level = 0;
	task_struct *child_reaper = nullptr;
};

struct kernfs_node {
	std::string path;       // from the hierarchy's root, "/" for the root
	bool path_fails = false; // kernfs_path_from_node answers -ENOENT
};

struct cgroup {
	kernfs_node *kn = nullptr;
};

struct cgroup_subsys_state {
	struct cgroup *cgroup = nullptr;
};

struct tty_driver {
	int major = 0;
	int minor_start = 0;
	bool faults = false;  // every read of its fields faults
};

struct tty_struct {
	int index = 0;
	struct tty_driver *driver = nullptr;
	bool faults = false;
};

struct super_block {
	unsigned long s_magic = 0;
	u32 s_dev = 0;
	bool read_only = false;
};

struct inode {
	unsigned long i_ino = 0;
	super_block *i_sb = nullptr;
	u32 i_mode = 0;  // permission bits (and type) as in st_mode
	kuid_t i_uid{0};
	kgid_t i_gid{0};
	bool immutable = false;
	timespec64 i_ctime{};
	timespec64 i_mtime{};
	// The overlay's private record: the upper layer's dentry.
	dentry *ovl_upperdentry = nullptr;
};

// The record of an exec request, as the exec tracepoint passes it.
struct linux_binprm {
	std::string filename;
};

struct dentry {
	std::string name;
	struct inode *d_inode = nullptr;
	super_block *d_sb = nullptr;
	dentry *d_parent = nullptr;  // set to the dentry itself at a root
};

namespace sim {

// ---- credentials ----

struct creds_spec {
	u32 uid = 0, euid = 0;
	u32 gid = 0, egid = 0;
	kernel_cap_t cap_inheritable = 0;
	kernel_cap_t cap_permitted = 0;
	kernel_cap_t cap_effective = 0;
	user_namespace *user_ns = nullptr;  // null: the initial one
};

// New credentials become both the task's cred and its real_cred, as
// commit_creds() installs them; set_real_creds replaces real_cred alone.
void set_creds(task_struct *task, const creds_spec &shape);
void set_real_creds(task_struct *task, const creds_spec &shape);

// A child user namespace mapping `count` global ids from `first_outside`
// to ids from `first_inside`.
user_namespace *new_user_ns(user_namespace *parent, u32 first_inside, u32 first_outside, u32 count);

void set_loginuid(task_struct *task, u32 uid);

// References taken by get_current_cred and not yet dropped by put_cred, over
// all credentials; 0 whenever nothing leaks.
long held_cred_refs();

// ---- pid namespaces ----

pid_namespace *new_pid_ns(pid_namespace *parent);
void set_child_reaper(pid_namespace *ns, task_struct *reaper);

// Moves the task's pid into `ns` (its active namespace) where it has the
// numbers vtid and vtgid; its pid_ns_for_children follows. The global ids
// stay the task_struct's pid and tgid.
void set_pid_ns(task_struct *task, pid_namespace *ns, s32 vtid, s32 vtgid);
// The process group: its global id and its id in the active namespace.
void set_pgid(task_struct *task, s32 pgid, s32 vpgid);
// What unshare(CLONE_NEWPID) changes: the namespace of later children.
void set_pid_ns_for_children(task_struct *task, pid_namespace *ns);
// The task has released its namespace proxy (late in exit).
void drop_nsproxy(task_struct *task);

void set_start_time(task_struct *task, u64 ns);

// ---- thread groups, parents, exit ----

// `thread` joins the thread group of `member` (at the end of its list) and
// shares its signal record.
void add_thread(task_struct *member, task_struct *thread);
// Sets child->real_parent and links the child among the parent's children.
// A task without process state yet starts as the parent's copy (see above).
void set_parent(task_struct *child, task_struct *parent);
// Unlinks every child (they were reaped or reparented).
void clear_children(task_struct *task);
// PF_EXITING set or cleared.
void set_exiting(task_struct *task, bool exiting = true);
void set_exit_code(task_struct *task, int code);
// The signal record's subreaper bits, shared by the thread group.
void set_subreaper(task_struct *task, bool is_child_subreaper, bool has_child_subreaper);

void set_rlimit(task_struct *task, unsigned int resource, unsigned long cur);
void set_comm(task_struct *task, const char *comm);

// ---- control groups ----

// Subsystem `index` of the task's set holds a group at `path` (from its
// hierarchy's root).
void set_cgroup(task_struct *task, int index, const std::string &path);
// No state for the subsystem at all.
void clear_cgroup(task_struct *task, int index);
// A state that belongs to no group.
void set_cgroup_without_group(task_struct *task, int index);
// A group whose path the kernel cannot produce.
void set_cgroup_path_error(task_struct *task, int index);

// ---- controlling terminal ----

enum class tty_fault { none, tty_pointer, tty_fields, driver_fields };
void set_tty(task_struct *task, int major, int minor_start, int index);
void clear_tty(task_struct *task);
// Makes one level of the terminal lookup fault.
void set_tty_fault(task_struct *task, tty_fault where);

// ---- memory descriptor ----

// Maps argv (or the environment) as the kernel lays it out on the new
// program's stack: the strings end to end with their NULs, at `addr`, and
// points the descriptor's area at them.
void set_args(task_struct *task, const std::vector<std::string> &argv, user_addr_t addr = 0x7f0000000000);
void set_env(task_struct *task, const std::vector<std::string> &envp, user_addr_t addr = 0x7f0000100000);
// The areas as raw bounds, mapped or not.
void set_arg_area(task_struct *task, user_addr_t start, user_addr_t end);
void set_env_area(task_struct *task, user_addr_t start, user_addr_t end);

// Maps a NULL-terminated pointer array at `array_addr` whose elements point
// at the strings, placed from `strings_addr` on; an element given as
// `unreadable_string` points into an unmapped page instead. Returns the
// array's address, ready for an execve argument.
extern const std::string unreadable_string;
user_addr_t map_string_array(task_struct *task, user_addr_t array_addr, user_addr_t strings_addr,
			     const std::vector<std::string> &strings);

// The executable of the task's memory descriptor; the descriptor holds a
// reference. Null: none.
void set_exe_file(task_struct *task, struct file *file);

// ---- files, dentries, inodes, super blocks ----

super_block *new_super_block(unsigned long magic, u32 dev, bool read_only = false);

struct inode_spec {
	unsigned long ino = 0;
	u32 mode = 0755;
	u32 uid = 0, gid = 0;
	timespec64 ctime{};
	timespec64 mtime{};
	bool immutable = false;
};
struct inode *new_inode(super_block *sb, const inode_spec &shape);
// `parent` null: the dentry is its own parent (a file system's root, or an
// unlinked in-memory file such as a memfd).
struct dentry *new_dentry(const std::string &name, struct inode *inode, super_block *sb, struct dentry *parent);
void set_ovl_upperdentry(struct inode *inode, struct dentry *upper);

// A file opened at `dentry` (may be null) with inode `inode` (may be null),
// whose d_path is `path`; path_error makes d_path fail with that error.
struct file *new_path_file(const std::string &path, struct dentry *dentry, struct inode *inode, int path_error = 0);

// The usual shapes of an executable, built from the calls above.
enum class exe_layer { none, upper, lower };
struct exe_spec {
	std::string path = "/usr/bin/true";
	inode_spec inode{};
	u32 dev = 0x800001;  // 8:1
	bool read_only_fs = false;
	exe_layer layer = exe_layer::none;
	// memfd: an unlinked in-memory file named "memfd:<memfd_name>".
	bool memfd = false;
	std::string memfd_name = "anon";
	bool no_inode = false;
};
struct file *new_exe_file(const exe_spec &shape);

// ---- exec requests ----

// Lives until reset().
linux_binprm *new_binprm(const std::string &filename);

}  // namespace sim
