// The sim backend's process state (credentials, namespaces, thread groups,
// control groups, terminal, memory areas, executables) and the kernel-layer
// functions that read it.
#include "driver/kernel/sim/sim_proc.h"

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "driver/kernel/binfmts.h"
#include "driver/kernel/err.h"
#include "driver/kernel/mm_exe.h"
#include "driver/kernel/sim/sim.h"
#include "driver/kernel/tty.h"

// The kernel's own objects: the swapper and the initial namespaces.
task_struct init_task;
// The identity flag makes from_kuid return ids unchanged, so the zero range here is never
// consulted.
struct user_namespace init_user_ns{nullptr, 0, 0, 0, true};
struct pid_namespace init_pid_ns{};

namespace sim {

// The length is given because the text starts with NUL: built from the bare literal, the string
// would be empty and match every empty argument in map_string_array.
const std::string unreadable_string = std::string("\0<unreadable>", 13);

namespace {

constexpr kernel_cap_t CAP_FULL_SET = 0x1FFFFFFFFFFULL;  // capabilities 0 to 40
constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_FOWNER = 3;
// Where an unreadable element of a string array points: a page the sim
// keeps unmapped.
constexpr user_addr_t UNREADABLE_ADDR = 0x6fff00000000ULL;

// What the threads of one process share. Each proc_rec points at it, so a change made through one
// thread is seen by all of them.
struct signal_rec {
	std::vector<task_struct *> threads;
	bool is_child_subreaper = false;
	bool has_child_subreaper = false;
	unsigned long rlim_cur[RLIM_NLIMITS];
	tty_struct *tty = nullptr;
	bool tty_pointer_faults = false;

