// The live backend's side of the in-process devices
// (common/inproc_device.cpp): the driver runs inside dravik, so its devices
// are objects of this process, opened, mapped and commanded by dravik's own
// threads, each the user-space task of itself.
#include <memory>
#include <mutex>
#include <vector>

#include "driver/kernel/common/inproc_device.h"
#include "driver/kernel/live/live.h"
#include "driver/kernel/live/live_fs.h"

namespace {

constexpr unsigned long DEVTMPFS_MAGIC = 0x01021994;  // a tmpfs

struct node_inodes {
	std::mutex lock;
	std::vector<std::unique_ptr<struct inode>> inodes;  // nodes live as long as the program
};

node_inodes &nodes()
{
	static node_inodes n;
	return n;
}

}  // namespace

namespace inproc {

// Nothing is made to fail on purpose here.
bool backend_injected_failure(fail_point, int *) { return false; }

struct inode *backend_new_node_inode(umode_t mode)
{
	try {
		auto ino = std::make_unique<struct inode>();
		ino->known = true;
		ino->st.st_mode = mode;
		ino->sb.magic = DEVTMPFS_MAGIC;
		node_inodes &n = nodes();
		std::lock_guard g(n.lock);
		n.inodes.push_back(std::move(ino));
		return n.inodes.back().get();
	} catch (...) {
		return nullptr;
	}
}

struct file *backend_new_device_file(const std::string &path, struct inode *inode)
{
	try {
		auto *f = new struct file;
		f->kind = file::kind_t::device;
		f->node_inode = inode;
		f->ino.path = path;
		f->refs = 1;
		return f;
	} catch (...) {
		return nullptr;
	}
}

void backend_free_device_file(struct file *filp) { delete filp; }

task_struct *backend_user_task() { return live::this_thread_task(); }

task_struct *backend_swap_current(task_struct *task)
{
	task_struct *before = live::swap_current(task);
	return before;
}

}  // namespace inproc
