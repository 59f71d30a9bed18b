// Module start and stop, the parameters and the module information.
#include "driver/src/main/ppm_module.h"

#include <cerrno>

#include "driver/kernel/cpumask.h"
#include "driver/kernel/err.h"
#include "driver/kernel/mm.h"
#include "driver/kernel/printk.h"
#include "driver/kernel/rcu.h"
#include "driver/kernel/tracepoint.h"
#include "driver/src/main/ppm_device.h"
#include "driver/src/main/ppm_ioctl.h"
#include "driver/src/main/ppm_params.h"
#include "driver/src/main/ppm_tracepoint.h"
#include "driver/src/ppm_events/ppm_socket.h"

u32 g_ppm_numdevs;
u32 g_ppm_major;
struct device_class *g_ppm_class;
struct ppm_dev_entry *g_ppm_devs;

// The module owns the operations, so the kernel keeps it loaded while any
// device file is open.
const struct file_operations g_ppm_fops = {
	THIS_MODULE, ppm_open, ppm_release, ppm_mmap, ppm_ioctl,
};

// ---- parameters ----

namespace {

// Rings are indexed with 32-bit offsets and a record may end up to 8191
// bytes past the ring: above 2^30 that arithmetic would overflow 2^31.
constexpr unsigned long PPM_MAX_RING_BYTES = 1UL << 30;

}  // namespace

int set_g_buffer_bytes_dim(const char *val, const struct kernel_param *kp)
{
	unsigned long dim = 0;
	if (kstrtoul(val, 10, &dim) != 0) {
		pr_err("parsing of 'g_buffer_bytes_dim' failed!");
		return -EINVAL;
	}
	// A power of two and a multiple of the page size in one test: no bit
	// of (dim - 1) above the page bits may meet dim's only bit. Above 8192
	// so that a record header always fits before the slack.
	if (dim <= RING_SLACK_BYTES || (((dim - 1) | (PAGE_SIZE - 1)) & dim) != 0 || dim > PPM_MAX_RING_BYTES) {
		pr_err("the specified per-CPU ring buffer dimension (%lu) is not allowed! Please use a power of 2 and a multiple of the actual page_size (%lu)!",
		       dim, static_cast<unsigned long>(PAGE_SIZE));
		return -EINVAL;
	}
	return param_set_ulong(val, kp);
}

const struct kernel_param_ops g_buffer_bytes_dim_ops = {set_g_buffer_bytes_dim, param_get_ulong};

namespace {

const struct kernel_param g_ppm_params[] = {
	{"verbose", &param_ops_bool, 0444, &verbose},
	{"max_consumers", &param_ops_uint, 0444, &max_consumers},
	{"g_buffer_bytes_dim", &g_buffer_bytes_dim_ops, 0644, &g_buffer_bytes_dim},
};

const char *const g_ppm_modinfo[] = {
	"license=Dual MIT/GPL",
	"version=" PPM_DRIVER_VERSION,
	"build_commit=" PPM_DRIVER_VERSION,
	"api_version=" PPM_API_VERSION_TEXT,
	"schema_version=" PPM_SCHEMA_VERSION_TEXT,
	"parm=verbose:Enable verbose logging",
	"parmtype=verbose:bool",
	"parm=max_consumers:Maximum number of consumers that can simultaneously open the devices",
	"parmtype=max_consumers:uint",
	"parm=g_buffer_bytes_dim:This is the dimension of a single per-CPU buffer in bytes. Please note: this buffer will be mapped twice in the process virtual memory, so pay attention to its size.",
	"parmtype=g_buffer_bytes_dim:ulong",
	"depends=",
	"name=" PPM_DEVICE_NAME,
};

}  // namespace

struct module __this_module = {
	PPM_DEVICE_NAME,
	init_module,
	cleanup_module,
	g_ppm_params,
	sizeof g_ppm_params / sizeof g_ppm_params[0],
	g_ppm_modinfo,
	sizeof g_ppm_modinfo / sizeof g_ppm_modinfo[0],
};

// ---- devices ----

char *ppm_devnode(struct device *, umode_t *mode)
{
	if (mode)
		*mode = 0400;
	return nullptr;
}