	// Every limit starts as unlimited except two: 1024 open files and a stack of 8 MiB (8 << 20
	// bytes). A child process copies its parent's values instead.
	signal_rec()
	{
		for (auto &r : rlim_cur)
			r = RLIM_INFINITY;
		rlim_cur[RLIMIT_NOFILE] = 1024;
		rlim_cur[RLIMIT_STACK] = 8UL << 20;
	}
};

// One task's state. The raw pointers refer to objects owned by proc_state's lists or to static
// ones. vtid and vtgid are the task's numbers in pid_ns; pgid and vpgid count only once has_pgid
// is set.
struct proc_rec {
	std::shared_ptr<signal_rec> signal;
	std::vector<task_struct *> children;
	cred *cur_cred = nullptr;
	cred *real_cred = nullptr;
	kuid_t loginuid = INVALID_UID;
	char comm[TASK_COMM_LEN] = {};
	u64 start_time = 0;
	pid_namespace *pid_ns = &init_pid_ns;
	pid_namespace *ns_for_children = &init_pid_ns;
	bool has_nsproxy = true;
	s32 vtid = 0, vtgid = 0;
	bool has_pgid = false;
	s32 pgid = 0, vpgid = 0;
	std::array<cgroup_subsys_state *, CGROUP_SUBSYS_COUNT> css{};
};

// What the path functions answer for a file. A path_error other than 0 is handed to ERR_PTR by
// file_path in place of the path, so it has to be a negative errno.
struct file_facts {
	std::string path;
	int path_error = 0;
	struct dentry *dentry = nullptr;
	struct inode *inode = nullptr;
};

// Owns everything the builders make. The objects sit in lists because adding to a std::list never
// moves its elements, so pointers given to tests and to the driver hold until clear(). The mutex
// is not recursive: functions ending in _locked expect the caller to hold it.
struct proc_state {
	std::mutex lock;
	std::unordered_map<const task_struct *, std::unique_ptr<proc_rec>> tasks;
	std::unordered_map<const struct file *, file_facts> files;
	std::list<cred> creds;
	std::list<user_namespace> user_namespaces;
	std::list<pid_namespace> pid_namespaces;
	std::list<kernfs_node> kernfs_nodes;
	std::list<cgroup> cgroups;
	std::list<cgroup_subsys_state> csses;
	std::list<tty_struct> ttys;
	std::list<tty_driver> tty_drivers;
	std::list<super_block> super_blocks;
	std::list<inode> inodes;
	std::list<dentry> dentries;
	std::list<linux_binprm> binprms;
	std::atomic<long> held_creds{0};
};

proc_state &state()
{
	static proc_state s;
	return s;
}

// Makes a new object on each call and leaves existing ones alone, so tasks that share an older
// cred do not change along with this one. A null user_ns means the initial namespace.
cred *new_cred_locked(proc_state &s, const creds_spec &shape)
{
	cred &c = s.creds.emplace_back();
	c.uid = {shape.uid};
	c.euid = {shape.euid};
	c.gid = {shape.gid};
	c.egid = {shape.egid};
	c.cap_inheritable = shape.cap_inheritable;
	c.cap_permitted = shape.cap_permitted;
	c.cap_effective = shape.cap_effective;
	c.user_ns = shape.user_ns ? shape.user_ns : &init_user_ns;
	return &c;
}

// The task's record, made on first use as copy_process() would make it
// (see sim_proc.h). The record is in the table before its parent is looked
// at, so a loop of parents ends instead of recursing forever.
proc_rec &rec_locked(proc_state &s, const task_struct *task)
{
	auto it = s.tasks.find(task);
	if (it != s.tasks.end())
		return *it->second;
	// The record is held by unique_ptr, so this reference survives a rehash when the recursion
	// below adds the ancestors.
	proc_rec &r = *s.tasks.emplace(task, std::make_unique<proc_rec>()).first->second;
	const task_struct *parent = task->real_parent;
	// A task without a parent, or its own parent like the swapper, starts as root with full
	// capabilities in a thread group of its own.
	if (!parent || parent == task) {
		r.signal = std::make_shared<signal_rec>();
		r.signal->threads.push_back(const_cast<task_struct *>(task));
		creds_spec root;
		root.cap_permitted = root.cap_effective = CAP_FULL_SET;
		r.cur_cred = r.real_cred = new_cred_locked(s, root);
		r.vtid = task->pid;
		r.vtgid = task->tgid;
		return r;
	}
	proc_rec &p = rec_locked(s, parent);
	r.cur_cred = p.cur_cred;
	r.real_cred = p.real_cred;
	r.loginuid = p.loginuid;
	memcpy(r.comm, p.comm, sizeof r.comm);
	// The parent's namespace for children, not its own, decides where a new task lives. This is
	// how set_pid_ns_for_children affects later forks but not the task itself.
	r.pid_ns = p.ns_for_children;
	r.ns_for_children = p.ns_for_children;
	r.has_pgid = p.has_pgid;
	r.pgid = p.pgid;
	r.vpgid = p.vpgid;
	r.css = p.css;
	// In the initial namespace the inner numbers equal the outer ones. In any other they stay 0
	// until set_pid_ns supplies them.
	if (r.pid_ns == &init_pid_ns) {
		r.vtid = task->pid;
		r.vtgid = task->tgid;
	}
	// With a parent of pid 100 and tgid 100, a task 101 with tgid 100 is a thread: it shares the
	// signal record and is not listed as a child. A task 200 with tgid 200 is a child process with
	// its own record.
	bool thread = task->tgid == parent->tgid && task->pid != task->tgid;
	// The parent's signal is null only when a loop of parents led back to a record that is still
	// being filled in. The task then gets a record of its own.
	if (thread && p.signal) {
		r.signal = p.signal;
	} else {
		r.signal = std::make_shared<signal_rec>();
		if (p.signal) {
			memcpy(r.signal->rlim_cur, p.signal->rlim_cur, sizeof r.signal->rlim_cur);
			r.signal->tty = p.signal->tty;
			// A task has a subreaper above it when its parent is one or already had one, so the
			// mark passes down through every later generation.
			r.signal->has_child_subreaper = p.signal->has_child_subreaper || p.signal->is_child_subreaper;
		}
		p.children.push_back(const_cast<task_struct *>(task));
	}
	r.signal->threads.push_back(const_cast<task_struct *>(task));
	return r;
}

// Tasks the sim created whose state nobody has asked for yet get it now, in
// creation order, so that lists of threads and children include every task
// made by a fork, whether or not an event looked at it.
void adopt_new_tasks_locked(proc_state &s)
{
	for (task_struct *t : tasks())
		if (!s.tasks.count(t))
			rec_locked(s, t);
}

// For questions about lists of threads or children, which would miss tasks not yet recorded. Like
// with_rec, it runs f with the lock held, so f must not call anything that takes the lock again.
template <typename F>
auto with_rec_adopting(const task_struct *task, F f)
{
	proc_state &s = state();
	std::lock_guard g(s.lock);
	adopt_new_tasks_locked(s);
	return f(rec_locked(s, task));
}

// Runs f on the task's record under the lock, making the record first if needed. It leaves other
// new tasks unrecorded, which is enough for facts about one task and its ancestors.
template <typename F>
auto with_rec(const task_struct *task, F f)
{
	proc_state &s = state();
	std::lock_guard g(s.lock);
	return f(rec_locked(s, task));
}

void clear()
{
	proc_state &s = state();
	std::lock_guard g(s.lock);
	s.tasks.clear();
	s.files.clear();
	s.creds.clear();
	s.user_namespaces.clear();
	s.pid_namespaces.clear();
	s.kernfs_nodes.clear();
	s.cgroups.clear();
	s.csses.clear();
	s.ttys.clear();
	s.tty_drivers.clear();
	s.super_blocks.clear();
	s.inodes.clear();
	s.dentries.clear();
	s.binprms.clear();
	s.held_creds = 0;
	init_pid_ns.child_reaper = nullptr;
	// As in the kernel, the swapper is its own parent: a walk up the
	// parents that does not stop there never ends.
	init_task.real_parent = &init_task;
}

// Registers clear() at program start and also makes the swapper its own parent right away, so the
// rule holds before the first reset too.
[[maybe_unused]] const bool g_registered = (on_reset(&clear), init_task.real_parent = &init_task, true);

// Removes the first match and does nothing when there is none. It returns at once because erase
// invalidates the iterator.
void erase_task(std::vector<task_struct *> &v, const task_struct *t)
{
	for (auto it = v.begin(); it != v.end(); ++it) {
		if (*it == t) {
			v.erase(it);
			return;
		}
	}
}

}  // namespace

// ---- builders ----

void set_creds(task_struct *task, const creds_spec &shape)
{
	proc_state &s = state();
	std::lock_guard g(s.lock);
	proc_rec &r = rec_locked(s, task);
	// Replaces both pointers with one new cred. The old object stays in the list, so a pointer the
	// driver still holds remains valid, and children recorded earlier keep the old credentials.
	r.cur_cred = r.real_cred = new_cred_locked(s, shape);
}

// Changes only the objective credentials. The subjective ones, which get_current_cred and the
// permission checks use, stay as they were, so the two can differ.
void set_real_creds(task_struct *task, const creds_spec &shape)
{
	proc_state &s = state();
	std::lock_guard g(s.lock);
	rec_locked(s, task).real_cred = new_cred_locked(s, shape);
}

user_namespace *new_user_ns(user_namespace *parent, u32 first_inside, u32 first_outside, u32 count)
{
	proc_state &s = state();
	std::lock_guard g(s.lock);
	return &s.user_namespaces.emplace_back(user_namespace{parent ? parent : &init_user_ns, first_inside,
							      first_outside, count, false});
}

void set_loginuid(task_struct *task, u32 uid)
{
	with_rec(task, [&](proc_rec &r) { r.loginuid = {uid}; });
}

long held_cred_refs() { return state().held_creds.load(); }

pid_namespace *new_pid_ns(pid_namespace *parent)
{
	proc_state &s = state();
	std::lock_guard g(s.lock);
	pid_namespace *p = parent ? parent : &init_pid_ns;
	// One level below the parent: a namespace made under the initial one has level 1. It has no
	// reaper until set_child_reaper names one.
	return &s.pid_namespaces.emplace_back(pid_namespace{p, p->level + 1, nullptr});
}

void set_child_reaper(pid_namespace *ns, task_struct *reaper) { ns->child_reaper = reaper; }

// Sets the namespace for later children as well, so tasks recorded after this call inherit it.
// Their own inner numbers start at 0 and need a call of their own.
void set_pid_ns(task_struct *task, pid_namespace *ns, s32 vtid, s32 vtgid)
{
	with_rec(task, [&](proc_rec &r) {
		r.pid_ns = r.ns_for_children = ns;
		r.vtid = vtid;
		r.vtgid = vtgid;
	});
}

void set_pgid(task_struct *task, s32 pgid, s32 vpgid)
{
	with_rec(task, [&](proc_rec &r) {
		r.has_pgid = true;
		r.pgid = pgid;
		r.vpgid = vpgid;
	});
}

void set_pid_ns_for_children(task_struct *task, pid_namespace *ns)
{
	with_rec(task, [&](proc_rec &r) { r.ns_for_children = ns; });
}

void drop_nsproxy(task_struct *task)
{
	with_rec(task, [&](proc_rec &r) { r.has_nsproxy = false; });
}

void set_start_time(task_struct *task, u64 ns)
{
	with_rec(task, [&](proc_rec &r) { r.start_time = ns; });
}

// Moves a thread into the member's group by sharing its signal record. The task's pid, tgid and
// place among its parent's children do not change.
void add_thread(task_struct *member, task_struct *thread)
{
	proc_state &s = state();
	std::lock_guard g(s.lock);
	proc_rec &m = rec_locked(s, member);
	proc_rec &t = rec_locked(s, thread);
	// Already in the group: going on would move the thread to the end of the list, and a moved
	// first thread would no longer lead the group.
	if (t.signal == m.signal)
		return;
	// This must come before the pointer changes, while t.signal still names the old group's list.
	// The old record goes away when its last thread leaves.
	erase_task(t.signal->threads, thread);
	t.signal = m.signal;
	m.signal->threads.push_back(thread);
}

void set_parent(task_struct *child, task_struct *parent)
{
	proc_state &s = state();
	std::lock_guard g(s.lock);
	if (!s.tasks.count(child)) {
		// A new task: it starts as the parent's copy, linked among its children.
		child->real_parent = parent;
		// real_parent has to be set before this call, because rec_locked copies the state from it
		// and links the task.
		rec_locked(s, child);
		return;
	}
	// A task that already has a record only moves between lists of children. Credentials,
	// namespaces and limits keep their values, and a null parent leaves the task in no list.
	if (child->real_parent && child->real_parent != parent)
		erase_task(rec_locked(s, child->real_parent).children, child);
	child->real_parent = parent;
	if (parent) {
		auto &children = rec_locked(s, parent).children;
		// Erasing first keeps the child from being listed twice when the parent is unchanged; it
		// then moves to the end.
		erase_task(children, child);
		children.push_back(child);
	}
}

// Empties only the list. The children's real_parent still points here, so walking upwards from
// them gives the same answer as before.
void clear_children(task_struct *task)
{
	with_rec(task, [&](proc_rec &r) { r.children.clear(); });
}

void set_exiting(task_struct *task, bool exiting)
{
	if (exiting)
		task->flags |= PF_EXITING;
	else
		task->flags &= ~PF_EXITING;
}

void set_exit_code(task_struct *task, int code) { task->exit_code = code; }

void set_subreaper(task_struct *task, bool is_child_subreaper, bool has_child_subreaper)
{
	with_rec(task, [&](proc_rec &r) {
		r.signal->is_child_subreaper = is_child_subreaper;
		r.signal->has_child_subreaper = has_child_subreaper;
	});
}

void set_rlimit(task_struct *task, unsigned int resource, unsigned long cur)
{
	with_rec(task, [&](proc_rec &r) {
		// A resource number outside the array is ignored. The limit belongs to the signal record,
		// so it changes for the whole thread group.
		if (resource < RLIM_NLIMITS)
			r.signal->rlim_cur[resource] = cur;
	});
}

void set_comm(task_struct *task, const char *comm)
{
	with_rec(task, [&](proc_rec &r) { strscpy(r.comm, comm, sizeof r.comm); });
}

// Builds the chain the driver walks: css, then cgroup, then kernfs node with the path. Every call
// makes a new chain, so tasks that inherited the previous css keep the old path. An index out of
// range throws, through at().
void set_cgroup(task_struct *task, int index, const std::string &path)
{
	proc_state &s = state();
	std::lock_guard g(s.lock);
	kernfs_node *kn = &s.kernfs_nodes.emplace_back(kernfs_node{path, false});
	cgroup *cg = &s.cgroups.emplace_back(cgroup{kn});
	rec_locked(s, task).css.at(index) = &s.csses.emplace_back(cgroup_subsys_state{cg});
}

void clear_cgroup(task_struct *task, int index)
{
	with_rec(task, [&](proc_rec &r) { r.css.at(index) = nullptr; });
}

// The css exists but its cgroup pointer is null, unlike clear_cgroup, which removes the css
// itself.
void set_cgroup_without_group(task_struct *task, int index)
{
	proc_state &s = state();
	std::lock_guard g(s.lock);
	rec_locked(s, task).css.at(index) = &s.csses.emplace_back(cgroup_subsys_state{nullptr});
}

void set_cgroup_path_error(task_struct *task, int index)
{
	proc_state &s = state();
	std::lock_guard g(s.lock);
	// The node exists, but kernfs_path_from_node answers -ENOENT for it because path_fails is set.
	kernfs_node *kn = &s.kernfs_nodes.emplace_back(kernfs_node{"", true});
	cgroup *cg = &s.cgroups.emplace_back(cgroup{kn});
	rec_locked(s, task).css.at(index) = &s.csses.emplace_back(cgroup_subsys_state{cg});
}

void set_tty(task_struct *task, int major, int minor_start, int index)
{
	proc_state &s = state();
	std::lock_guard g(s.lock);
	tty_driver *d = &s.tty_drivers.emplace_back(tty_driver{major, minor_start, false});
	tty_struct *t = &s.ttys.emplace_back(tty_struct{index, d, false});
	proc_rec &r = rec_locked(s, task);
	r.signal->tty = t;
	r.signal->tty_pointer_faults = false;
}

void clear_tty(task_struct *task)
{
	with_rec(task, [&](proc_rec &r) { r.signal->tty = nullptr; });
}

// Each call sets or clears all three flags, so at most one step of the walk from signal to tty to
// driver fails. The last two flags sit on the tty and its driver, so processes that inherited the
// same terminal see those faults as well.
void set_tty_fault(task_struct *task, tty_fault where)
{
	with_rec(task, [&](proc_rec &r) {
		r.signal->tty_pointer_faults = where == tty_fault::tty_pointer;
		if (r.signal->tty) {
			r.signal->tty->faults = where == tty_fault::tty_fields;
			if (r.signal->tty->driver)
				r.signal->tty->driver->faults = where == tty_fault::driver_fields;
		}
	});
}

namespace {

// Puts a NUL after every string, the last included, as the kernel lays out arguments: "ls" and
// "-l" become 6 bytes.
std::string join_strings(const std::vector<std::string> &strings)
{
	std::string bytes;
	for (const auto &str : strings) {
		bytes += str;
		bytes += '\0';
	}
	return bytes;
}

}  // namespace

void set_args(task_struct *task, const std::vector<std::string> &argv, user_addr_t addr)
{
	std::string bytes = join_strings(argv);
	map_user_bytes(task, addr, bytes.data(), bytes.size());
	// The end is exclusive. With no strings the start equals the end, which is an empty area.
	set_arg_area(task, addr, addr + bytes.size());
}

void set_env(task_struct *task, const std::vector<std::string> &envp, user_addr_t addr)
{
	std::string bytes = join_strings(envp);
	map_user_bytes(task, addr, bytes.data(), bytes.size());
	set_env_area(task, addr, addr + bytes.size());
}

void set_arg_area(task_struct *task, user_addr_t start, user_addr_t end)
{
	task->mm->desc.arg_start = start;
	task->mm->desc.arg_end = end;
}

void set_env_area(task_struct *task, user_addr_t start, user_addr_t end)
{
	task->mm->desc.env_start = start;
	task->mm->desc.env_end = end;
}

// Lays out a null-terminated pointer array and its strings. With strings_addr 0x1000, "ls" and
// "-l" give the pointers 0x1000, 0x1003 and 0. An unreadable element keeps its place in the array
// but uses no space among the strings.
user_addr_t map_string_array(task_struct *task, user_addr_t array_addr, user_addr_t strings_addr,
			     const std::vector<std::string> &strings)
{
	std::vector<u64> ptrs;
	user_addr_t at = strings_addr;
	for (const auto &str : strings) {
		if (str == unreadable_string) {
			ptrs.push_back(UNREADABLE_ADDR);
			continue;
		}
		ptrs.push_back(at);
		map_user_bytes(task, at, str.c_str(), str.size() + 1);
		at += str.size() + 1;
	}
	ptrs.push_back(0);
	// Makes sure the address stays unreadable even if something was mapped there earlier.
	unmap_user(task, UNREADABLE_ADDR, PAGE_SIZE);
	map_user_bytes(task, array_addr, ptrs.data(), ptrs.size() * sizeof(u64));
	return array_addr;
}

void set_exe_file(task_struct *task, struct file *file)
{
	mm_struct &mm = task->mm->desc;
	// The new reference is taken before the old one is dropped, so setting the same file again
	// never brings its count to 0. The count is changed directly, which leaves held_file_refs and
	// fput_underflows untouched.
	if (file)
		file->f_count.fetch_add(1);
	if (mm.exe_file)
		mm.exe_file->f_count.fetch_sub(1);
	mm.exe_file = file;
}

super_block *new_super_block(unsigned long magic, u32 dev, bool read_only)
{
	proc_state &s = state();
	std::lock_guard g(s.lock);
	return &s.super_blocks.emplace_back(super_block{magic, dev, read_only});
}

struct inode *new_inode(super_block *sb, const inode_spec &shape)
{
	proc_state &s = state();
	std::lock_guard g(s.lock);
	struct inode &i = s.inodes.emplace_back();
	i.i_ino = shape.ino;
	i.i_sb = sb;
	i.i_mode = shape.mode;
	i.i_uid = {shape.uid};
	i.i_gid = {shape.gid};
	i.immutable = shape.immutable;
	i.i_ctime = shape.ctime;
	i.i_mtime = shape.mtime;
	return &i;
}

struct dentry *new_dentry(const std::string &name, struct inode *inode, super_block *sb, struct dentry *parent)
{
	proc_state &s = state();
	std::lock_guard g(s.lock);
	struct dentry &d = s.dentries.emplace_back(dentry{name, inode, sb, parent});
	// A dentry without a parent is its own parent, as the root of a tree is in the kernel. Code
	// walking up stops where the parent equals the dentry.
	if (!parent)
		d.d_parent = &d;
	return &d;
}

void set_ovl_upperdentry(struct inode *inode, struct dentry *upper) { inode->ovl_upperdentry = upper; }

struct file *new_path_file(const std::string &path, struct dentry *dentry, struct inode *inode, int path_error)
{
	// new_file locks only the state of sim_net and returns before this file's lock is taken, so
	// the two locks are never held together here.
	struct file *f = new_file();
	proc_state &s = state();
	std::lock_guard g(s.lock);
	s.files[f] = file_facts{path, path_error, dentry, inode};
	return f;
}

// Assembles the super block, inode, dentries and file of an executable. Each helper takes the lock
// itself, so this function must not hold it.
struct file *new_exe_file(const exe_spec &shape)
{
	unsigned long magic = shape.layer == exe_layer::none ? 0xEF53 /* ext4 */ : OVERLAYFS_SUPER_MAGIC;
	super_block *sb = new_super_block(magic, shape.dev, shape.read_only_fs);
	struct inode *inode = shape.no_inode ? nullptr : new_inode(sb, shape.inode);
	// A file in the upper layer also has a real inode, on an ext4 super block of the same device,
	// reached through ovl_upperdentry. For other overlay layers that pointer is not set.
	if (inode && shape.layer == exe_layer::upper) {
		inode_spec upper = shape.inode;
		struct inode *real = new_inode(new_super_block(0xEF53, shape.dev), upper);
		set_ovl_upperdentry(inode, new_dentry("upper", real, real->i_sb, nullptr));
	}
	struct dentry *parent = nullptr;
	// The part after the last slash: "/usr/bin/id" gives "id". Without a slash, rfind returns
	// npos, adding 1 wraps to 0, and the whole path is the name.
	std::string name = shape.path.substr(shape.path.rfind('/') + 1);
	// A memfd has no directory, so its dentry becomes its own parent. Any other file gets a
	// separate unnamed parent, which keeps it from looking like a root.
	if (shape.memfd)
		name = "memfd:" + shape.memfd_name;
	else
		parent = new_dentry("", nullptr, sb, nullptr);
	struct dentry *d = new_dentry(name, inode, sb, parent);
	return new_path_file(shape.path, d, inode);
}

linux_binprm *new_binprm(const std::string &filename)
{
	proc_state &s = state();
	std::lock_guard g(s.lock);
	return &s.binprms.emplace_back(linux_binprm{filename});
}

}  // namespace sim

