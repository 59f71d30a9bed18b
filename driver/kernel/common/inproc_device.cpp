// The module loader, character devices, device classes and nodes, device
// files and their mappings, and the user-space calls over them, for every
// backend whose devices live inside the program.
#include "driver/kernel/common/inproc_device.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "driver/kernel/common/shared_memory.h"
#include "driver/kernel/cpumask.h"
#include "driver/kernel/err.h"
#include "driver/kernel/printk.h"
#include "driver/kernel/user_device.h"

// A node of a class.
struct device {
	struct device_class *cls;
	dev_t devt;
	// The key vfs_open searches by, without the /dev/ prefix; device_create refuses a name already
	// taken.
	std::string name;
	umode_t mode;
	void *drvdata;
	struct inode *inode;  // the backend owns it
};

namespace inproc {
namespace {

// The kernel hands out dynamic majors from the top of this range down.
constexpr unsigned int DYNAMIC_MAJOR_HIGH = 254;
// Both ends are included, so 21 majors can be handed out.
constexpr unsigned int DYNAMIC_MAJOR_LOW = 234;
// The mode devtmpfs gives a node whose class sets none.
constexpr umode_t DEFAULT_NODE_MODE = 0600;
// The file-type bits of a character device; with the default mode the inode gets 0020600.
constexpr umode_t S_IFCHR_BITS = 0020000;

// cls.name points into the name beside it, and drivers hold pointers to cls, so a record must not
// move. The list owns it through a unique_ptr for that reason.
struct class_record {
	struct device_class cls;
	std::string name;
};

struct module_record {
	// Set only after init has succeeded, and cleared before exit runs.
	bool loaded = false;
	// One for each device file whose operations name this module as owner; unload_module refuses
	// while it is above zero.
	long refcount = 0;
	// Each parameter's text at program start, restored at every load.
	std::vector<std::string> defaults;
	// Needed besides the vector, since a module without parameters has an empty list even after
	// its defaults were taken.
	bool defaults_taken = false;
};

struct devfile {
	struct file *filp;    // the backend's file
	struct device *node;  // the node it was opened through (nodes outlive open files)
	struct inode *inode;
	const struct file_operations *fops;
	// The driver's own pointer, reached through file_private_data and file_set_private_data.
	void *private_data = nullptr;
	// Fixed by the open flags; a writable mapping needs it.
	bool writable = false;
	bool closed = false;  // the descriptor's reference is gone
	// Opening a file and mapping it twice gives 3. Closing then leaves 2, and the driver's release
	// waits for the second unmap.
	long refs = 1;        // the descriptor and each mapping
};

// Keyed by start address in device_state. bytes is already rounded up to whole pages, and the
// mapping owns one reference on filp.
struct mapping {
	size_t bytes;
	struct file *filp;
};

struct device_state {
	// Never held while a driver operation runs: the driver takes its own
	// locks and calls back into the kernel layer.
	std::mutex lock;
	std::vector<chrdev_region_info> regions;
	// A cdev covering several numbers appears once under each of them.
	std::map<dev_t, struct cdev *> cdevs;  // every live device number
	std::list<std::unique_ptr<class_record>> classes;
	std::list<std::unique_ptr<struct device>> nodes;
	std::map<const struct file *, devfile> files;
	std::map<const struct inode *, dev_t> inodes;  // of every node
	std::map<uintptr_t, mapping> mappings;
	std::map<const struct module *, module_record> modules;
};

device_state &state()
{
	// Built on first use, because g_defaults_taken needs it during static initialisation.
	static device_state s;
	return s;
}

// Creates an empty record at the first mention of a module. References stay valid while the lock
// is dropped, since map nodes do not move and no code here erases them.
module_record &module_locked(device_state &s, const struct module *mod) { return s.modules[mod]; }

// A parameter's text as its getter prints it, without the newline.
std::string param_text(const struct kernel_param *kp)
{
	char buf[4096] = {};
	// A missing getter or a negative result gives an empty text. A getter that prints "5" and a
	// newline yields "5", which can be passed back to the setter.
	int n = kp->ops->get ? kp->ops->get(buf, kp) : 0;
	std::string t(buf, static_cast<size_t>(std::max(n, 0)));
	while (!t.empty() && t.back() == '\n')
		t.pop_back();
	return t;
}

const struct kernel_param *find_param(const struct module *mod, const std::string &name)
{
	for (unsigned int i = 0; i < mod->num_kp; ++i)
		if (name == mod->kp[i].name)
			return &mod->kp[i];
	return nullptr;
}

void take_defaults(module_record &m, const struct module *mod)
{
	// A second call must change nothing, or values set by a load would be taken for the initial
	// ones.
	if (m.defaults_taken)
		return;
	for (unsigned int i = 0; i < mod->num_kp; ++i)
		m.defaults.push_back(param_text(&mod->kp[i]));
	m.defaults_taken = true;
}

// The parameter texts of the program's own module, before anything changes
// them.
[[maybe_unused]] const bool g_defaults_taken = (take_param_defaults(THIS_MODULE), true);

// Drops one reference of an open device file; true at the last, when the
// caller must run finish_release without the lock.
bool put_file_locked(device_state &s, struct file *filp)
{
	// Only counts down; the entry stays in the table so that the driver can still use the file
	// during release. An unknown file gives false.
	auto it = s.files.find(filp);
	return it != s.files.end() && --it->second.refs == 0;
}

// The driver's release of a file whose last reference is gone (the file
// still answers file_private_data meanwhile), then the file and the module
// reference it held go.
int finish_release(struct file *filp)
{
	device_state &s = state();
	const struct file_operations *fops;
	struct inode *inode;
	{
		std::lock_guard g(s.lock);
		devfile &f = s.files.at(filp);
		fops = f.fops;
		inode = f.inode;
	}
	// Runs between the two locked sections because release may call file_private_data, which takes
	// the same non-recursive lock.
	int ret = fops->release ? fops->release(inode, filp) : 0;
	{
		std::lock_guard g(s.lock);
		if (fops->owner)
			--s.modules[fops->owner].refcount;
		// The entry goes before the backend frees the file, so the table does not hold a dangling
		// key.
		s.files.erase(filp);
	}
	backend_free_device_file(filp);
	return ret;
}

devfile *find_file_locked(device_state &s, const struct file *filp)
{
	// The result may be used only under the lock, because a release on another thread can erase
	// the entry.
	auto it = s.files.find(filp);
	return it == s.files.end() ? nullptr : &it->second;
}

// The pages a driver's mmap operation installs, gathered while it runs: the
// driver installs a ring page by page, and one host mapping per run of
// neighbouring frames is what the area then gets. Nothing can see the area
// before the operation returns, so the pages are in place, as if installed
// one by one, when the program first can look.
struct page_run {
	unsigned long addr;
	// The first frame of the run; the following pages take consecutive frame numbers.
	unsigned long pfn;
	unsigned long size;
	bool readable;
	bool writable;
};
// Non-null only while vfs_mmap is inside a driver's mmap on this thread. Being thread-local, it
// keeps concurrent mmap calls from mixing their pages.
thread_local std::vector<page_run> *t_runs = nullptr;

int install_runs(const std::vector<page_run> &runs)
{
	// Stops at the first failure and leaves earlier runs in place; vfs_mmap then unmaps the whole
	// area.
	for (const page_run &r : runs) {
		int err = kshared::map_pfns(r.addr, r.pfn, r.size, r.readable, r.writable);
		if (err)
			return err;
	}
	return 0;
}

// An unloaded module's memory is gone: its parameters read their initial
// values again until the next load sets them.
void restore_defaults(const struct module *mod)
{
	device_state &s = state();
	// Copied out so that the parameter setters run without the lock.
	std::vector<std::string> defaults;
	{
		std::lock_guard g(s.lock);
		defaults = module_locked(s, mod).defaults;
	}
	// The second bound covers a module whose defaults were not taken.
	for (unsigned int i = 0; i < mod->num_kp && i < defaults.size(); ++i)
		mod->kp[i].ops->set(defaults[i].c_str(), &mod->kp[i]);
}

}  // namespace

void take_param_defaults(const struct module *mod)
{
	device_state &s = state();
	std::lock_guard g(s.lock);
	take_defaults(module_locked(s, mod), mod);
}

void reset()
{
	device_state &s = state();
	// Teardown goes from files to modules to tables. Files are collected under the lock and
	// released after it is dropped, since finish_release takes the lock itself.
	std::vector<struct file *> released;
	std::vector<std::pair<const struct module *, void (*)()>> loaded;
	{
		std::lock_guard g(s.lock);
		// A file whose descriptor is already closed lives on through its mappings alone, so it
		// reaches zero here. One still open reaches zero in the descriptor loop below, and so no
		// file is collected twice.
		for (auto &[addr, m] : s.mappings) {
			munmap(reinterpret_cast<void *>(addr), m.bytes);
			if (put_file_locked(s, m.filp))
				released.push_back(m.filp);
		}
		s.mappings.clear();
		std::vector<struct file *> descriptors;
		for (auto &[f, rec] : s.files)
			if (!rec.closed)
				descriptors.push_back(const_cast<struct file *>(f));
		for (struct file *f : descriptors) {
			s.files.at(f).closed = true;
			if (put_file_locked(s, f))
				released.push_back(f);
		}
	}
	for (struct file *f : released)
		finish_release(f);
	{
		std::lock_guard g(s.lock);
		// Marking modules as unloaded before their exit runs makes vfs_open refuse devices they
		// own.
		for (auto &[mod, m] : s.modules) {
			if (m.loaded)
				loaded.emplace_back(mod, mod->exit);
			m.loaded = false;
			m.refcount = 0;
		}
	}
	for (auto &[mod, exit] : loaded) {
		if (exit)
			exit();
		restore_defaults(mod);
	}
	// Removes whatever the exit functions left behind. The module records stay, because they hold
	// the parameter defaults for the next load.
	std::lock_guard g(s.lock);
	s.files.clear();
	s.inodes.clear();
	s.nodes.clear();
	s.classes.clear();
	s.cdevs.clear();
	s.regions.clear();
}

// ---- the module ----

int load_module(struct module *mod, const std::string &params)
{
	device_state &s = state();
	std::unique_lock g(s.lock);
	module_record &m = module_locked(s, mod);
	if (m.loaded)
		return -EEXIST;
	take_defaults(m, mod);
	// Starts from the initial values, so settings from an earlier load, even a failed one, do not
	// carry over.
	for (unsigned int i = 0; i < mod->num_kp; ++i)
		mod->kp[i].ops->set(m.defaults[i].c_str(), &mod->kp[i]);
	std::istringstream words(params);
	std::string word;
	// Words are split at white space, so a value cannot contain a blank.
	while (words >> word) {
		const size_t eq = word.find('=');
		const std::string name = word.substr(0, eq);
		const struct kernel_param *kp = find_param(mod, name);
		// An unknown name is only a warning, as in the kernel; a bad value for a known one fails
		// the load.
		if (!kp) {
			printk_level(4, "%s: unknown parameter '%s' ignored", mod->name, name.c_str());
			continue;
		}
		const std::string value = eq == std::string::npos ? std::string() : word.substr(eq + 1);
		// A word without "=" hands the setter null, while "name=" hands it an empty string, so the
		// setter can tell a bare flag from an empty value.
		int err = kp->ops->set(eq == std::string::npos ? nullptr : value.c_str(), kp);
		if (err) {
			printk_level(LOGLEVEL_ERR, "%s: '%s' invalid for parameter '%s'", mod->name, value.c_str(),
				     name.c_str());
			return err;
		}
	}
	// The lock is not held across init: init creates devices, which take it.
	g.unlock();
	int err = mod->init ? mod->init() : 0;
	g.lock();
	// Until this point vfs_open answers -ENXIO for devices owned by the module, even if init has
	// already created their nodes.
	if (err == 0)
		module_locked(s, mod).loaded = true;
	return err;
}

int unload_module(struct module *mod)
{
	device_state &s = state();
	std::unique_lock g(s.lock);
	module_record &m = module_locked(s, mod);
	if (!m.loaded)
		return -ENOENT;
	if (m.refcount > 0)
		return -EBUSY;
	// Cleared in the same locked section as the refcount check, so no open can slip in between the
	// check and exit.
	m.loaded = false;
	g.unlock();
	if (mod->exit)
		mod->exit();
	restore_defaults(mod);
	return 0;
}

bool module_loaded(const struct module *mod)
{
	device_state &s = state();
	std::lock_guard g(s.lock);
	return module_locked(s, mod).loaded;
}

long module_refcount(const struct module *mod)
{
	device_state &s = state();
	std::lock_guard g(s.lock);
	return module_locked(s, mod).refcount;
}

int write_param(struct module *mod, const std::string &name, const std::string &value)
{
	if (!module_loaded(mod))
		return -ENOENT;
	const struct kernel_param *kp = find_param(mod, name);
	if (!kp)
		return -ENOENT;
	// Tests the owner's write bit: mode 0644 passes, 0444 gives -EACCES.
	if (!(kp->perm & 0200))
		return -EACCES;
	return kp->ops->set(value.c_str(), kp);
}

std::string read_param(const struct module *mod, const std::string &name)
{
	const struct kernel_param *kp = find_param(mod, name);
	// An unknown parameter and one that prints nothing both read as empty; has_param tells them
	// apart.
	return kp ? param_text(kp) : std::string();
}

bool has_param(const struct module *mod, const std::string &name) { return find_param(mod, name) != nullptr; }

u16 param_mode(const struct module *mod, const std::string &name)
{
	const struct kernel_param *kp = find_param(mod, name);
	return kp ? kp->perm : 0;
}

std::vector<std::string> module_info(const struct module *mod, const std::string &key)
{
	std::vector<std::string> out;
	// Including the "=" keeps a key from matching a longer one. Key "license" turns "license=GPL"
	// into "GPL", and a repeated key yields all its values in order.
	const std::string prefix = key + "=";
	for (unsigned int i = 0; i < mod->num_modinfo; ++i) {
		const std::string entry = mod->modinfo[i];
		if (entry.compare(0, prefix.size(), prefix) == 0)
			out.push_back(entry.substr(prefix.size()));
	}
	return out;
}

// ---- devices ----

std::vector<chrdev_region_info> chrdev_regions()
{
	device_state &s = state();
	std::lock_guard g(s.lock);
	// Returns a copy, so the caller can read it without the lock.
	return s.regions;
}

std::vector<dev_t> live_cdevs()
{
	device_state &s = state();
	std::lock_guard g(s.lock);
	std::vector<dev_t> out;
	// The map is ordered, so the numbers come out ascending.
	for (auto &[d, c] : s.cdevs)
		out.push_back(d);
	return out;
}

std::vector<device_node_info> device_nodes()
{
	device_state &s = state();
	std::lock_guard g(s.lock);
	std::vector<device_node_info> out;
	for (auto &n : s.nodes)
		out.push_back({n->name, n->cls->name, n->devt, n->mode});
	return out;
}

std::vector<std::string> device_classes()
{
	device_state &s = state();
	std::lock_guard g(s.lock);
	std::vector<std::string> out;
	for (auto &c : s.classes)
		out.push_back(c->name);
	return out;
}

// ---- device files ----

struct file *vfs_open(const std::string &name, int flags, int *err)
{
	device_state &s = state();
	std::unique_lock g(s.lock);
	auto node = std::find_if(s.nodes.begin(), s.nodes.end(), [&](auto &n) { return n->name == name; });
	if (node == s.nodes.end()) {
		*err = -ENOENT;
		return nullptr;
	}
	// A node can exist without a live cdev behind its number; that is -ENXIO, whereas a missing
	// node is -ENOENT.
	auto cdev = s.cdevs.find((*node)->devt);
	if (cdev == s.cdevs.end()) {
		*err = -ENXIO;
		return nullptr;
	}
	const struct file_operations *fops = cdev->second->ops;
	if (fops->owner) {
		module_record &m = module_locked(s, fops->owner);
		if (!m.loaded) {
			*err = -ENXIO;
			return nullptr;
		}
		// Taken before the lock is dropped, so an unload from here on gets -EBUSY. Each failure
		// path below has to give it back.
		++m.refcount;
	}
	struct inode *inode = (*node)->inode;
	const std::string path = "/dev/" + (*node)->name;
	g.unlock();
	struct file *f = backend_new_device_file(path, inode);
	g.lock();
	if (!f) {
		if (fops->owner)
			--module_locked(s, fops->owner).refcount;
		*err = -ENOMEM;
		return nullptr;
	}
	devfile rec;
	rec.filp = f;
	rec.node = node->get();
	rec.inode = inode;
	rec.fops = fops;
	// Access modes are values and not single bits, so the flags are masked first; O_WRONLY and
	// O_RDWR both count as writable.
	rec.writable = (flags & O_ACCMODE) != O_RDONLY;
	// The file must be in the table before the driver's open runs, or file_set_private_data would
	// not find it.
	s.files.emplace(f, std::move(rec));
	g.unlock();

