// The sim's side of the in-process devices (common/inproc_device.cpp):
// failures on demand, device-node inodes and files from the sim's process
// state, host tasks for the user-space calls, and the sim:: controls.
#include "driver/kernel/sim/sim_device.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "driver/kernel/common/shared_memory.h"
#include "driver/kernel/sim/sim.h"
#include "driver/kernel/sim/sim_proc.h"
#include "driver/kernel/sim/sim_task.h"

namespace sim {
namespace {

constexpr unsigned long DEVTMPFS_MAGIC = 0x01021994;  // a tmpfs

struct injected {
	unsigned int countdown = 0;
	int err = 0;
};

struct sim_device_state {
	std::mutex lock;
	injected fail[5];
	// Host tasks of the user-space calls: one per host thread, threads of
	// one process, made afresh after every reset.
	u64 generation = 1;
	s32 next_host_tid = 0;
	s32 host_tgid = 0;
};

sim_device_state &state()
{
	static sim_device_state s;
	return s;
}

void reset_devices()
{
	inproc::reset();
	sim_device_state &s = state();
	std::lock_guard g(s.lock);
	for (auto &f : s.fail)
		f = {};
	++s.generation;
	s.next_host_tid = 0;
	s.host_tgid = 0;
}

[[maybe_unused]] const bool g_registered = (on_reset(&reset_devices), true);

}  // namespace

// ---- the module and the devices ----

int load_module(struct module *mod, const std::string &params) { return inproc::load_module(mod, params); }
int unload_module(struct module *mod) { return inproc::unload_module(mod); }
bool module_loaded(const struct module *mod) { return inproc::module_loaded(mod); }
long module_refcount(const struct module *mod) { return inproc::module_refcount(mod); }

int write_param(struct module *mod, const std::string &name, const std::string &value)
{
	return inproc::write_param(mod, name, value);
}

std::string read_param(const struct module *mod, const std::string &name) { return inproc::read_param(mod, name); }
u16 param_mode(const struct module *mod, const std::string &name) { return inproc::param_mode(mod, name); }

std::vector<std::string> module_info(const struct module *mod, const std::string &key)
{
	return inproc::module_info(mod, key);
}

std::vector<chrdev_region_info> chrdev_regions() { return inproc::chrdev_regions(); }
std::vector<dev_t> live_cdevs() { return inproc::live_cdevs(); }
std::vector<device_node_info> device_nodes() { return inproc::device_nodes(); }
std::vector<std::string> device_classes() { return inproc::device_classes(); }

void fail_at(fail_point point, unsigned int nth, int err)
{
	sim_device_state &s = state();
	std::lock_guard g(s.lock);
	s.fail[static_cast<int>(point)] = {nth, err};
}

// ---- device files ----

struct file *vfs_open(const std::string &name, int flags, int *err) { return inproc::vfs_open(name, flags, err); }
int vfs_close(struct file *filp) { return inproc::vfs_close(filp); }
long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg) { return inproc::vfs_ioctl(filp, cmd, arg); }

void *vfs_mmap(struct file *filp, size_t len, int prot, off_t offset, int *err)
{
	return inproc::vfs_mmap(filp, len, prot, offset, err);
}

int vfs_munmap(void *addr, size_t len) { return inproc::vfs_munmap(addr, len); }

void *file_private(const struct file *filp) { return file_private_data(filp); }

task_struct *create_host_task(s32 tid, s32 tgid)
{
	task_struct *t = create_task(tid, tgid);
	t->host_memory = true;
	return t;
}

u64 host_copy(void *kernel, user_addr_t user, u64 n, bool to_user)
{
	if (n == 0)
		return 0;
	if (!access_ok(user, n))
		return n;
	// The kernel's copy routines fault on an unmapped page instead of
	// crashing; the vector calls on this very process do the same.
	u64 done = 0;
	while (done < n) {
		iovec local{static_cast<u8 *>(kernel) + done, n - done};
		iovec remote{reinterpret_cast<void *>(user + done), n - done};
		ssize_t r = to_user ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
				    : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
		if (r <= 0) {
			// Up to the first unreadable page, byte-exact: retry what
			// lies before the next page boundary one page at a time.
			const u64 a = user + done;
			const u64 to_page = PAGE_SIZE - (a % PAGE_SIZE);
			if (to_page < n - done) {
				iovec l2{static_cast<u8 *>(kernel) + done, to_page};
				iovec r2{reinterpret_cast<void *>(a), to_page};
				ssize_t r3 = to_user ? process_vm_writev(getpid(), &l2, 1, &r2, 1, 0)
						     : process_vm_readv(getpid(), &l2, 1, &r2, 1, 0);
				if (r3 == static_cast<ssize_t>(to_page)) {
					done += to_page;
					continue;
				}
			}
			break;
		}
		done += static_cast<u64>(r);
	}
	return n - done;
}

// ---- shared memory ----

void *shared_alloc(size_t size) { return kshared::alloc(size); }
bool shared_free(const void *addr) { return kshared::release(addr); }
long shared_allocations() { return kshared::allocations(); }

}  // namespace sim

// ---- what the in-process devices ask of the sim ----

namespace inproc {

bool backend_injected_failure(fail_point point, int *err)
{
	sim::sim_device_state &s = sim::state();
	std::lock_guard g(s.lock);
	sim::injected &f = s.fail[static_cast<int>(point)];
	if (f.countdown == 0)
		return false;
	if (--f.countdown != 0)
		return false;
	*err = f.err;
	return true;
}

// A character-special node on the device file system.
struct inode *backend_new_node_inode(umode_t mode)
{
	sim::inode_spec shape;
	shape.mode = mode;
	return sim::new_inode(sim::new_super_block(sim::DEVTMPFS_MAGIC, 5), shape);
}

struct file *backend_new_device_file(const std::string &path, struct inode *inode)
{
	return sim::new_path_file(path, nullptr, inode);
}

// The sim's process state owns its files until the next reset.
void backend_free_device_file(struct file *) {}

// The calling host thread as a user-space task of this program: the first
// host thread to call is the process's main thread, the later ones are its
// other threads.
task_struct *backend_user_task()
{
	constexpr s32 FIRST_HOST_TID = 4000;
	struct host_thread {
		task_struct *task = nullptr;
		u64 generation = 0;
	};
	thread_local host_thread t_host;
	sim::sim_device_state &s = sim::state();
	std::lock_guard g(s.lock);
	if (t_host.task && t_host.generation == s.generation)
		return t_host.task;
	if (s.host_tgid == 0) {
		s.host_tgid = FIRST_HOST_TID;
		s.next_host_tid = FIRST_HOST_TID;
	}
	t_host.task = sim::create_host_task(s.next_host_tid++, s.host_tgid);
	t_host.generation = s.generation;
	return t_host.task;
}

task_struct *backend_swap_current(task_struct *task)
{
	task_struct *before = get_current();
	sim::set_current(task);
	return before;
}

}  // namespace inproc