// ---- the kernel layer, as the sim answers it ----

using sim::proc_rec;
using sim::with_rec;
using sim::with_rec_adopting;

u32 from_kuid(const struct user_namespace *ns, kuid_t kuid)
{
	if (!ns || kuid.val == INVALID_UID.val)
		return 0xFFFFFFFFu;
	if (ns->identity)
		return kuid.val;
	// With first_inside 0, first_outside 100000 and count 65536, kuid 101000 maps to 1000 and
	// 165536 is unmapped. Testing the difference avoids the overflow that first_outside + count
	// could have.
	if (kuid.val >= ns->first_outside && kuid.val - ns->first_outside < ns->count)
		return ns->first_inside + (kuid.val - ns->first_outside);
	return 0xFFFFFFFFu;
}

// The sim keeps a single range per namespace, so group ids are mapped by the same numbers as user
// ids.
u32 from_kgid(const struct user_namespace *ns, kgid_t kgid) { return from_kuid(ns, kuid_t{kgid.val}); }

const struct cred *get_current_cred()
{
	struct cred *c = with_rec(get_current(), [](proc_rec &r) { return r.cur_cred; });
	// The lock is already released here. The cred cannot vanish meanwhile, because creds are freed
	// only by clear().
	c->usage.fetch_add(1);
	sim::state().held_creds.fetch_add(1);
	return c;
}