	int ret = fops->open ? fops->open(inode, f) : 0;

	g.lock();
	if (ret != 0) {
		// The file never existed for the program, and release is not
		// called for a failed open.
		s.files.erase(f);
		if (fops->owner)
			--module_locked(s, fops->owner).refcount;
		g.unlock();
		backend_free_device_file(f);
		*err = ret;
		return nullptr;
	}
	*err = 0;
	return f;
}

int vfs_close(struct file *filp)
{
	device_state &s = state();
	bool last;
	{
		std::lock_guard g(s.lock);
		devfile *f = find_file_locked(s, filp);
		// A second close fails even while mappings keep the file's entry alive.
		if (!f || f->closed)
			return -EBADF;
		f->closed = true;
		last = put_file_locked(s, filp);
	}
	// The driver's release result is returned only if this was the last reference; with mappings
	// left the close reports 0.
	return last ? finish_release(filp) : 0;
}

long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	const struct file_operations *fops;
	{
		device_state &s = state();
		std::lock_guard g(s.lock);
		devfile *f = find_file_locked(s, filp);
		if (!f || f->closed)
			return -EBADF;
		// Copied out because the table entry must not be used once the lock is gone.
		fops = f->fops;
	}
	// Not under the lock: control commands run concurrently, as in the
	// kernel (the driver serialises what it must).
	if (!fops->unlocked_ioctl)
		return -ENOTTY;
	return fops->unlocked_ioctl(filp, cmd, arg);
}

