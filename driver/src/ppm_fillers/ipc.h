// Descriptor control, System V semaphores, io_uring and disk quotas: the
// conversions of their commands and flags to the wire values of the value
// tables, and the small readers of arguments their fillers share.
#pragma once

#include <initializer_list>

#include "driver/kernel/types.h"
#include "driver/src/ppm_events/ppm_events.h"

// Wire values of quotactl_cmds the quotactl filler branches on.
constexpr u16 PPM_Q_QUOTAON = 0x1;
constexpr u16 PPM_Q_GETFMT = 0x4;
constexpr u16 PPM_Q_GETINFO = 0x8;
constexpr u16 PPM_Q_SETINFO = 0x10;
constexpr u16 PPM_Q_GETQUOTA = 0x20;
constexpr u16 PPM_Q_SETQUOTA = 0x40;
constexpr u16 PPM_Q_XGETQUOTA = 0x400;
constexpr u16 PPM_Q_XSETQLIM = 0x800;
// Wire value of quotactl_quota_fmts for "no format".
constexpr u8 PPM_QFMT_NOT_USED = 0x1;

// An fcntl command (the kernel reads it as an unsigned int) as
// fcntl_commands; commands without a row read as UNKNOWN, 0.
u8 fcntl_cmd_to_wire(u32 cmd);

// A semctl command (an int to the kernel) as semctl_commands: the commands
// 0 to 19 that have a row; everything else, 0.
u16 semctl_cmd_to_wire(u32 cmd);
// semop's sem_flg as semop_flags: IPC_NOWAIT and SEM_UNDO.
u16 semop_flags_to_wire(u16 flags);
// semget's semflg as semget_flags: IPC_CREAT and IPC_EXCL; the permission
// bits are not reported.
u32 semget_flags_to_wire(u32 flags);

// io_uring_params.flags as io_uring_setup_flags.
u32 io_uring_setup_flags_to_wire(u32 flags);
// io_uring_params.features as io_uring_setup_feats: the eleven features
// the table names keep their bits; newer ones are dropped.
u32 io_uring_setup_feats_to_wire(u32 features);

// quotactl's command argument: its sub-command (bits 8 and up) as
// quotactl_cmds, 0 for one without a row; its quota type (bits 0 to 7) as
// quotactl_types, 0 for a type other than user or group.
u16 quotactl_cmd_to_wire(u32 cmd);
u8 quotactl_type_to_wire(u32 cmd);
// A quota format number as quotactl_quota_fmts; an unknown one reads as
// QFMT_NOT_USED.
u8 quotactl_fmt_to_wire(u32 fmt);

namespace ipc {

// x0: the call's result, all 64 bits.
inline u64 ret(const filler_args *args) { return args->regs ? args->regs->regs[0] : 0; }
// Argument n as an int (a descriptor, an id): its low 32 bits, sign-extended.
inline u64 int_arg(const filler_args *args, int n)
{
	return static_cast<u64>(static_cast<s64>(static_cast<s32>(args->syscall_args[n])));
}
// Argument n as an unsigned int: its low 32 bits.
inline u32 u32_arg(const filler_args *args, int n) { return static_cast<u32>(args->syscall_args[n]); }

// Writes fixed-size values as the next parameters, in order; stops at the
// first failure and returns its code.
[[nodiscard]] inline int put_values(filler_args *args, std::initializer_list<u64> values)
{
	for (u64 v : values) {
		int res = val_to_ring(args, v, 0, false, 0);
		if (res != PPM_OK)
			return res;
	}
	return PPM_OK;
}

}  // namespace ipc