void put_cred(const struct cred *cred)
{
	if (!cred)
		return;
	// Only the counts go down; reaching 0 frees nothing. Calls must pair with get_current_cred for
	// held_cred_refs to return to 0.
	const_cast<struct cred *>(cred)->usage.fetch_sub(1);
	sim::state().held_creds.fetch_sub(1);
}

// Takes no reference, so the caller must not pass the result to put_cred.
const struct cred *task_cred_rcu(const task_struct *tsk)
{
	return with_rec(tsk, [](proc_rec &r) { return r.cur_cred; });
}

const struct cred *task_real_cred_rcu(const task_struct *tsk)
{
	return with_rec(tsk, [](proc_rec &r) { return r.real_cred; });
}

kuid_t cred_euid(const struct cred *cred) { return cred->euid; }
kgid_t cred_egid(const struct cred *cred) { return cred->egid; }
struct user_namespace *cred_user_ns(const struct cred *cred) { return cred->user_ns; }
kernel_cap_t cred_cap_inheritable(const struct cred *cred) { return cred->cap_inheritable; }
kernel_cap_t cred_cap_permitted(const struct cred *cred) { return cred->cap_permitted; }
kernel_cap_t cred_cap_effective(const struct cred *cred) { return cred->cap_effective; }

kuid_t audit_get_loginuid(const task_struct *tsk)
{
	return with_rec(tsk, [](proc_rec &r) { return r.loginuid; });
}