void *vfs_mmap(struct file *filp, size_t len, int prot, off_t offset, int *err)
{
	device_state &s = state();
	std::unique_lock g(s.lock);
	devfile *f = find_file_locked(s, filp);
	if (!f || f->closed) {
		*err = -EBADF;
		return nullptr;
	}
	// The offset must be a multiple of the page size, while the length may be any non-zero value
	// and is rounded up below.
	if (len == 0 || offset < 0 || offset % static_cast<off_t>(PAGE_SIZE) != 0) {
		*err = -EINVAL;
		return nullptr;
	}
	if ((prot & PROT_WRITE) && !f->writable) {
		*err = -EACCES;
		return nullptr;
	}
	const struct file_operations *fops = f->fops;
	if (!fops->mmap) {
		*err = -ENODEV;
		return nullptr;
	}
	// Read now, since f is not to be touched after the lock is dropped.
	const bool may_write = f->writable;
	// The area holds a reference on the file from now on, so a close
	// meanwhile cannot release it under the driver's mmap.
	++f->refs;
	g.unlock();

	// With 4096-byte pages a length of 5000 becomes 8192.
	const size_t bytes = (len + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
	// A fresh range of this process's address space. Pages the driver does
	// not install stay inaccessible.
	void *base = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	// Stands if the address range cannot be reserved; otherwise the driver's result replaces it.
	int ret = -ENOMEM;
	struct vm_area_struct vma{};
	if (base != MAP_FAILED) {
		vma.vm_start = reinterpret_cast<unsigned long>(base);
		vma.vm_end = vma.vm_start + bytes;
		// Drivers see the offset in pages: with 4096-byte pages, byte offset 8192 arrives as 2.
		vma.vm_pgoff = static_cast<unsigned long>(offset) >> PAGE_SHIFT;
		// The MAY bits tell what the file's open mode permits, the plain bits what this call asked
		// for.
		vma.vm_flags = VM_SHARED | VM_MAYREAD | (may_write ? VM_MAYWRITE : 0) |
			       ((prot & PROT_READ) ? VM_READ : 0) | ((prot & PROT_WRITE) ? VM_WRITE : 0) |
			       ((prot & PROT_EXEC) ? VM_EXEC : 0);
		vma.vm_page_prot = (prot & PROT_WRITE) ? PAGE_SHARED : PAGE_READONLY;
		std::vector<page_run> runs;
		// Makes remap_pfn_range on this thread collect pages instead of mapping them. It points at
		// a local vector, so it is cleared as soon as the driver returns.
		t_runs = &runs;
		ret = fops->mmap(filp, &vma);
		t_runs = nullptr;
		if (ret == 0)
			ret = install_runs(runs);
		// The kernel tears a failed area down, with whatever the driver
		// installed in it.
		if (ret != 0)
			munmap(base, bytes);
	}

	g.lock();
	if (ret != 0) {
		// If the descriptor was closed during the driver's mmap, this is the last reference and
		// the release falls to this call.
		const bool last = put_file_locked(s, filp);
		g.unlock();
		if (last)
			finish_release(filp);
		*err = ret;
		return nullptr;
	}
	// The reference taken before the driver ran now belongs to this entry, and vfs_munmap drops
	// it.
	s.mappings[vma.vm_start] = {bytes, filp};
	*err = 0;
	return base;
}

int vfs_munmap(void *addr, size_t len)
{
	device_state &s = state();
	bool last;
	struct file *filp;
	{
		std::lock_guard g(s.lock);
		auto it = s.mappings.find(reinterpret_cast<uintptr_t>(addr));
		const size_t bytes = (len + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
		// Only a whole mapping can be removed, from its exact start. The length is rounded as in
		// vfs_mmap, so the caller may pass the one it mapped with.
		if (it == s.mappings.end() || it->second.bytes != bytes)
			return -EINVAL;
		filp = it->second.filp;
		munmap(addr, bytes);
		s.mappings.erase(it);
		last = put_file_locked(s, filp);
	}
	if (last)
		finish_release(filp);
	return 0;
}

}  // namespace inproc

// ---- the kernel layer ----

namespace {

dev_t inode_rdev(const struct inode *inode)
{
	inproc::device_state &s = inproc::state();
	std::lock_guard g(s.lock);
	auto it = s.inodes.find(inode);
	// An unknown inode gives 0, which iminor and imajor then report as minor 0 and major 0.
	return it == s.inodes.end() ? 0 : it->second;
}

}  // namespace

unsigned int iminor(const struct inode *inode) { return MINOR(inode_rdev(inode)); }
unsigned int imajor(const struct inode *inode) { return MAJOR(inode_rdev(inode)); }

void *file_private_data(const struct file *filp)
{
	inproc::device_state &s = inproc::state();
	// Takes the device lock, so code that holds it must not call this. An unknown file gives null.
	std::lock_guard g(s.lock);
	inproc::devfile *f = inproc::find_file_locked(s, filp);
	return f ? f->private_data : nullptr;
}

void file_set_private_data(struct file *filp, void *data)
{
	inproc::device_state &s = inproc::state();
	std::lock_guard g(s.lock);
	// Does nothing for a file that is not in the table.
	if (inproc::devfile *f = inproc::find_file_locked(s, filp))
		f->private_data = data;
}

int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
		    pgprot_t prot)
{
	int err;
	if (inproc::backend_injected_failure(inproc::fail_point::remap_pfn_range, &err))
		return err;
	// The range must be whole pages inside the area; the last test catches an addr + size that
	// wraps past zero.
	if (size == 0 || addr % PAGE_SIZE != 0 || size % PAGE_SIZE != 0 || addr < vma->vm_start ||
	    addr + size > vma->vm_end || addr + size < addr)
		return -EINVAL;
	const bool readable = prot.pgprot & PTE_USER_READ, writable = prot.pgprot & PTE_USER_WRITE;
	int fd;
	off_t offset;
	// Checks that shared memory backs the whole range of frames, so a bad frame number fails at
	// this call and not later in install_runs.
	if (!kshared::pfn_file(pfn, size / PAGE_SIZE, &fd, &offset))
		return -EFAULT;
	std::vector<inproc::page_run> *runs = inproc::t_runs;
	if (!runs)
		return kshared::map_pfns(addr, pfn, size, readable, writable);
	if (!runs->empty()) {
		inproc::page_run &last = runs->back();
		// Extends the last run if addresses and frames both continue, the protection is the same
		// and one file backs the joined range. With 4096-byte pages, frame 10 followed by frame 11
		// at the next page becomes one run of 8192 bytes.
		if (last.addr + last.size == addr && last.pfn + last.size / PAGE_SIZE == pfn && last.readable == readable &&
		    last.writable == writable && kshared::pfn_file(last.pfn, (last.size + size) / PAGE_SIZE, &fd, &offset)) {
			last.size += size;
			return 0;
		}
	}
	// Callers expect an error number, so a failed allocation must not leave as an exception.
	try {
		runs->push_back({addr, pfn, size, readable, writable});
	} catch (...) {
		return -ENOMEM;
	}
	return 0;
}

