// Error values carried in pointers, as the kernel returns them from d_path
// and friends: the top 4095 addresses are never valid, so a pointer there
// stands for a negative error number.
#pragma once

#include "driver/kernel/types.h"

constexpr long MAX_ERRNO = 4095;

template <typename T = void>
inline T *ERR_PTR(long error)
{
	return reinterpret_cast<T *>(static_cast<intptr_t>(error));
}

inline long PTR_ERR(const void *ptr) { return static_cast<long>(reinterpret_cast<intptr_t>(ptr)); }

inline bool IS_ERR(const void *ptr)
{
	return reinterpret_cast<uintptr_t>(ptr) >= static_cast<uintptr_t>(-MAX_ERRNO);
}

inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }
