// Controls of the sim's module loader, character devices, device files,
// mappings and tracepoint registry. Tests and the demo only; the driver
// reaches all of this through driver/kernel/device.h, module.h and
// tracepoint.h.
//
// The devices themselves are the in-process devices every such backend
// shares (common/inproc_device.h); the sim adds failures on demand and
// host tasks for the user-space calls.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include "driver/kernel/common/inproc_device.h"
#include "driver/kernel/device.h"
#include "driver/kernel/module.h"
#include "driver/kernel/sim/sim_sched.h"
#include "driver/kernel/types.h"

namespace sim {

// ---- the module ----

// Loads `mod` as the kernel does: every parameter back to the value it had
// when the program started, then the "name=value" words of `params`
// (separated by spaces; a bare name sets a bool), then init. 0, the error
// of a refused parameter, or init's error (the module stays unloaded).
// -EEXIST when it is loaded already.
int load_module(struct module *mod, const std::string &params = "");
// Runs the exit routine: 0, -ENOENT when not loaded, -EBUSY while a file
// opened through one of its devices is open (or mapped).
int unload_module(struct module *mod);
bool module_loaded(const struct module *mod);
// Files and mappings that keep the module loaded.
long module_refcount(const struct module *mod);

// The parameter files: a write runs the parameter's setter (0 or its
// error; -EACCES for a read-only parameter, -ENOENT for an unknown name or
// a module that is not loaded). A read returns the getter's text, or ""
// for an unknown name.
int write_param(struct module *mod, const std::string &name, const std::string &value);
std::string read_param(const struct module *mod, const std::string &name);
// The mode of a parameter file (0444, 0644), 0 for an unknown name.
u16 param_mode(const struct module *mod, const std::string &name);
// The module information, "key=value" each; values of `key` only.
std::vector<std::string> module_info(const struct module *mod, const std::string &key);

// ---- devices ----

using chrdev_region_info = inproc::chrdev_region_info;
std::vector<chrdev_region_info> chrdev_regions();
// Device numbers whose character device is live (cdev_add).
std::vector<dev_t> live_cdevs();

using device_node_info = inproc::device_node_info;
std::vector<device_node_info> device_nodes();
std::vector<std::string> device_classes();

// Makes the nth call from now (1 = the next) of one kernel operation fail.
using fail_point = inproc::fail_point;
void fail_at(fail_point point, unsigned int nth, int err = -ENOMEM);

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
// The driver's word for the file.
void *file_private(const struct file *filp);

// A task whose user memory is this program's own memory: copies to and
// from its user addresses read and write the host addresses, and fail
// where the host has nothing mapped (as with an unmapped user page).
task_struct *create_host_task(s32 tid, s32 tgid);
// The user-memory copy of a host task: `n` bytes between `kernel` and the
// host address `user`, in order, stopping at the first page the host cannot
// read (or write). Returns the bytes not copied.
u64 host_copy(void *kernel, user_addr_t user, u64 n, bool to_user);

// CPU time of a task, as task_cputime_adjusted reports it.
void set_cputime(task_struct *task, u64 utime_ns, u64 stime_ns);

// ---- tracepoints ----

// Leaves a tracepoint out of the kernel's list, as a kernel built without
// it would; reset() brings every tracepoint back.
void hide_tracepoint(tracepoint_id id, bool hidden = true);
// The nth registration from now (1 = the next) on tracepoint `id` fails with
// `err`.
void fail_probe_register(tracepoint_id id, int err = -ENOMEM, unsigned int nth = 1);
// Registrations made through tracepoint_probe_register that succeeded.
unsigned long probe_registrations();
// Calls of synchronize_srcu(&tracepoint_srcu) so far.
unsigned long tracepoint_srcu_syncs();

// ---- shared memory ----

// vmalloc'd memory lives in shared memory (common/shared_memory.h) so that
// remap_pfn_range can show the same pages in a mapping: page-aligned,
// zero-filled, null when the host has no room. shared_free returns false
// for an address it did not give out.
void *shared_alloc(size_t size);
bool shared_free(const void *addr);
// Allocations of shared memory still live.
long shared_allocations();

}  // namespace sim