int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name)
{
	int err;
	if (inproc::backend_injected_failure(inproc::fail_point::alloc_chrdev_region, &err))
		return err;
	inproc::device_state &s = inproc::state();
	std::lock_guard g(s.lock);
	// Takes the highest free major: the first caller gets 254, the next 253. A region occupies its
	// whole major here, whatever minors it covers.
	for (unsigned int major = inproc::DYNAMIC_MAJOR_HIGH; major >= inproc::DYNAMIC_MAJOR_LOW; --major) {
		bool used = std::any_of(s.regions.begin(), s.regions.end(),
					[&](const inproc::chrdev_region_info &r) { return MAJOR(r.first) == major; });
		if (used)
			continue;
		*dev = MKDEV(major, baseminor);
		s.regions.push_back({*dev, count, name});
		return 0;
	}
	return -EBUSY;
}

void unregister_chrdev_region(dev_t from, unsigned int count)
{
	inproc::device_state &s = inproc::state();
	std::lock_guard g(s.lock);
	// Both first number and count must match the allocation; otherwise nothing is removed.
	std::erase_if(s.regions,
		      [&](const inproc::chrdev_region_info &r) { return r.first == from && r.count == count; });
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	*cdev = {};
	// Set after the wipe above, which clears any earlier state of the cdev.
	cdev->ops = fops;
}

