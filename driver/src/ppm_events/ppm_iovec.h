// Gathering the payload of a vector of buffers, the packed descriptor list of
// poll and ppoll, and time values read from user memory. Shared by the I/O
// fillers and the message fillers.
//
// Packed descriptor list (PTYPE_FDLIST), little-endian:
//   count n (u16), then n times: descriptor (s64), returned events (u16,
//   poll_flags wire bits)                        2 + 10 n bytes
#pragma once

#include "driver/kernel/types.h"
#include "driver/src/ppm_events/ppm_events.h"

// The user-space layouts read here (64-bit tasks only).
struct ppm_iovec {
	u64 iov_base;
	u64 iov_len;
};
static_assert(sizeof(ppm_iovec) == 16);

struct ppm_pollfd {
	s32 fd;
	s16 events;
	s16 revents;
};
static_assert(sizeof(ppm_pollfd) == 8);

// What parse_readv_writev_bufs writes, and which side of the call it is on.
enum iov_flags : u32 {
	IOV_PUSH_SIZE = 0x1,   // write the `size` parameter
	IOV_PUSH_DATA = 0x2,   // write the `data` parameter (after `size` when both)
	IOV_WRITE_SIDE = 0x4,  // the program's bytes going in: `limit` does not cut them
	// Argument 0 of the call is not a descriptor (process_vm_readv and
	// process_vm_writev take a pid there): the payload gets the consumer's
	// static snap length instead of the rule of whatever socket happens to
	// have that number.
	IOV_NO_FD = 0x8,
};

// Largest vector whose iovec array fits the scratch page with a byte to
// spare, and largest pollfd array that fits with its packed list behind it.
constexpr u64 IOV_MAX_BUFS = (STR_STORAGE_SIZE - 1) / sizeof(ppm_iovec);          // 255
constexpr u64 POLL_MAX_FDS = (STR_STORAGE_SIZE - 2) / (sizeof(ppm_pollfd) + 10);  // 227

// Writes `size` and/or `data` (see iov_flags) for the `iovcnt` buffers of the
// iovec array at `iov`. `size` is the sum of the buffer lengths, on the read
// side no more than `limit`; `data` is the buffers' bytes in order, gathered
// into the scratch page behind the copied array (at most 4095 - 16 iovcnt
// bytes), on the read side no more than `limit`, then cut by the snap
// length. Returns 0; PPM_ERR_NO_ROOM (-1) for more than 255 buffers and
// PPM_ERR_USER_MEMORY (-2) for an unreadable array or buffer, both before
// the parameter they concern is written; or the serializer's code.
[[nodiscard]] int parse_readv_writev_bufs(filler_args *args, user_addr_t iov, u64 iovcnt, s64 limit, u32 flags);

// Returned events of a pollfd (kernel bits) as poll_flags wire bits; other
// bits are dropped.
u16 poll_events_to_wire(u16 revents);

// Writes the `fds` parameter from the pollfd array of argument 0, with the
// count in argument 1. An unreadable array gives an empty list (count 0).
// Returns 0, PPM_ERR_NO_ROOM (-1) for more than 227 entries, before writing,
// or the serializer's code.
[[nodiscard]] int poll_parse_fds(filler_args *args);

// Writes one PTYPE_RELTIME parameter: the timespec at `uptr` in nanoseconds
// (seconds * 10^9 + nanoseconds, modulo 2^64), 0 when `uptr` is null or the
// timespec cannot be read. Returns the serializer's result.
[[nodiscard]] int timespec_parse(filler_args *args, user_addr_t uptr);
