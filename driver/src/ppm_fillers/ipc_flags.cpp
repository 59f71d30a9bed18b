// Commands and flags of fcntl, the System V semaphore calls, io_uring and
// quotactl as the wire values of their value tables. The kernel numbers are
// the user-space interface's, the same on every Linux architecture.
#include "driver/src/ppm_fillers/ipc.h"

namespace {

struct cmd_map {
	u32 kernel;
	u16 wire;
};

// fcntl_commands. The wire numbering is not the kernel's: it skips values
// for the 32-bit lock commands, which no 64-bit task can issue.
constexpr cmd_map k_fcntl_cmds[] = {
	{0, 1},      // F_DUPFD
	{1, 2},      // F_GETFD
	{2, 3},      // F_SETFD
	{3, 4},      // F_GETFL
	{4, 5},      // F_SETFL
	{5, 6},      // F_GETLK
	{6, 8},      // F_SETLK
	{7, 9},      // F_SETLKW
	{8, 10},     // F_SETOWN
	{9, 12},     // F_GETOWN
	{10, 13},    // F_SETSIG
	{11, 15},    // F_GETSIG
	{15, 21},    // F_SETOWN_EX
	{16, 22},    // F_GETOWN_EX
	{36, 30},    // F_OFD_GETLK
	{37, 31},    // F_OFD_SETLK
	{38, 32},    // F_OFD_SETLKW
	{1024, 23},  // F_SETLEASE
	{1025, 24},  // F_GETLEASE
	{1026, 27},  // F_NOTIFY
	{1029, 25},  // F_CANCELLK
	{1030, 26},  // F_DUPFD_CLOEXEC
	{1031, 28},  // F_SETPIPE_SZ
	{1032, 29},  // F_GETPIPE_SZ
};

// semctl_commands by kernel command 0 to 19; no System V command is
// numbered 4 to 10.
constexpr u16 k_semctl_cmds[20] = {
	0x4,    // 0 IPC_RMID
	0x2,    // 1 IPC_SET
	0x1,    // 2 IPC_STAT
	0x8,    // 3 IPC_INFO
	0, 0, 0, 0, 0, 0, 0,
	0x100,  // 11 GETPID
	0x200,  // 12 GETVAL
	0x40,   // 13 GETALL
	0x80,   // 14 GETNCNT
	0x400,  // 15 GETZCNT
	0x1000, // 16 SETVAL
	0x800,  // 17 SETALL
	0x20,   // 18 SEM_STAT
	0x10,   // 19 SEM_INFO
};

constexpr u32 K_IPC_CREAT = 0x200;
constexpr u32 K_IPC_EXCL = 0x400;
constexpr u32 K_IPC_NOWAIT = 0x800;
constexpr u32 K_SEM_UNDO = 0x1000;

struct bit_map {
	u32 kernel;
	u32 wire;
};

// io_uring_setup_flags. IORING_SETUP_IOPOLL sets two wire rows, itself and
// IORING_SQ_NEED_WAKEUP (whose kernel value, 1, is IOPOLL's): consumers
// decode the table that way, so the pair is kept.
constexpr bit_map k_io_uring_setup_flags[] = {
	{0x1, 0x1 | 0x4},  // IORING_SETUP_IOPOLL, IORING_SQ_NEED_WAKEUP
	{0x2, 0x2},    // IORING_SETUP_SQPOLL
	{0x4, 0x8},    // IORING_SETUP_SQ_AFF
	{0x8, 0x10},   // IORING_SETUP_CQSIZE
	{0x10, 0x20},  // IORING_SETUP_CLAMP
	{0x20, 0x40},  // IORING_SETUP_ATTACH_WQ
	{0x40, 0x80},  // IORING_SETUP_R_DISABLED
};

// io_uring_setup_feats: IORING_FEAT_SINGLE_MMAP (0x1) to
// IORING_FEAT_RSRC_TAGS (0x400) at the kernel's own positions, except 0x100
// (the kernel's IORING_FEAT_EXT_ARG), which the wire format leaves out.
constexpr u32 K_IO_URING_FEATS_KNOWN = 0x7ff & ~0x100u;

// quotactl_cmds by sub-command.
constexpr cmd_map k_quotactl_cmds[] = {
	{0x800002, 0x1},     // Q_QUOTAON
	{0x800003, 0x2},     // Q_QUOTAOFF
	{0x800004, 0x4},     // Q_GETFMT
	{0x800005, 0x8},     // Q_GETINFO
	{0x800006, 0x10},    // Q_SETINFO
	{0x800007, 0x20},    // Q_GETQUOTA
	{0x800008, 0x40},    // Q_SETQUOTA
	{0x800001, 0x80},    // Q_SYNC
	{0x5801, 0x100},     // Q_XQUOTAON
	{0x5802, 0x200},     // Q_XQUOTAOFF
	{0x5803, 0x400},     // Q_XGETQUOTA
	{0x5804, 0x800},     // Q_XSETQLIM
	{0x5805, 0x1000},    // Q_XGETQSTAT
	{0x5806, 0x2000},    // Q_XQUOTARM
	{0x5807, 0x4000},    // Q_XQUOTASYNC
};

constexpr u32 K_SUBCMDSHIFT = 8;
constexpr u32 K_SUBCMDMASK = 0xff;
constexpr u32 K_USRQUOTA = 0;
constexpr u32 K_GRPQUOTA = 1;

template <size_t N>
constexpr u16 lookup(const cmd_map (&table)[N], u32 kernel)
{
	for (const cmd_map &row : table)
		if (row.kernel == kernel)
			return row.wire;
	return 0;
}

template <size_t N>
constexpr u32 map_bits(const bit_map (&table)[N], u32 kernel)
{
	u32 wire = 0;
	for (const bit_map &row : table)
		if (kernel & row.kernel)
			wire |= row.wire;
	return wire;
}

}  // namespace

