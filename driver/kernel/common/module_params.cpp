// The standard parameter operations and number parsing. They depend on no
// backend: every loader feeds them the same texts.
#include <cerrno>
#include <climits>
#include <cstdio>

#include "driver/kernel/module.h"

namespace {

// Letters of either case count from 10 to 35. The 99 for anything else is above every base up to
// 36, so the caller's `d >= base` test ends the number there.
int digit_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'Z')
		return c - 'A' + 10;
	return 99;
}

}  // namespace

// `*res` is written only on success. A minus sign is no digit, so "-1" gives -EINVAL.
int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	if (!s)
		return -EINVAL;
	if (*s == '+')
		++s;
	if (base == 0) {
		// A hex digit must follow the prefix: "0x" alone is taken as octal, stops at the 'x' and
		// gives -EINVAL. A plain "0" is octal too, and stays in the text as its one digit.
		if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) < 16) {
			base = 16;
			s += 2;
		} else if (s[0] == '0') {
			base = 8;
		} else {
			base = 10;
		}
	} else if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		s += 2;
	}
	unsigned long v = 0;
	const char *p = s;
	bool overflow = false;
	for (; *p; ++p) {
		int d = digit_value(*p);
		if (d >= static_cast<int>(base))
			break;
		// Tested before the multiplication, which would wrap. The scan goes on after an overflow,
		// so trailing junk gives -EINVAL rather than -ERANGE.
		if (v > (ULONG_MAX - static_cast<unsigned long>(d)) / base)
			overflow = true;
		v = v * base + static_cast<unsigned long>(d);
	}
	if (p == s)
		return -EINVAL;
	// sysfs writes end with the newline of `echo`.
	if (*p == '\n')
		++p;
	if (*p)
		return -EINVAL;
	if (overflow)
		return -ERANGE;
	*res = v;
	return 0;
}

int param_set_bool(const char *val, const struct kernel_param *kp)
{
	bool *b = static_cast<bool *>(kp->arg);
	// A bare "name" on the command line means true.
	if (!val) {
		*b = true;
		return 0;
	}
	// Only the first character counts, so "yes" is true. An empty string gives -EINVAL and leaves
	// the value alone.
	switch (val[0]) {
	case 'y': case 'Y': case '1':
		*b = true;
		return 0;
	case 'n': case 'N': case '0':
		*b = false;
		return 0;
	default:
		return -EINVAL;
	}
}

int param_get_bool(char *buffer, const struct kernel_param *kp)
{
	return snprintf(buffer, 4096, "%c\n", *static_cast<const bool *>(kp->arg) ? 'Y' : 'N');
}

int param_set_uint(const char *val, const struct kernel_param *kp)
{
	unsigned long v;
	int err = kstrtoul(val, 0, &v);
	if (err)
		return err;
	// Without this check the cast would turn 4294967296 into 0.
	if (v > UINT_MAX)
		return -ERANGE;
	*static_cast<unsigned int *>(kp->arg) = static_cast<unsigned int>(v);
	return 0;
}

int param_get_uint(char *buffer, const struct kernel_param *kp)
{
	return snprintf(buffer, 4096, "%u\n", *static_cast<const unsigned int *>(kp->arg));
}

int param_set_ulong(const char *val, const struct kernel_param *kp)
{
	unsigned long v;
	int err = kstrtoul(val, 0, &v);
	if (err)
		return err;
	*static_cast<unsigned long *>(kp->arg) = v;
	return 0;
}

int param_get_ulong(char *buffer, const struct kernel_param *kp)
{
	return snprintf(buffer, 4096, "%lu\n", *static_cast<const unsigned long *>(kp->arg));
}

const struct kernel_param_ops param_ops_bool = {param_set_bool, param_get_bool};
const struct kernel_param_ops param_ops_uint = {param_set_uint, param_get_uint};
const struct kernel_param_ops param_ops_ulong = {param_set_ulong, param_get_ulong};
