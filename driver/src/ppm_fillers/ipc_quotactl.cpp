// Disk quotas: quotactl, with the quota block, the quota information or the
// format the command passed or the kernel returned.
#include "driver/schema/ppm_fillers.h"
#include "driver/src/ppm_fillers/ipc.h"

using ipc::put_values;
using ipc::ret;
using ipc::u32_arg;

namespace {

// struct if_dqblk and struct if_dqinfo as a 64-bit program lays them out.
struct user_dqblk {
	u64 dqb_bhardlimit;
	u64 dqb_bsoftlimit;
	u64 dqb_curspace;
	u64 dqb_ihardlimit;
	u64 dqb_isoftlimit;
	u64 dqb_curinodes;
	u64 dqb_btime;
	u64 dqb_itime;
	u32 dqb_valid;
};
static_assert(sizeof(user_dqblk) == 72);

struct user_dqinfo {
	u64 dqi_bgrace;
	u64 dqi_igrace;
	u32 dqi_flags;
	u32 dqi_valid;
};
static_assert(sizeof(user_dqinfo) == 24);

// Validity bits: which fields of the structure the command means.
constexpr u32 K_QIF_BLIMITS = 0x1;
constexpr u32 K_QIF_SPACE = 0x2;
constexpr u32 K_QIF_ILIMITS = 0x4;
constexpr u32 K_QIF_BTIME = 0x10;
constexpr u32 K_QIF_ITIME = 0x20;
constexpr u32 K_IIF_BGRACE = 0x1;
constexpr u32 K_IIF_IGRACE = 0x2;
constexpr u32 K_IIF_FLAGS = 0x4;

inline u64 if_valid(u32 valid, u32 bit, u64 value) { return (valid & bit) ? value : 0; }

// The seven block values. The event cannot be told without the structure
// its command names: one that cannot be read ends the filler, and the event
// is counted as unreadable memory.
int put_dqblk(filler_args *args, u16 cmd, user_addr_t addr)
{
	user_dqblk b = {};
	if (cmd == PPM_Q_GETQUOTA || cmd == PPM_Q_SETQUOTA) {
		if (ppm_copy_from_user(&b, addr, sizeof b) != 0)
			return PPM_ERR_USER_MEMORY;
	}
	const u32 v = b.dqb_valid;
	return put_values(args, {if_valid(v, K_QIF_BLIMITS, b.dqb_bhardlimit),
				 if_valid(v, K_QIF_BLIMITS, b.dqb_bsoftlimit), if_valid(v, K_QIF_SPACE, b.dqb_curspace),
				 if_valid(v, K_QIF_ILIMITS, b.dqb_ihardlimit), if_valid(v, K_QIF_ILIMITS, b.dqb_isoftlimit),
				 if_valid(v, K_QIF_BTIME, b.dqb_btime), if_valid(v, K_QIF_ITIME, b.dqb_itime)});
}

int put_dqinfo(filler_args *args, u16 cmd, user_addr_t addr)
{
	user_dqinfo i = {};
	if (cmd == PPM_Q_GETINFO || cmd == PPM_Q_SETINFO) {
		if (ppm_copy_from_user(&i, addr, sizeof i) != 0)
			return PPM_ERR_USER_MEMORY;
	}
	const u32 v = i.dqi_valid;
	return put_values(args, {if_valid(v, K_IIF_BGRACE, i.dqi_bgrace), if_valid(v, K_IIF_IGRACE, i.dqi_igrace),
				 if_valid(v, K_IIF_FLAGS, i.dqi_flags)});
}

// The format Q_GETFMT returned, where the kernel stored it.
int put_fmt_out(filler_args *args, u16 cmd, user_addr_t addr)
{
	if (cmd != PPM_Q_GETFMT)
		return val_to_ring(args, PPM_QFMT_NOT_USED, 0, false, 0);
	u32 fmt = 0;
	if (ppm_copy_from_user(&fmt, addr, sizeof fmt) != 0)
		return PPM_ERR_USER_MEMORY;
	return val_to_ring(args, quotactl_fmt_to_wire(fmt), 0, false, 0);
}

}  // namespace

int f_sys_quotactl_x(filler_args *args)
{
	const u32 cmd_arg = u32_arg(args, 0);
	const u16 cmd = quotactl_cmd_to_wire(cmd_arg);
	const user_addr_t addr = args->syscall_args[3];

	int rc = val_to_ring(args, ret(args), 0, false, 0);
	if (rc == PPM_OK)
		rc = val_to_ring(args, args->syscall_args[1], 0, true, 0);
	// Only Q_QUOTAON passes a quota file; for the others the fourth
	// argument is a structure or nothing, and the path is the null string.
	if (rc == PPM_OK)
		rc = val_to_ring(args, cmd == PPM_Q_QUOTAON ? addr : 0, 0, true, 0);
	if (rc == PPM_OK)
		rc = put_dqblk(args, cmd, addr);
	if (rc == PPM_OK)
		rc = put_dqinfo(args, cmd, addr);
	if (rc == PPM_OK)
		rc = put_fmt_out(args, cmd, addr);
	if (rc != PPM_OK)
		return rc;

	const bool has_id = cmd == PPM_Q_GETQUOTA || cmd == PPM_Q_SETQUOTA || cmd == PPM_Q_XGETQUOTA ||
			    cmd == PPM_Q_XSETQLIM;
	// Q_QUOTAON takes the quota format from the id argument.
	const u8 fmt = cmd == PPM_Q_QUOTAON ? quotactl_fmt_to_wire(u32_arg(args, 2)) : PPM_QFMT_NOT_USED;
	return put_values(args, {cmd, quotactl_type_to_wire(cmd_arg), has_id ? u32_arg(args, 2) : 0u, fmt});
}
