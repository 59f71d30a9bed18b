// The device operations of a consumer: open and release of a CPU's device,
// and the mapping of its ring.
#pragma once

#include "driver/kernel/device.h"

// At most this many consumers at once, whatever max_consumers says: a
// consumer's reg_index is its bit in 32-bit masks.
constexpr unsigned int PPM_MAX_REG_INDEXES = 32;

int ppm_open(struct inode *inode, struct file *filp);
int ppm_release(struct inode *inode, struct file *filp);
int ppm_mmap(struct file *filp, struct vm_area_struct *vma);
