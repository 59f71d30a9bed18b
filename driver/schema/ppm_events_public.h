// Row formats of the event schema and the fillers table, the parameter types,
// categories, event flags and print formats. Consumers decode every record
// with these definitions, so the numbers here are a wire contract.
#pragma once

#include "driver/kernel/types.h"

constexpr u32 PPM_EVENT_MAX = 454;        // event types 0 .. 453
constexpr u32 PPM_MAX_EVENT_PARAMS = 32;  // descriptors per row
constexpr u32 PPM_MAX_NAME_LEN = 32;      // char[32] name fields, NUL included
constexpr u32 PPM_MAX_AUTOFILL_ARGS = 4;
constexpr u32 PPM_MAX_ARG_SIZE = 65000;   // longest value a record may hold
constexpr u32 SYSCALL_TABLE_SIZE = 512;   // native numbers 0 .. 511

enum ppm_param_type : u32 {
	PTYPE_NONE = 0,
	PTYPE_INT8 = 1,
	PTYPE_INT16 = 2,
	PTYPE_INT32 = 3,
	PTYPE_INT64 = 4,
	PTYPE_UINT8 = 5,
	PTYPE_UINT16 = 6,
	PTYPE_UINT32 = 7,
	PTYPE_UINT64 = 8,
	PTYPE_CHARBUF = 9,
	PTYPE_BYTEBUF = 10,
	PTYPE_ERRNO = 11,
	PTYPE_SOCKADDR = 12,
	PTYPE_SOCKTUPLE = 13,
	PTYPE_FD = 14,
	PTYPE_PID = 15,
	PTYPE_FDLIST = 16,
	PTYPE_FSPATH = 17,
	PTYPE_SYSCALLID = 18,
	PTYPE_SIGTYPE = 19,
	PTYPE_RELTIME = 20,
	PTYPE_ABSTIME = 21,
	PTYPE_PORT = 22,
	PTYPE_L4PROTO = 23,
	PTYPE_SOCKFAMILY = 24,
	PTYPE_BOOL = 25,
	PTYPE_IPV4ADDR = 26,
	PTYPE_DYN = 27,
	PTYPE_FLAGS8 = 28,
	PTYPE_FLAGS16 = 29,
	PTYPE_FLAGS32 = 30,
	PTYPE_UID = 31,
	PTYPE_GID = 32,
	PTYPE_DOUBLE = 33,
	PTYPE_SIGSET = 34,
	PTYPE_CHARBUFARRAY = 35,
	PTYPE_CHARBUF_PAIR_ARRAY = 36,
	PTYPE_IPV4NET = 37,
	PTYPE_IPV6ADDR = 38,
	PTYPE_IPV6NET = 39,
	PTYPE_IPADDR = 40,
	PTYPE_IPNET = 41,
	PTYPE_MODE = 42,
	PTYPE_FSRELPATH = 43,
	PTYPE_ENUMFLAGS8 = 44,
	PTYPE_ENUMFLAGS16 = 45,
	PTYPE_ENUMFLAGS32 = 46,
	PTYPE_FD32 = 47,
	PTYPE_PID32 = 48,
	PTYPE_MAX = 49,
};

enum ppm_event_category : u32 {
	CAT_NONE = 0x0,
	CAT_OTHER = 0x1,
	CAT_FILE = 0x2,
	CAT_NETWORK = 0x3,
	CAT_IPC = 0x4,
	CAT_MEMORY = 0x5,
	CAT_PROCESS = 0x6,
	CAT_SLEEP = 0x7,
	CAT_SYSTEM = 0x8,
	CAT_SIGNAL = 0x9,
	CAT_USER = 0xa,
	CAT_TIME = 0xb,
	CAT_IO_READ = 0x20,
	CAT_IO_WRITE = 0x21,
	CAT_IO_OTHER = 0x22,
	CAT_WAIT = 0x40,
	CAT_SCHEDULER = 0x80,
	CAT_INTERNAL = 0x100,
	CAT_SRC_SYSCALL = 0x200,
	CAT_SRC_KERNEL = 0x400,
	CAT_SRC_PLUGIN = 0x800,
	CAT_SRC_META = 0x1000,
	CAT_SRC_SNAPSHOT = 0x2000,
};