namespace {

// Removes the first `created` devices, the class and the region: the undo
// of a failed start and the whole of a stop.
void ppm_remove_devices(u32 created, bool region_reserved)
{
	for (u32 j = 0; j < created; ++j) {
		device_destroy(g_ppm_class, g_ppm_devs[j].dev);
		cdev_del(&g_ppm_devs[j].cdev);
	}
	if (!IS_ERR_OR_NULL(g_ppm_class))
		class_destroy(g_ppm_class);
	g_ppm_class = nullptr;
	if (region_reserved)
		unregister_chrdev_region(MKDEV(g_ppm_major, 0), g_ppm_numdevs + 1);
	kfree(g_ppm_devs);
	g_ppm_devs = nullptr;
}

struct required_tracepoint {
	struct tracepoint **handle;
	const char *missing_line;
};

const required_tracepoint g_required_tracepoints[] = {
	{&tp_sys_enter, "failed to find sys_enter tracepoint"},
	{&tp_sys_exit, "failed to find sys_exit tracepoint"},
	{&tp_sched_process_exit, "failed to find sched_process_exit tracepoint"},
	{&tp_sched_switch, "failed to find sched_switch tracepoint"},
	{&tp_signal_deliver, "failed to find signal_deliver tracepoint"},
	{&tp_sched_proc_exec, "failed to find 'sched_process_exec' tracepoint"},
	{&tp_sched_proc_fork, "failed to find 'sched_process_fork' tracepoint"},
};

}  // namespace

int vark_init(void)
{
	pr_info("driver loading, " PPM_DEVICE_NAME " " PPM_DRIVER_VERSION);

	// A module loaded again must not find the tracepoints of its last load.
	ppm_clear_tracepoint_handles();
	for_each_kernel_tracepoint(visit_tracepoint, nullptr);
	for (const required_tracepoint &r : g_required_tracepoints) {
		if (!*r.handle) {
			pr_err("%s", r.missing_line);
			return -ENOENT;
		}
	}

	unsigned int num_cpus = 0, cpu;
	for_each_possible_cpu(cpu)
		++num_cpus;

	// One minor per CPU and one more, which gets no device.
	dev_t dev;
	if (alloc_chrdev_region(&dev, 0, num_cpus + 1, PPM_DEVICE_NAME) < 0) {
		pr_err("could not allocate major number for %s", PPM_DEVICE_NAME);
		return -ENOMEM;
	}
	g_ppm_major = MAJOR(dev);
	g_ppm_numdevs = num_cpus;

	int ret;
	u32 created = 0;
	g_ppm_class = class_create(THIS_MODULE, PPM_DEVICE_NAME);
	if (IS_ERR(g_ppm_class)) {
		pr_err("can't allocate device class");
		ret = -EFAULT;
		goto undo;
	}
	g_ppm_class->devnode = ppm_devnode;

	g_ppm_devs = static_cast<ppm_dev_entry *>(kmalloc(num_cpus * sizeof(ppm_dev_entry), GFP_KERNEL));
	if (!g_ppm_devs) {
		pr_err("can't allocate devices");
		ret = -ENOMEM;
		goto undo;
	}

	for (u32 j = 0; j < num_cpus; ++j) {
		ppm_dev_entry *e = &g_ppm_devs[j];
		cdev_init(&e->cdev, &g_ppm_fops);
		e->dev = MKDEV(g_ppm_major, j);
		if (cdev_add(&e->cdev, e->dev, 1) < 0) {
			pr_err("could not allocate chrdev for %s", PPM_DEVICE_NAME);
			ret = -EFAULT;
			goto undo;
		}
		struct device *node = device_create(g_ppm_class, nullptr, e->dev, nullptr, PPM_DEVICE_NAME "%d", j);
		if (IS_ERR(node)) {
			pr_err("error creating the device for  %s", PPM_DEVICE_NAME);
			cdev_del(&e->cdev);
			ret = -EFAULT;
			goto undo;
		}
		++created;
	}

	if (dpi_lookahead_init() != 0) {
		pr_err("initializing lookahead-based snaplen failed");
		ret = -EFAULT;
		goto undo;
	}

	ppm_reset_tracepoint_state();
	return 0;

undo:
	ppm_remove_devices(created, true);
	return ret;
}

void vark_exit(void)
{
	pr_info("driver unloading");
	ppm_remove_devices(g_ppm_numdevs, true);
	// Probes detached earlier may still be running on other CPUs.
	synchronize_srcu(&tracepoint_srcu);
	synchronize_rcu();
}

int init_module(void) { return vark_init(); }
void cleanup_module(void) { vark_exit(); }