struct pid_namespace *task_active_pid_ns(const task_struct *tsk)
{
	return with_rec(tsk, [](proc_rec &r) { return r.pid_ns; });
}

// The sim keeps a task's numbers in the initial namespace and in its active
// one; an intermediate namespace sees 0.
s32 __task_pid_nr_ns(const task_struct *tsk, enum pid_type type, struct pid_namespace *ns)
{
	return with_rec(tsk, [&](proc_rec &r) -> s32 {
		// A null namespace means the task's own active one.
		if (!ns)
			ns = r.pid_ns;
		if (ns == &init_pid_ns) {
			switch (type) {
			case PIDTYPE_PID: return tsk->pid;
			case PIDTYPE_TGID: return tsk->tgid;
			// Without set_pgid, on the task or inherited, the thread group's id serves as the
			// process group id.
			default: return r.has_pgid ? r.pgid : tsk->tgid;
			}
		}
		if (ns != r.pid_ns)
			return 0;
		switch (type) {
		case PIDTYPE_PID: return r.vtid;
		case PIDTYPE_TGID: return r.vtgid;
		default: return r.has_pgid ? r.vpgid : r.vtgid;
		}
	});
}

u32 task_pid_level(const task_struct *tsk)
{
	return with_rec(tsk, [](proc_rec &r) { return r.pid_ns ? r.pid_ns->level : 0; });
}

