// Character devices, the device class and its nodes, the open files of a
// node, and the mapping of driver memory into the address space of the
// process that maps a device file.
#pragma once

#include <sys/types.h>

#include "driver/kernel/dcache.h"
#include "driver/kernel/fs.h"
#include "driver/kernel/types.h"
#include "driver/kernel/uaccess.h"

struct module;

// ---- device numbers ----

// A 12-bit major and a 20-bit minor, packed as the kernel packs them. The C
// library already names the type dev_t (wider, and holding the same values),
// so the kernel layer uses its declaration.
constexpr unsigned int MINORBITS = 20;
constexpr dev_t MINORMASK = (dev_t{1} << MINORBITS) - 1;
constexpr unsigned int MAJOR(dev_t dev) { return static_cast<unsigned int>(dev >> MINORBITS); }
constexpr unsigned int MINOR(dev_t dev) { return static_cast<unsigned int>(dev & MINORMASK); }
constexpr dev_t MKDEV(unsigned int major, unsigned int minor)
{
	return (static_cast<dev_t>(major) << MINORBITS) | minor;
}

using umode_t = u16;

// ---- open files of device nodes ----

// The node a file was opened through is file_inode(file) (dcache.h).
unsigned int iminor(const struct inode *inode);
unsigned int imajor(const struct inode *inode);

// file->private_data: the driver's own word per open file, null at open.
void *file_private_data(const struct file *filp);
void file_set_private_data(struct file *filp, void *data);

// ---- mappings of device files ----

// Page protections a mapping's pages can get.
struct pgprot_t {
	u64 pgprot;
};
constexpr u64 PTE_USER_READ = 0x1;
constexpr u64 PTE_USER_WRITE = 0x2;
// User read-write, never executable.
constexpr pgprot_t PAGE_SHARED{PTE_USER_READ | PTE_USER_WRITE};
// User read-only, never executable.
constexpr pgprot_t PAGE_READONLY{PTE_USER_READ};

// vma->vm_flags, as the kernel numbers them.
constexpr unsigned long VM_READ = 0x1;
constexpr unsigned long VM_WRITE = 0x2;
constexpr unsigned long VM_EXEC = 0x4;
constexpr unsigned long VM_SHARED = 0x8;
constexpr unsigned long VM_MAYREAD = 0x10;
constexpr unsigned long VM_MAYWRITE = 0x20;

constexpr unsigned int PAGE_SHIFT = 12;

// The new area of a mmap of a device file, as the driver's mmap operation
// sees it: [vm_start, vm_end) in the mapping process's address space, the
// file offset in pages, the flags and the protection its pages will get.
struct vm_area_struct {
	unsigned long vm_start;
	unsigned long vm_end;
	unsigned long vm_pgoff;
	unsigned long vm_flags;
	pgprot_t vm_page_prot;
};

// The page frame behind the page of a vmalloc allocation that holds `addr`.
unsigned long vmalloc_to_pfn(const void *addr);

// Installs `size` bytes of page frames from `pfn` on at user address `addr`
// of `vma`, with protection `prot`. `addr` and `size` are whole pages inside
// the area. 0 or a negative errno; pages installed before a failure stay
// until the area is torn down.
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
		    pgprot_t prot);

// ---- file operations ----

// The operations of a character device. `owner` is kept loaded while any
// file opened through the device is open. A null operation is not offered.
struct file_operations {
	struct module *owner;
	int (*open)(struct inode *inode, struct file *filp);
	int (*release)(struct inode *inode, struct file *filp);
	int (*mmap)(struct file *filp, struct vm_area_struct *vma);
	long (*unlocked_ioctl)(struct file *filp, unsigned int cmd, unsigned long arg);
};

// ---- character devices ----

// Reserves `count` minors from `baseminor` under a major the kernel picks;
// the first device number goes to *dev. 0 or a negative errno.
int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned int count);

// A character device: the operations of `count` device numbers from `dev`.
struct cdev {
	struct module *owner;
	const struct file_operations *ops;
	dev_t dev;
	unsigned int count;
};

void cdev_init(struct cdev *cdev, const struct file_operations *fops);
// Makes the device live: opens of its numbers reach its operations from
// now on. 0 or a negative errno.
int cdev_add(struct cdev *cdev, dev_t dev, unsigned int count);
void cdev_del(struct cdev *cdev);

// ---- device classes and nodes ----

struct device;

// The kernel's struct class; `class` is a reserved word in C++.
struct device_class {
	const char *name;
	struct module *owner;
	// Called for every node created in the class: may set the node's mode
	// and may return a name to use instead of the device's (null: keep it).
	char *(*devnode)(struct device *dev, umode_t *mode);
};

// A new class, or an ERR_PTR value.
struct device_class *class_create(struct module *owner, const char *name);
void class_destroy(struct device_class *cls);

// Creates the node of device number `devt` in `cls`, named by the format;
// the device, or an ERR_PTR value.
struct device *device_create(struct device_class *cls, struct device *parent, dev_t devt, void *drvdata,
			     const char *fmt, ...);
void device_destroy(struct device_class *cls, dev_t devt);