int cdev_add(struct cdev *cdev, dev_t dev, unsigned int count)
{
	int err;
	if (inproc::backend_injected_failure(inproc::fail_point::cdev_add, &err))
		return err;
	inproc::device_state &s = inproc::state();
	std::lock_guard g(s.lock);
	// All numbers are checked before the first is entered, so a conflict leaves the table
	// unchanged.
	for (unsigned int i = 0; i < count; ++i)
		if (s.cdevs.count(dev + i))
			return -EBUSY;
	cdev->dev = dev;
	cdev->count = count;
	for (unsigned int i = 0; i < count; ++i)
		s.cdevs[dev + i] = cdev;
	return 0;
}

void cdev_del(struct cdev *cdev)
{
	inproc::device_state &s = inproc::state();
	std::lock_guard g(s.lock);
	// Removes every number that leads to this cdev, and nothing if it was not added. Files already
	// open keep the operations they were opened with.
	std::erase_if(s.cdevs, [&](const auto &entry) { return entry.second == cdev; });
}

struct device_class *class_create(struct module *owner, const char *name)
{
	int err;
	if (inproc::backend_injected_failure(inproc::fail_point::class_create, &err))
		return ERR_PTR<struct device_class>(err);
	inproc::device_state &s = inproc::state();
	std::lock_guard g(s.lock);
	for (auto &c : s.classes)
		if (c->name == name)
			return ERR_PTR<struct device_class>(-EEXIST);
	auto rec = std::make_unique<inproc::class_record>();
	rec->name = name;
	// Points at the record's own copy, so the caller's string need not live on.
	rec->cls.name = rec->name.c_str();
	rec->cls.owner = owner;
	// A driver that wants to choose node names or modes sets this before it calls device_create.
	rec->cls.devnode = nullptr;
	s.classes.push_back(std::move(rec));
	return &s.classes.back()->cls;
}