enum ppm_event_flags : u32 {
	EVF_CREATES_FD = 0x1,
	EVF_CLOSES_FD = 0x2,
	EVF_USES_FD = 0x4,
	EVF_READS_FD = 0x8,
	EVF_WRITES_FD = 0x10,
	EVF_CHANGES_STATE = 0x20,
	EVF_PLACEHOLDER = 0x40,
	EVF_WAITS = 0x80,
	EVF_OUT_OF_BAND = 0x100,
	EVF_NOT_EMITTED = 0x200,
	// 0x400 is not used by any row.
	EVF_EXTERNAL = 0x800,
	EVF_MARK12 = 0x1000,
};

enum ppm_print_format : u32 {
	PRINT_FMT_NONE = 0,
	PRINT_FMT_DEC = 1,
	PRINT_FMT_HEX = 2,
	PRINT_FMT_OCT = 6,
};

// One row of a flag or enumeration table; every table ends with a row whose
// name is null.
struct value_name_entry {
	const char *name;
	u32 value;
};

// A parameter descriptor; also the row type of the dynamic-parameter tables.
// `info` is pointer-sized and means different things by `type`: a value
// table for flag, enumeration and mode types, a dynamic table for PTYPE_DYN,
// and a plain parameter index for PTYPE_FSRELPATH.
struct ppm_param_info {
	char name[PPM_MAX_NAME_LEN];
	u32 type;
	u32 fmt;
	const void *info;
	u8 ninfo;
};

struct ppm_event_desc {
	char name[PPM_MAX_NAME_LEN];
	u32 category;
	u32 flags;
	u32 nparams;
	ppm_param_info params[PPM_MAX_EVENT_PARAMS];
};

struct filler_args;
using filler_callback = int (*)(filler_args *args);

constexpr s16 AF_RETVAL = -1;
constexpr s16 AF_DEFAULT = -2;

struct autofill_arg_desc {
	s16 id;
	s64 default_value;
};

struct ppm_filler_entry {
	filler_callback filler;
	u32 filler_id;
	u16 n_autofill;
	u32 autofill_reserved;
	autofill_arg_desc autofill[PPM_MAX_AUTOFILL_ARGS];
};

// Record flags of the routing table and of the probes.
enum ppm_record_flags : u32 {
	UF_USED = 0x1,
	UF_KEEP = 0x2,
	UF_SHED = 0x4,
	UF_QUIET = 0x10,
};

struct syscall_route {
	u32 flags;
	u32 enter_type;
	u32 exit_type;
	u32 syscall_code;
};

// The FSRELPATH descriptor stores a parameter index in its pointer field.
inline u32 ppm_param_dirfd_index(const ppm_param_info &p)
{
	return static_cast<u32>(reinterpret_cast<uintptr_t>(p.info));
}

// True for the types the serializer can write into a record.
constexpr bool ppm_param_type_writable(u32 t)
{
	switch (t) {
	case PTYPE_NONE:
	case PTYPE_PORT:
	case PTYPE_L4PROTO:
	case PTYPE_SOCKFAMILY:
	case PTYPE_BOOL:
	case PTYPE_IPV4ADDR:
	case PTYPE_DOUBLE:
	case PTYPE_CHARBUFARRAY:
	case PTYPE_CHARBUF_PAIR_ARRAY:
	case PTYPE_IPV4NET:
	case PTYPE_IPV6ADDR:
	case PTYPE_IPV6NET:
	case PTYPE_IPADDR:
	case PTYPE_IPNET:
	case PTYPE_FD32:
	case PTYPE_PID32:
		return false;
	default:
		return t < PTYPE_MAX;
	}
}

// Size of a fixed-size type's value, 0 for variable-length types.
constexpr u32 ppm_param_type_fixed_size(u32 t)
{
	switch (t) {
	case PTYPE_INT8:
	case PTYPE_UINT8:
	case PTYPE_SIGTYPE:
	case PTYPE_FLAGS8:
	case PTYPE_ENUMFLAGS8:
		return 1;
	case PTYPE_INT16:
	case PTYPE_UINT16:
	case PTYPE_SYSCALLID:
	case PTYPE_FLAGS16:
	case PTYPE_ENUMFLAGS16:
		return 2;
	case PTYPE_INT32:
	case PTYPE_UINT32:
	case PTYPE_FLAGS32:
	case PTYPE_UID:
	case PTYPE_GID:
	case PTYPE_SIGSET:
	case PTYPE_MODE:
	case PTYPE_ENUMFLAGS32:
		return 4;
	case PTYPE_INT64:
	case PTYPE_UINT64:
	case PTYPE_ERRNO:
	case PTYPE_FD:
	case PTYPE_PID:
	case PTYPE_RELTIME:
	case PTYPE_ABSTIME:
		return 8;
	default:
		return 0;
	}
}

const char *ppm_param_type_name(u32 t);
