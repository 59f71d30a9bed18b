// Devices as in-process objects: the module loader, character-device
// numbers and devices, device classes and their nodes, open device files
// with their mappings, and the user-space calls of user_device.h over them.
// The driver reaches all of this through driver/kernel/device.h, module.h and
// user_device.h; backends whose devices live inside the program (the sim,
// and the live backend, whose driver runs inside dravik) share this code.
//
// Device files are used the way system calls use them: open finds the node
// by name and runs the driver's open operation as the calling thread's task,
// mmap reserves a fresh range of this process's address space and lets the
// driver's mmap operation install pages there (remap_pfn_range maps the
// driver's shared memory, common/shared_memory.h), and so on. A mapping
// holds a reference on its file, so the driver's release runs at the last of
// close and munmap, as in the kernel.
//
// What differs between backends is behind the `backend_*` functions below,
// which every backend linking this file defines.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include "driver/kernel/device.h"
#include "driver/kernel/module.h"
#include "driver/kernel/types.h"

struct task_struct;

namespace inproc {

// Kernel operations a backend may make fail on purpose (the sim's fault
// injection).
enum class fail_point {
	alloc_chrdev_region,  // fails with `err`
	class_create,         // returns ERR_PTR(err)
	cdev_add,             // fails with `err`
	device_create,        // returns ERR_PTR(err)
	remap_pfn_range,      // fails with `err`
};

// ---- what each backend supplies ----

// True (with *err) when this call of `point` is to fail.
bool backend_injected_failure(fail_point point, int *err);
// The inode of a new character-special node; `mode` holds the type bits.
struct inode *backend_new_node_inode(umode_t mode);
// A new open file of the node at `path` ("/dev/dravik0") whose inode is
// `inode`, and its end once the driver has released it.
struct file *backend_new_device_file(const std::string &path, struct inode *inode);
void backend_free_device_file(struct file *filp);
// The calling thread's own user-space task, for the user-space calls.
task_struct *backend_user_task();
// Makes `task` the calling thread's current task; returns the one before.
task_struct *backend_swap_current(task_struct *task);

// ---- the module ----

// Loads `mod` as the kernel does: every parameter back to the value it had
// when the program started, then the "name=value" words of `params`
// (separated by spaces; a bare name sets a bool), then init. 0, the error
// of a refused parameter, or init's error (the module stays unloaded).
// -EEXIST when it is loaded already.
int load_module(struct module *mod, const std::string &params = "");
// Runs the exit routine: 0, -ENOENT when not loaded, -EBUSY while a file
// opened through one of its devices is open (or mapped). The parameters
// then read their initial values again.
int unload_module(struct module *mod);
bool module_loaded(const struct module *mod);
// Files and mappings that keep the module loaded.
long module_refcount(const struct module *mod);
// The parameter's text at program start, taken before anything changes it.
void take_param_defaults(const struct module *mod);

// The parameter files: a write runs the parameter's setter (0 or its
// error; -EACCES for a read-only parameter, -ENOENT for an unknown name or
// a module that is not loaded). A read returns the getter's text, or ""
// for an unknown name.
int write_param(struct module *mod, const std::string &name, const std::string &value);
std::string read_param(const struct module *mod, const std::string &name);
bool has_param(const struct module *mod, const std::string &name);
// The mode of a parameter file (0444, 0644), 0 for an unknown name.
u16 param_mode(const struct module *mod, const std::string &name);
// The module information, "key=value" each; values of `key` only.
std::vector<std::string> module_info(const struct module *mod, const std::string &key);

// ---- devices ----

struct chrdev_region_info {
	dev_t first;
	unsigned int count;
	std::string name;
};
std::vector<chrdev_region_info> chrdev_regions();
// Device numbers whose character device is live (cdev_add).
std::vector<dev_t> live_cdevs();

struct device_node_info {
	std::string name;  // "dravik0", ...
	std::string class_name;
	dev_t devt;
	umode_t mode;  // from the class's devnode callback; 0600 when it sets none
};
std::vector<device_node_info> device_nodes();
std::vector<std::string> device_classes();

// ---- device files, as system calls use them ----

// Opens the node `name` ("dravik0") with `flags` (O_RDONLY or O_RDWR) as the
// current task: null with *err = -ENOENT (no such node), -ENXIO (no live
// device behind it) or the driver's open result.
struct file *vfs_open(const std::string &name, int flags, int *err);
// Drops the descriptor's reference: 0, or the driver's release result when
// it was the last.
int vfs_close(struct file *filp);
long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
// Maps `len` bytes at file offset `offset` with PROT_READ / PROT_WRITE
// protection, shared. The address, or null with *err = -EINVAL (length 0,
// offset not page-aligned), -EACCES (write access to a file not opened for
// writing), -ENODEV (no mmap operation) or the driver's result.
void *vfs_mmap(struct file *filp, size_t len, int prot, off_t offset, int *err);
// Unmaps a whole mapping made by vfs_mmap: 0, or -EINVAL for anything else.
int vfs_munmap(void *addr, size_t len);

// Closes what is left open the way the kernel closes the files of an
// exiting process (mappings first, then descriptors), unloads every loaded
// module and forgets every device, class and number.
void reset();

}  // namespace inproc