task_struct *pid_ns_child_reaper(const struct pid_namespace *ns) { return ns->child_reaper; }

struct pid_namespace *task_pid_ns_for_children(const task_struct *tsk)
{
	// Null stands for a task whose nsproxy is gone, as for one that is exiting.
	return with_rec(tsk, [](proc_rec &r) { return r.has_nsproxy ? r.ns_for_children : nullptr; });
}

int task_exit_code(const task_struct *tsk) { return tsk->exit_code; }

task_struct *thread_group_first(const task_struct *tsk)
{
	return with_rec_adopting(tsk, [](proc_rec &r) { return r.signal->threads.empty() ? nullptr : r.signal->threads.front(); });
}

task_struct *thread_group_next(const task_struct *tsk, const task_struct *thread)
{
	return with_rec_adopting(tsk, [&](proc_rec &r) -> task_struct * {
		const auto &v = r.signal->threads;
		// Stops one short of the end, so both the last thread and a thread not in the group give
		// null.
		for (size_t i = 0; i + 1 < v.size(); ++i)
			if (v[i] == thread)
				return v[i + 1];
		return nullptr;
	});
}

bool task_has_children(const task_struct *tsk)
{
	return with_rec_adopting(tsk, [](proc_rec &r) { return !r.children.empty(); });
}