void class_destroy(struct device_class *cls)
{
	// Accepts the result of a failed class_create, so cleanup code need not test it.
	if (IS_ERR_OR_NULL(cls))
		return;
	inproc::device_state &s = inproc::state();
	std::lock_guard g(s.lock);
	s.classes.remove_if([&](const auto &c) { return &c->cls == cls; });
}

struct device *device_create(struct device_class *cls, struct device *, dev_t devt, void *drvdata, const char *fmt,
			     ...)
{
	int err;
	if (inproc::backend_injected_failure(inproc::fail_point::device_create, &err))
		return ERR_PTR<struct device>(err);
	char name[64];
	va_list ap;
	va_start(ap, fmt);
	kvsnprintf(name, sizeof name, fmt, ap);
	va_end(ap);
	auto node = std::make_unique<struct device>();
	node->cls = cls;
	node->devt = devt;
	node->name = name;
	node->mode = 0;
	node->drvdata = drvdata;
	// The class can replace the name and set the mode, so the duplicate check below has to use the
	// final name.
	if (cls->devnode) {
		char *other = cls->devnode(node.get(), &node->mode);
		if (other)
			node->name = other;
	}
	// Zero means that the class chose no mode.
	if (node->mode == 0)
		node->mode = inproc::DEFAULT_NODE_MODE;
	inproc::device_state &s = inproc::state();
	{
		std::lock_guard g(s.lock);
		for (auto &n : s.nodes)
			if (n->name == node->name)
				return ERR_PTR<struct device>(-EEXIST);
	}
	node->inode = inproc::backend_new_node_inode(inproc::S_IFCHR_BITS | node->mode);
	if (!node->inode)
		return ERR_PTR<struct device>(-ENOMEM);
	std::lock_guard g(s.lock);
	// Entered together with the node under one lock, so a node that can be found has a number for
	// iminor and imajor.
	s.inodes[node->inode] = devt;
	s.nodes.push_back(std::move(node));
	return s.nodes.back().get();
}

