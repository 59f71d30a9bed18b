// The kernel log. Every line carries a level and the driver's prefix.
#pragma once

#include <cstdarg>
#include <cstddef>

// Log levels, numbered as the kernel numbers them.
enum : int {
	LOGLEVEL_ERR = 3,
	LOGLEVEL_INFO = 6,
};

// Formats like the kernel's vsnprintf: the printf conversions the driver uses
// plus `%*ph`, a hex dump of up to 64 bytes ("01 02 ff"). Returns the length
// the whole text would have; the output is always NUL-terminated.
int kvsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
int ksnprintf(char *buf, size_t size, const char *fmt, ...);

// Appends one line to the kernel log. `text` already carries the prefix.
// Each backend decides where lines go (the sim keeps them for tests).
void kernel_log_line(int level, const char *text);

// printk with an explicit level; the line is cut at 1023 characters.
// No format attribute: the compiler would reject the kernel-only `%*ph`.
void printk_level(int level, const char *fmt, ...);

#define DRAVIK_LOG_PREFIX "dravik: "
#define pr_err(fmt, ...) printk_level(LOGLEVEL_ERR, DRAVIK_LOG_PREFIX fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) printk_level(LOGLEVEL_INFO, DRAVIK_LOG_PREFIX fmt, ##__VA_ARGS__)
