// Kernel string helpers.
#pragma once

#include <cstring>

#include "driver/kernel/types.h"

constexpr s64 E2BIG_RESULT = -7;  // -E2BIG

// Copies the NUL-terminated `src` into `dst` of `count` bytes. Returns the
// number of characters copied (NUL excluded), or -E2BIG when `src` had to be
// cut; `dst` is NUL-terminated whenever `count` is not 0.
// Like the kernel's, it never reads `src` past its NUL or past `count`
// bytes. One block copy that stops at the NUL is far cheaper than a byte
// loop for the path and argument strings of process events.
inline s64 strscpy(char *dst, const char *src, size_t count)
{
	if (count == 0)
		return E2BIG_RESULT;
	const char *end = static_cast<const char *>(memccpy(dst, src, '\0', count));
	if (end)
		return static_cast<s64>(end - dst) - 1;
	dst[count - 1] = '\0';
	return E2BIG_RESULT;
}
