// The module's frame: its parameters, its information fields, the start
// routine that finds the tracepoints and creates one device per CPU, and the
// stop routine that removes them.
#pragma once

#include "driver/kernel/device.h"
#include "driver/kernel/module.h"

#define PPM_DEVICE_NAME "dravik"

// One device per possible CPU: its number (major, j) and its character
// device.
struct ppm_dev_entry {
	dev_t dev;
	struct cdev cdev;
};

extern u32 g_ppm_numdevs;
extern u32 g_ppm_major;
extern struct device_class *g_ppm_class;
extern struct ppm_dev_entry *g_ppm_devs;
extern const struct file_operations g_ppm_fops;

// Start and stop, as the loader runs them.
int vark_init(void);
void vark_exit(void);
int init_module(void);
void cleanup_module(void);

// The setter of g_buffer_bytes_dim: 0 or -EINVAL (the value is then kept).
int set_g_buffer_bytes_dim(const char *val, const struct kernel_param *kp);
extern const struct kernel_param_ops g_buffer_bytes_dim_ops;

// The class's node callback: every node is readable by its owner only.
char *ppm_devnode(struct device *dev, umode_t *mode);
