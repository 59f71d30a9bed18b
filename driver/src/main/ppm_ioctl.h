// Control commands of the devices: their numbers, the records user space
// passes with them, and the version numbers they report. Consumers include
// this header as well as the driver: numbers and layouts are the interface.
#pragma once

#include <cstddef>

#include "driver/kernel/types.h"

struct file;

// Commands are ioctl numbers of type 0x73 with direction "none" and size 0,
// so a command's value is 0x7300 + its number. A value that encodes a
// direction or a size is not one of them.
constexpr u32 PPM_IOCTL_TYPE = 0x73;
constexpr u32 ppm_ioctl_cmd(u32 nr) { return (PPM_IOCTL_TYPE << 8) | nr; }

constexpr u32 PPM_IOCTL_DISABLE_DROPPING_MODE = ppm_ioctl_cmd(2);
constexpr u32 PPM_IOCTL_ENABLE_DROPPING_MODE = ppm_ioctl_cmd(3);
constexpr u32 PPM_IOCTL_SET_SNAPLEN = ppm_ioctl_cmd(4);
constexpr u32 PPM_IOCTL_DISABLE_DYN_SNAPLEN = ppm_ioctl_cmd(8);
constexpr u32 PPM_IOCTL_ENABLE_DYN_SNAPLEN = ppm_ioctl_cmd(9);
constexpr u32 PPM_IOCTL_GET_NS_TID = ppm_ioctl_cmd(10);
constexpr u32 PPM_IOCTL_GET_NS_PID = ppm_ioctl_cmd(11);
constexpr u32 PPM_IOCTL_GET_CALLER_TID = ppm_ioctl_cmd(12);
constexpr u32 PPM_IOCTL_GET_CALLER_PID = ppm_ioctl_cmd(13);
constexpr u32 PPM_IOCTL_GET_PROCLIST = ppm_ioctl_cmd(16);
constexpr u32 PPM_IOCTL_GET_TP_HIT_COUNTS = ppm_ioctl_cmd(20);
constexpr u32 PPM_IOCTL_GET_VERSION_STRING = ppm_ioctl_cmd(21);
constexpr u32 PPM_IOCTL_SET_FULLCAPTURE_PORT_RANGE = ppm_ioctl_cmd(22);
constexpr u32 PPM_IOCTL_SET_STATSD_PORTNUM = ppm_ioctl_cmd(23);
constexpr u32 PPM_IOCTL_GET_API_VERSION_NUM = ppm_ioctl_cmd(24);
constexpr u32 PPM_IOCTL_GET_SCHEMA_VERSION_NUM = ppm_ioctl_cmd(25);
constexpr u32 PPM_IOCTL_ENABLE_SYSCALL = ppm_ioctl_cmd(29);
constexpr u32 PPM_IOCTL_DISABLE_SYSCALL = ppm_ioctl_cmd(30);
constexpr u32 PPM_IOCTL_ENABLE_TRACEPOINT = ppm_ioctl_cmd(31);
constexpr u32 PPM_IOCTL_DISABLE_TRACEPOINT = ppm_ioctl_cmd(32);
constexpr u32 PPM_IOCTL_ENABLE_SKIP_FAILED = ppm_ioctl_cmd(33);
constexpr u32 PPM_IOCTL_DISABLE_SKIP_FAILED = ppm_ioctl_cmd(34);

// Bounds the commands check.
constexpr u32 PPM_MAX_SNAPLEN = 65000;
constexpr u32 PPM_MAX_SYSCALL_NR = 511;
constexpr u32 PPM_MAX_TP_SLOT = 8;
constexpr u64 PPM_PROCLIST_MAX_ENTRIES = 1000000;

// One thread of PPM_IOCTL_GET_PROCLIST: its global id and CPU times in
// ticks of 1/100 second.
struct __attribute__((packed)) ppm_proc_times {
	s64 tid;
	u64 utime_ticks;
	u64 stime_ticks;
};
static_assert(sizeof(ppm_proc_times) == 24);

// The argument of PPM_IOCTL_GET_PROCLIST: the caller sets max_entries; the
// driver writes n_found (every thread, also those that did not fit) and,
// when all fit, the entries.
struct __attribute__((packed)) ppm_proclist_request {
	u64 n_found;
	u64 max_entries;
	ppm_proc_times entries[];
};
static_assert(sizeof(ppm_proclist_request) == 16);
static_assert(offsetof(ppm_proclist_request, max_entries) == 8);

// Versions major.minor.patch packed into one u64: major in bits 44-63, minor
// in bits 24-43, patch in bits 0-23.
constexpr u64 ppm_pack_version(u64 major, u64 minor, u64 patch)
{
	return (major << 44) | (minor << 24) | patch;
}
constexpr u64 ppm_version_major(u64 v) { return v >> 44; }
constexpr u64 ppm_version_minor(u64 v) { return (v >> 24) & ((1ULL << 20) - 1); }
constexpr u64 ppm_version_patch(u64 v) { return v & ((1ULL << 24) - 1); }

#define PPM_DRIVER_VERSION "10.2.0+driver"
#define PPM_API_VERSION_TEXT "10.1.0"
#define PPM_SCHEMA_VERSION_TEXT "4.5.1"
constexpr u64 PPM_API_CURRENT_VERSION = ppm_pack_version(10, 1, 0);
constexpr u64 PPM_SCHEMA_CURRENT_VERSION = ppm_pack_version(4, 5, 1);
static_assert(PPM_API_CURRENT_VERSION == 0x0000A00001000000ULL);
static_assert(PPM_SCHEMA_CURRENT_VERSION == 0x0000400005000001ULL);
// The version string with its terminating zero.
constexpr u32 PPM_VERSION_STRING_BYTES = sizeof(PPM_DRIVER_VERSION);
static_assert(PPM_VERSION_STRING_BYTES == 14);

// The unlocked-ioctl operation of the devices: 0, a non-negative id for the
// id queries, or a negative errno.
long ppm_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