void device_destroy(struct device_class *cls, dev_t devt)
{
	inproc::device_state &s = inproc::state();
	std::lock_guard g(s.lock);
	// Removes each node with this class and number, along with its inode's entry; the inode itself
	// stays with the backend.
	s.nodes.remove_if([&](const auto &n) {
		if (n->cls != cls || n->devt != devt)
			return false;
		s.inodes.erase(n->inode);
		return true;
	});
}

// ---- the user-space calls ----

namespace {

// Runs a call as the calling thread's own task, as a system call runs in
// the context of its caller.
struct as_user_task {
	// The task that was current before; the destructor puts it back on every way out of the call.
	task_struct *saved;
	as_user_task() : saved(inproc::backend_swap_current(inproc::backend_user_task())) {}
	~as_user_task() { inproc::backend_swap_current(saved); }
	as_user_task(const as_user_task &) = delete;
	as_user_task &operator=(const as_user_task &) = delete;
};

}  // namespace

int user_module_load(const char *params)
{
	// Loading twice counts as success here, unlike in load_module, which returns -EEXIST.
	if (inproc::module_loaded(THIS_MODULE))
		return 0;
	as_user_task as;
	return inproc::load_module(THIS_MODULE, params ? params : "");
}

bool user_module_loaded() { return inproc::module_loaded(THIS_MODULE); }

