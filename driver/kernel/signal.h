// Signals as the delivery tracepoint reports them.
//
// Signal numbers are the kernel's user-space interface; on Linux the C
// library declares the same values (SIGHUP, SIGKILL, ...), so they are taken
// from there rather than redeclared under names that would collide with its
// macros.
#pragma once

#include <csignal>
#include <cstddef>

#include "driver/kernel/types.h"

// Real-time signals as the kernel counts them (the C library reserves the
// first two for itself and reports a higher SIGRTMIN).
constexpr int KERNEL_SIGRTMIN = 32;
constexpr int KERNEL_SIGRTMAX = 64;

// The kernel's siginfo, in its 64-bit layout: the three leading ints, then
// the union, whose kill, timer, rt and child members all start with the
// sender's pid and uid (offset 16). The C library spells those si_pid and
// si_uid through macros of its own, so the fields are reached by their full
// path. An si_code at or below 0 means the signal was sent by a process
// (kill, tgkill, sigqueue); a positive one names a reason of the kernel's.
struct kernel_siginfo {
	s32 si_signo;
	s32 si_errno;
	s32 si_code;
	union {
		struct {
			s32 _pid;
			u32 _uid;
		} _kill;
		u64 _align[4];
	} _sifields;
};
static_assert(sizeof(kernel_siginfo) == 48);
static_assert(offsetof(kernel_siginfo, _sifields) == 16);

// The kernel passes these instead of a siginfo for signals that carry none.
#define SEND_SIG_NOINFO (reinterpret_cast<kernel_siginfo *>(0))
#define SEND_SIG_PRIV (reinterpret_cast<kernel_siginfo *>(1))

// The handler a signal is delivered to; the driver never looks inside.
struct k_sigaction;