bool signal_is_child_subreaper(const task_struct *tsk)
{
	return with_rec(tsk, [](proc_rec &r) { return r.signal->is_child_subreaper; });
}

bool signal_has_child_subreaper(const task_struct *tsk)
{
	return with_rec(tsk, [](proc_rec &r) { return r.signal->has_child_subreaper; });
}

unsigned long task_rlimit(const task_struct *tsk, unsigned int limit)
{
	return with_rec(tsk, [&](proc_rec &r) { return limit < RLIM_NLIMITS ? r.signal->rlim_cur[limit] : 0UL; });
}

char *__get_task_comm(char *buf, size_t buf_size, const task_struct *tsk)
{
	with_rec(tsk, [&](proc_rec &r) { strscpy(buf, r.comm, buf_size); });
	return buf;
}

u64 task_start_time(const task_struct *tsk)
{
	return with_rec(tsk, [](proc_rec &r) { return r.start_time; });
}

struct cgroup_subsys_state *task_css(const task_struct *task, int subsys_id)
{
	if (subsys_id < 0 || subsys_id >= CGROUP_SUBSYS_COUNT)
		return nullptr;
	return with_rec(task, [&](proc_rec &r) { return r.css[subsys_id]; });
}

struct cgroup *css_cgroup(const struct cgroup_subsys_state *css) { return css->cgroup; }
struct kernfs_node *cgroup_kn(const struct cgroup *cgrp) { return cgrp->kn; }

// Returns the full path length without the NUL, even when the buffer was too small: a path of 10
// characters in a buffer of 4 stores 3 and a NUL, and returns 10. The caller detects the cut by
// comparing the result with buflen.
int kernfs_path_from_node(struct kernfs_node *kn, struct kernfs_node *, char *buf, size_t buflen)
{
	if (!kn)
		return -EINVAL;
	if (kn->path_fails)
		return -ENOENT;
	if (buflen > 0)
		strscpy(buf, kn->path.c_str(), buflen);
	return static_cast<int>(kn->path.size());
}

// False means that reading the pointer faulted, and *out is then left alone. True with a null *out
// means that the process has no terminal.
bool signal_tty_nofault(const task_struct *tsk, struct tty_struct **out)
{
	return with_rec(tsk, [&](proc_rec &r) {
		if (r.signal->tty_pointer_faults)
			return false;
		*out = r.signal->tty;
		return true;
	});
}

bool tty_index_nofault(const struct tty_struct *tty, int *out)
{
	if (tty->faults)
		return false;
	*out = tty->index;
	return true;
}

bool tty_driver_nofault(const struct tty_struct *tty, struct tty_driver **out)
{
	if (tty->faults)
		return false;
	*out = tty->driver;
	return true;
}

bool tty_driver_major_nofault(const struct tty_driver *driver, int *out)
{
	if (driver->faults)
		return false;
	*out = driver->major;
	return true;
}

bool tty_driver_minor_start_nofault(const struct tty_driver *driver, int *out)
{
	if (driver->faults)
		return false;
	*out = driver->minor_start;
	return true;
}

const char *binprm_filename(const struct linux_binprm *bprm) { return bprm->filename.c_str(); }

void mm_arg_area(const mm_struct *mm, user_addr_t *start, user_addr_t *end)
{
	*start = mm->arg_start;
	*end = mm->arg_end;
}

void mm_env_area(const mm_struct *mm, user_addr_t *start, user_addr_t *end)
{
	*start = mm->env_start;
	*end = mm->env_end;
}

struct file *mm_exe_file_rcu(const mm_struct *mm) { return mm->exe_file; }

