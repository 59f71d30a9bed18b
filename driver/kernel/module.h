// The module itself: its description for the loader (name, entry points,
// parameters, information fields) and the standard parameter operations.
//
// The kernel builds a module's description from macros scattered over its
// sources (module_init, module_param, MODULE_LICENSE, ...) and a generated
// file. Here the module states it in one place, as `__this_module`, which is
// what those macros amount to; the loader of every backend reads nothing else.
#pragma once

#include "driver/kernel/types.h"

struct kernel_param;

// How a parameter's text is parsed into its storage and printed back.
struct kernel_param_ops {
	// Parses `val` into kp->arg: 0 or a negative errno (the value is kept).
	int (*set)(const char *val, const struct kernel_param *kp);
	// Prints the value into `buffer` (a page) with a trailing newline;
	// returns the length.
	int (*get)(char *buffer, const struct kernel_param *kp);
};

// One parameter: its name under the module's parameter directory, its
// operations, its sysfs mode (0444 read-only, 0644 also writable by root)
// and its storage.
struct kernel_param {
	const char *name;
	const struct kernel_param_ops *ops;
	u16 perm;
	void *arg;
};

// The standard operations for the types the driver uses.
int param_set_bool(const char *val, const struct kernel_param *kp);
int param_get_bool(char *buffer, const struct kernel_param *kp);
int param_set_uint(const char *val, const struct kernel_param *kp);
int param_get_uint(char *buffer, const struct kernel_param *kp);
int param_set_ulong(const char *val, const struct kernel_param *kp);
int param_get_ulong(char *buffer, const struct kernel_param *kp);
extern const struct kernel_param_ops param_ops_bool;
extern const struct kernel_param_ops param_ops_uint;
extern const struct kernel_param_ops param_ops_ulong;

// Parses an unsigned number: base 0 accepts 0x for hex and a leading 0 for
// octal; one trailing newline is allowed (sysfs writes carry one). 0,
// -EINVAL for anything else, -ERANGE when it does not fit.
int kstrtoul(const char *s, unsigned int base, unsigned long *res);

// What the loader knows of a module.
struct module {
	const char *name;
	int (*init)(void);
	void (*exit)(void);
	const struct kernel_param *kp;
	unsigned int num_kp;
	// "key=value" texts: license, version, parm, parmtype, depends, ...
	const char *const *modinfo;
	unsigned int num_modinfo;
};

// The description of the module being built.
extern struct module __this_module;
#define THIS_MODULE (&__this_module)
