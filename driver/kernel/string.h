// Kernel string helpers.
#pragma once

#include <cstring>

#include "driver/kernel/types.h"

constexpr s64 E2BIG_RESULT = -7;  // -E2BIG

// Copies the NUL-terminated `src` into `dst` of `count` bytes. Returns the
// number of characters copied (NUL excluded), or -E2BIG when `src` had to be
// cut; `dst` is NUL-terminated whenever `count` is not 0.
inline s64 strscpy(char *dst, const char *src, size_t count)
{
	if (count == 0)
		return E2BIG_RESULT;
	for (size_t i = 0; i < count; ++i) {
		dst[i] = src[i];
		if (src[i] == '\0')
			return static_cast<s64>(i);
	}
	dst[count - 1] = '\0';
	return E2BIG_RESULT;
}