namespace {

// The pointer is used after the lock is released. That works because adding entries to an
// unordered_map does not move existing ones; only clear() removes them.
const sim::file_facts *facts_of(const struct file *file)
{
	sim::proc_state &s = sim::state();
	std::lock_guard g(s.lock);
	auto it = s.files.find(file);
	return it == s.files.end() ? nullptr : &it->second;
}

}  // namespace

char *file_path(struct file *file, char *buf, int buflen)
{
	const sim::file_facts *f = facts_of(file);
	if (!f)
		return ERR_PTR<char>(-ENOENT);
	if (f->path_error)
		return ERR_PTR<char>(f->path_error);
	size_t need = f->path.size() + 1;
	if (buflen < 0 || need > static_cast<size_t>(buflen))
		return ERR_PTR<char>(-ENAMETOOLONG);
	// The path goes at the end of the buffer, as d_path does it, so callers must use the returned
	// pointer and not buf. For "/bin/ls", need is 8, and with a buflen of 64 the result is buf +
	// 56.
	char *start = buf + buflen - need;
	memcpy(start, f->path.c_str(), need);
	return start;
}

struct dentry *file_path_dentry(const struct file *file)
{
	const sim::file_facts *f = facts_of(file);
	return f ? f->dentry : nullptr;
}

struct inode *file_inode(const struct file *file)
{
	const sim::file_facts *f = facts_of(file);
	return f ? f->inode : nullptr;
}

struct inode *d_inode(const struct dentry *dentry) { return dentry->d_inode; }
struct super_block *dentry_sb(const struct dentry *dentry) { return dentry->d_sb; }
struct dentry *dentry_parent(const struct dentry *dentry) { return dentry->d_parent; }
const char *dentry_name(const struct dentry *dentry) { return dentry->name.c_str(); }

unsigned long inode_ino(const struct inode *inode) { return inode->i_ino; }
struct super_block *inode_sb(const struct inode *inode) { return inode->i_sb; }
struct timespec64 inode_get_ctime(const struct inode *inode) { return inode->i_ctime; }
struct timespec64 inode_get_mtime(const struct inode *inode) { return inode->i_mtime; }

unsigned long sb_magic(const struct super_block *sb) { return sb->s_magic; }
u32 sb_dev(const struct super_block *sb) { return sb->s_dev; }

struct dentry *ovl_inode_upperdentry(const struct inode *inode) { return inode->ovl_upperdentry; }

namespace {

// Capabilities count over an inode only when the caller's namespace maps
// the inode's owner and group (the kernel's privileged_wrt_inode_uidgid).
bool capable_wrt_inode(const struct cred *c, const struct inode *inode, int cap)
{
	if (!((c->cap_effective >> cap) & 1))
		return false;
	// An unmapped id comes back as 0xFFFFFFFF. A capability held in a namespace that maps only ids
	// from 100000 up therefore has no force over a file owned by id 0.
	return from_kuid(c->user_ns, inode->i_uid) != 0xFFFFFFFFu && from_kgid(c->user_ns, inode->i_gid) != 0xFFFFFFFFu;
}

}  // namespace

// The sim ignores idmapped mounts: ids are compared unmapped.
int inode_permission(struct user_namespace *, struct inode *inode, int mask)
{
	// The write refusals come before the mode bits and capabilities, so not even a fully capable
	// task gets past them. A read-only file system is reported ahead of an immutable inode.
	if ((mask & MAY_WRITE) && inode->i_sb && inode->i_sb->read_only)
		return -EROFS;
	if ((mask & MAY_WRITE) && inode->immutable)
		return -EPERM;
	const struct cred *c = task_cred_rcu(get_current());
	u32 mode = inode->i_mode;
	// Exactly one class applies. For mode 0640 a group member gets 0640 >> 3, whose low digit is
	// 4: reading is allowed, writing is not. An owner whose own bits refuse does not fall back to
	// the group's. Only the effective gid is compared.
	if (c->euid.val == inode->i_uid.val)
		mode >>= 6;
	else if (c->egid.val == inode->i_gid.val)
		mode >>= 3;
	int want = mask & (MAY_READ | MAY_WRITE | MAY_EXEC);
	if ((static_cast<int>(mode & 7) & want) == want)
		return 0;
	// The capability overrides read and write bits, but execution still needs at least one x bit
	// set for someone.
	if (capable_wrt_inode(c, inode, sim::CAP_DAC_OVERRIDE) && (!(want & MAY_EXEC) || (inode->i_mode & 0111)))
		return 0;
	return -EACCES;
}

bool inode_owner_or_capable(struct user_namespace *, const struct inode *inode)
{
	const struct cred *c = task_cred_rcu(get_current());
	// Ownership is decided by the effective uid; otherwise CAP_FOWNER counts, under the same
	// mapping condition as in inode_permission.
	return c->euid.val == inode->i_uid.val || capable_wrt_inode(c, inode, sim::CAP_FOWNER);
}