u8 fcntl_cmd_to_wire(u32 cmd) { return static_cast<u8>(lookup(k_fcntl_cmds, cmd)); }

u16 semctl_cmd_to_wire(u32 cmd) { return cmd < 20 ? k_semctl_cmds[cmd] : 0; }

u16 semop_flags_to_wire(u16 flags)
{
	u16 wire = 0;
	if (flags & K_IPC_NOWAIT)
		wire |= 1;
	if (flags & K_SEM_UNDO)
		wire |= 2;
	return wire;
}

u32 semget_flags_to_wire(u32 flags)
{
	u32 wire = 0;
	if (flags & K_IPC_CREAT)
		wire |= 0x2000;
	if (flags & K_IPC_EXCL)
		wire |= 0x4000;
	return wire;
}

u32 io_uring_setup_flags_to_wire(u32 flags) { return map_bits(k_io_uring_setup_flags, flags); }

u32 io_uring_setup_feats_to_wire(u32 features) { return features & K_IO_URING_FEATS_KNOWN; }

u16 quotactl_cmd_to_wire(u32 cmd) { return lookup(k_quotactl_cmds, cmd >> K_SUBCMDSHIFT); }

u8 quotactl_type_to_wire(u32 cmd)
{
	switch (cmd & K_SUBCMDMASK) {
	case K_USRQUOTA:
		return 1;
	case K_GRPQUOTA:
		return 2;
	default:
		return 0;
	}
}

u8 quotactl_fmt_to_wire(u32 fmt)
{
	switch (fmt) {
	case 1:  // QFMT_VFS_OLD
		return 0x2;
	case 2:  // QFMT_VFS_V0
		return 0x4;
	case 4:  // QFMT_VFS_V1
		return 0x8;
	default:  // QFMT_OCFS2 (3) among them: the table has no row for it
		return PPM_QFMT_NOT_USED;
	}
}
