// Open flags, openat2 resolve flags and the current-directory descriptor as
// the AArch64 kernel defines them (the generic values, with arm64's own
// O_DIRECTORY, O_NOFOLLOW, O_DIRECT and O_LARGEFILE). System call arguments
// carry these values on every host: the live backend moves an x86_64
// program's bits to these places before the driver sees them.
//
// The names are the kernel's behind a KERNEL_ prefix. A backend that talks
// to the host includes the C library's <fcntl.h>, whose macros take the bare
// names with the host's values, and on x86_64 five of those differ.
#pragma once

#include "driver/kernel/types.h"

// Access mode: the two low bits. 3 is not a mode of its own to the
// permission checks (it asks for neither reading nor writing).
constexpr u32 KERNEL_O_ACCMODE = 03;
constexpr u32 KERNEL_O_RDONLY = 00;
constexpr u32 KERNEL_O_WRONLY = 01;
constexpr u32 KERNEL_O_RDWR = 02;

constexpr u32 KERNEL_O_CREAT = 0100;
constexpr u32 KERNEL_O_EXCL = 0200;
constexpr u32 KERNEL_O_NOCTTY = 0400;
constexpr u32 KERNEL_O_TRUNC = 01000;
constexpr u32 KERNEL_O_APPEND = 02000;
constexpr u32 KERNEL_O_NONBLOCK = 04000;
constexpr u32 KERNEL_O_DSYNC = 010000;
constexpr u32 KERNEL_FASYNC = 020000;
constexpr u32 KERNEL_O_DIRECTORY = 040000;
constexpr u32 KERNEL_O_NOFOLLOW = 0100000;
constexpr u32 KERNEL_O_DIRECT = 0200000;
constexpr u32 KERNEL_O_LARGEFILE = 0400000;
constexpr u32 KERNEL_O_NOATIME = 01000000;
constexpr u32 KERNEL_O_CLOEXEC = 02000000;
constexpr u32 KERNEL___O_SYNC = 04000000;
constexpr u32 KERNEL_O_PATH = 010000000;
constexpr u32 KERNEL___O_TMPFILE = 020000000;
// Both are several bits: a flag set has O_SYNC (O_TMPFILE) only when it
// holds every one of them.
constexpr u32 KERNEL_O_SYNC = KERNEL___O_SYNC | KERNEL_O_DSYNC;
constexpr u32 KERNEL_O_TMPFILE = KERNEL___O_TMPFILE | KERNEL_O_DIRECTORY;

// The descriptor that stands for the current directory in the *at calls.
constexpr int KERNEL_AT_FDCWD = -100;

// The struct open_how of openat2 as it lies in the program's memory (three
// 64-bit fields; a later version of the call may pass a longer record that
// starts the same way). Named apart from the C library's declaration.
struct user_open_how {
	u64 flags;
	u64 mode;
	u64 resolve;
};
static_assert(sizeof(user_open_how) == 24);

constexpr u64 KERNEL_RESOLVE_NO_XDEV = 0x01;
constexpr u64 KERNEL_RESOLVE_NO_MAGICLINKS = 0x02;
constexpr u64 KERNEL_RESOLVE_NO_SYMLINKS = 0x04;
constexpr u64 KERNEL_RESOLVE_BENEATH = 0x08;
constexpr u64 KERNEL_RESOLVE_IN_ROOT = 0x10;
constexpr u64 KERNEL_RESOLVE_CACHED = 0x20;

// File type and permission bits of a mode (the same on every architecture).
constexpr u32 KERNEL_S_IFMT = 0170000;
constexpr u32 KERNEL_S_IFSOCK = 0140000;
constexpr u32 KERNEL_S_IFLNK = 0120000;
constexpr u32 KERNEL_S_IFREG = 0100000;
constexpr u32 KERNEL_S_IFBLK = 060000;
constexpr u32 KERNEL_S_IFDIR = 040000;
constexpr u32 KERNEL_S_IFCHR = 020000;
constexpr u32 KERNEL_S_IFIFO = 010000;
// The nine permission bits with set-user-id, set-group-id and sticky.
constexpr u32 KERNEL_S_IALLUGO = 07777;
