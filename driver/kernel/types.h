// Fixed-width integer names used throughout the driver, as the kernel spells them.
#pragma once

#include <cstddef>
#include <cstdint>

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;

// Addresses in the current task's user memory. They are plain numbers, never
// dereferenced by driver code: every access goes through the copy routines of
// the kernel layer.
using user_addr_t = u64;
