// The user-space side of the driver's devices: what a consumer program does
// through system calls (load the module, read its parameters, open a node,
// map it, send control commands, close it), offered as calls so that the
// consumer library runs unchanged on every backend. The driver never calls
// these.
//
// Each call acts for the calling thread as its own user-space task: two
// threads are two tasks, and user addresses passed in control commands are
// addresses of this program's memory. In the sim the calls run the driver's
// file operations directly; a backend over a real kernel issues the system
// calls.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "driver/kernel/types.h"

struct file;

// Loads the driver with the "name=value ..." parameters unless it is
// loaded already: 0 (loaded now or before) or the load's negative errno.
int user_module_load(const char *params);
bool user_module_loaded();
// Unloads it: 0 or a negative errno (-EBUSY while in use).
int user_module_unload();

// Reads the parameter file `name` into `buf` (NUL-terminated, without the
// newline): the length, or a negative errno.
int user_module_param(const char *name, char *buf, size_t size);
// Writes the parameter file `name`: 0 or a negative errno.
int user_module_param_set(const char *name, const char *value);

// The number of CPU numbers there can be (one more than the highest
// possible CPU), as /sys/devices/system/cpu/possible tells.
unsigned int user_possible_cpus();

// Opens the device node `name` ("dravik0") for reading and writing: the
// open file, or null with *err set to a negative errno.
struct file *user_open(const char *name, int *err);
// Closes the descriptor: 0 or a negative errno.
int user_close(struct file *filp);
// The control command `cmd`: its result (negative errno on failure).
long user_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
// A shared mapping of `len` bytes at file offset `offset`, writable when
// `writable`: the address, or null with *err set to a negative errno.
void *user_mmap(struct file *filp, size_t len, bool writable, off_t offset, int *err);
// Unmaps a mapping made by user_mmap: 0 or a negative errno.
int user_munmap(void *addr, size_t len);
