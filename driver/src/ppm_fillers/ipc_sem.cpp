// System V semaphores: semop, semget and semctl.
#include <cstring>

#include "driver/schema/ppm_fillers.h"
#include "driver/src/ppm_fillers/ipc.h"

using ipc::int_arg;
using ipc::put_values;
using ipc::ret;
using ipc::u32_arg;

namespace {

// One operation of semop's array, as a 64-bit program lays it out.
struct user_sembuf {
	u16 sem_num;
	s16 sem_op;
	s16 sem_flg;
};
static_assert(sizeof(user_sembuf) == 6);

constexpr u32 K_SETVAL = 16;

}  // namespace

// The first two operations of the array, read back only when the kernel
// performed them all: a failed semop may have done none, and recording
// operations that did not happen would mislead more than zeros do.
int f_sys_semop_x(filler_args *args)
{
	const u64 res = ret(args);
	// The kernel takes the count as an unsigned int; so does the decision
	// how much to read, or a stray upper half would read a second
	// operation past a one-element array.
	const u32 nsops = u32_arg(args, 2);
	int rc = put_values(args, {res, nsops});
	if (rc != PPM_OK)
		return rc;

	user_sembuf ops[2] = {};
	static_assert(sizeof ops == 12);
	const user_addr_t uops = args->syscall_args[1];
	if (res == 0 && uops != 0 && nsops != 0) {
		const u64 n = nsops == 1 ? sizeof ops[0] : sizeof ops;
		if (ppm_copy_from_user(ops, uops, n) != 0)
			memset(ops, 0, sizeof ops);
	}
	for (const user_sembuf &op : ops) {
		rc = put_values(args, {op.sem_num, static_cast<u64>(static_cast<s64>(op.sem_op)),
				       semop_flags_to_wire(static_cast<u16>(op.sem_flg))});
		if (rc != PPM_OK)
			return rc;
	}
	return val_to_ring(args, int_arg(args, 0), 0, false, 0);
}

int f_sys_semget_x(filler_args *args)
{
	return put_values(args, {ret(args), args->syscall_args[0], args->syscall_args[1],
				 semget_flags_to_wire(u32_arg(args, 2))});
}

// val is SETVAL's new value; for every other command the fourth argument is
// a pointer or unused and is not recorded. The command is compared as the
// kernel's int, as its conversion is, so that cmd and val always agree.
int f_sys_semctl_x(filler_args *args)
{
	const u32 cmd = u32_arg(args, 2);
	return put_values(args, {ret(args), args->syscall_args[0], args->syscall_args[1], semctl_cmd_to_wire(cmd),
				 cmd == K_SETVAL ? args->syscall_args[3] : 0});
}
