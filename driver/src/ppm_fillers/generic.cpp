// The generic system call exit, and the small fillers several rows share.
#include "driver/src/ppm_fillers/generic.h"

#include "driver/schema/ppm_fillers.h"
#include "driver/src/main/ppm_probes.h"
#include "driver/src/ppm_events/ppm_events.h"

// Calls without events of their own: the machine-independent code, so that
// consumers on every architecture can name the call, and the native number.
int f_sys_generic(filler_args *args)
{
	u32 code = 0;
	if (args->syscall_id >= 0 && static_cast<u32>(args->syscall_id) < SYSCALL_TABLE_SIZE)
		code = g_ppm_syscall_routes[args->syscall_id].syscall_code;
	int res = val_to_ring(args, code, 0, false, 0);
	if (res != PPM_OK)
		return res;
	return val_to_ring(args, static_cast<u64>(static_cast<u32>(args->syscall_id)), 0, false, 0);
}

int f_sys_empty(filler_args *) { return PPM_OK; }

int f_sys_single_x(filler_args *args)
{
	s64 ret = args->regs ? static_cast<s64>(args->regs->regs[0]) : 0;
	return val_to_ring(args, static_cast<u64>(ret), 0, false, 0);
}

int f_sys_single(filler_args *args) { return val_to_ring(args, args->syscall_args[0], 0, true, 0); }
