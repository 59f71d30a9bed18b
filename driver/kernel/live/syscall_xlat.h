// The boundary between the host's system calls and the AArch64 view the
// driver has of them. On an x86_64 host every system call stop goes through
// xlat_host_syscall before the driver sees it; the driver's routing table,
// register layout and flag conversions then apply unchanged. On an AArch64
// host nothing is translated.
//
// The x86_64 table is data (syscall_xlat.tbl, turned into g_xlat_rows by
// gen_syscall_xlat.py); this header gives its row type and the conversions
// its argument expressions name.
#pragma once

#include "driver/kernel/types.h"

namespace live {

enum xlat_kind : u8 {
	XLAT_NONE = 0,  // a hole in the host numbering: not a system call
	XLAT_CALL,      // becomes the AArch64 call a64_nr
	XLAT_STANDIN,   // no AArch64 counterpart: a64_nr is a stand-in number
};

// How one AArch64 argument is made from the host arguments.
enum xlat_op : u8 {
	XA_ARG,          // host argument `src`
	XA_CONST,        // `value`
	XA_OFLAGS,       // host argument `src` as open flags, converted
	XA_FCNTL,        // fcntl's third argument for command host argument `src`
	XA_MS_TIMESPEC,  // a millisecond timeout as a pointer to a timespec
	XA_OPEN_HOW,     // a struct open_how pointer with converted flags
};

struct xlat_arg {
	xlat_op op;
	u8 src;
	s64 value;
};

constexpr int SYSCALL_ARGS = 6;

struct xlat_row {
	xlat_kind kind;
	s32 a64_nr;
	const char *name;      // host name, null in a hole
	const char *a64_name;  // "-" for a stand-in
	u8 nargs;              // entries used in args when !same_args
	bool same_args;        // the host arguments are taken as they are
	xlat_arg args[SYSCALL_ARGS];
};

// Native number carried by a host call the table does not know (a hole, or a
// number past its end below 424): the last number of the stand-in range.
constexpr s32 XLAT_UNKNOWN_STANDIN = 402;
constexpr s32 XLAT_STANDIN_FIRST = 295;

// Synthetic user memory: values the AArch64 call would find in memory where
// the host call passed them in a register (poll's timeout becomes ppoll's
// timespec). They are given addresses in the first page, which no process
// can map (mmap_min_addr), and the backend's user-memory reads answer them
// from the event's patches before looking at the task's memory.
constexpr user_addr_t XLAT_SYNTHETIC_BASE = 0x100;

// User memory as the AArch64 call would see it: `len` bytes at `addr` read as
// `bytes`, whatever the task's memory holds there.
struct user_patch {
	user_addr_t addr = 0;
	u32 len = 0;
	u8 bytes[16] = {};
};

// One host system call seen as an AArch64 call.
struct a64_syscall {
	s32 nr = -1;  // AArch64 number, a stand-in, or above 511 (never recorded)
	u64 args[SYSCALL_ARGS] = {};
	u8 npatches = 0;
	user_patch patches[2];
	bool getfl_result = false;  // the result is fcntl(F_GETFL) open flags
};

// Reads `n` bytes of the traced task's memory; returns the bytes not read.
using user_reader = u64 (*)(void *ctx, void *to, user_addr_t from, u64 n);

// x86_64 open(2) flags with the four bits whose values differ (O_DIRECT,
// O_LARGEFILE, O_DIRECTORY, O_NOFOLLOW) moved to their AArch64 places.
constexpr u64 X86_O_DIRECT = 040000, X86_O_LARGEFILE = 0100000, X86_O_DIRECTORY = 0200000,
	      X86_O_NOFOLLOW = 0400000;
constexpr u64 A64_O_DIRECTORY = 040000, A64_O_NOFOLLOW = 0100000, A64_O_DIRECT = 0200000,
	      A64_O_LARGEFILE = 0400000;

constexpr u64 x86_open_flags_to_a64(u64 f)
{
	constexpr u64 moved = X86_O_DIRECT | X86_O_LARGEFILE | X86_O_DIRECTORY | X86_O_NOFOLLOW;
	u64 out = f & ~moved;
	if (f & X86_O_DIRECT)
		out |= A64_O_DIRECT;
	if (f & X86_O_LARGEFILE)
		out |= A64_O_LARGEFILE;
	if (f & X86_O_DIRECTORY)
		out |= A64_O_DIRECTORY;
	if (f & X86_O_NOFOLLOW)
		out |= A64_O_NOFOLLOW;
	return out;
}

// The table's row for a host number, or null outside it.
const xlat_row *x86_xlat_row(long host_nr) noexcept;

// An x86_64 call (64-bit mode) as the AArch64 call of the same effect.
// `read` is consulted only for calls whose arguments live in memory.
a64_syscall xlat_x86_64_syscall(long host_nr, const u64 host_args[SYSCALL_ARGS], user_reader read,
				void *ctx) noexcept;

// The host's own calls in the AArch64 view: the x86_64 table on x86_64, the
// call as it is on AArch64.
a64_syscall xlat_host_syscall(long host_nr, const u64 host_args[SYSCALL_ARGS], user_reader read,
			      void *ctx) noexcept;

// The AArch64 number of a system call named as AArch64 names it ("openat",
// "newfstatat") or as the x86_64 host does ("open" and "stat" give the
// AArch64 calls they become, "alarm" its stand-in number); -1 when no call
// has that name.
s32 a64_syscall_number(const char *name) noexcept;

// The result the AArch64 call would return for the host call's result.
s64 xlat_result(const a64_syscall &call, s64 host_ret) noexcept;

}  // namespace live