int user_module_unload()
{
	as_user_task as;
	return inproc::unload_module(THIS_MODULE);
}

int user_module_param(const char *name, char *buf, size_t size)
{
	if (!inproc::module_loaded(THIS_MODULE) || !inproc::has_param(THIS_MODULE, name))
		return -ENOENT;
	const std::string text = inproc::read_param(THIS_MODULE, name);
	if (size == 0)
		return -EINVAL;
	// Leaves room for the NUL: with size 4 the text "12345" is stored as "123" and the result is
	// 3.
	const size_t n = std::min(size - 1, text.size());
	memcpy(buf, text.data(), n);
	buf[n] = '\0';
	return static_cast<int>(n);
}

int user_module_param_set(const char *name, const char *value)
{
	as_user_task as;
	return inproc::write_param(THIS_MODULE, name, value);
}

unsigned int user_possible_cpus() { return nr_cpu_ids(); }

struct file *user_open(const char *name, int *err)
{
	as_user_task as;
	// Opens for reading and writing, so that user_mmap can ask for a writable mapping.
	return inproc::vfs_open(name, O_RDWR, err);
}

int user_close(struct file *filp)
{
	as_user_task as;
	return inproc::vfs_close(filp);
}

long user_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	as_user_task as;
	return inproc::vfs_ioctl(filp, cmd, arg);
}

void *user_mmap(struct file *filp, size_t len, bool writable, off_t offset, int *err)
{
	as_user_task as;
	return inproc::vfs_mmap(filp, len, PROT_READ | (writable ? PROT_WRITE : 0), offset, err);
}

int user_munmap(void *addr, size_t len)
{
	// Needed here too, because dropping the last mapping of a closed file runs the driver's
	// release.
	as_user_task as;
	return inproc::vfs_munmap(addr, len);
}
