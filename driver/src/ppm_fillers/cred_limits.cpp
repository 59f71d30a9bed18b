// Resource limits: getrlimit, setrlimit and prlimit.
#include "driver/schema/ppm_fillers.h"
#include "driver/src/ppm_fillers/cred.h"

using cred_fill::int_arg;
using cred_fill::put;
using cred_fill::ret;

namespace {

// struct rlimit of the 64-bit ABI: current, then maximum.
struct user_rlimit {
	u64 cur;
	u64 max;
};
static_assert(sizeof(user_rlimit) == 16);

// The limit's values read back. -1 (RLIM_INFINITY) means unlimited.
struct limit_values {
	s64 cur;
	s64 max;
};

constexpr limit_values NO_LIMIT_STORED = {-1, -1};

// The structure at `uaddr`, or zeros when it is absent or not wholly
// readable. A copy stops at the first byte it cannot read; what it copied
// before that is not used, since half a value (or a current limit without
// its maximum) is no limit the program passed or received.
limit_values read_limit(user_addr_t uaddr)
{
	user_rlimit lim = {0, 0};
	if (uaddr == 0 || ppm_copy_from_user(&lim, uaddr, sizeof lim) != 0)
		return {0, 0};
	return {static_cast<s64>(lim.cur), static_cast<s64>(lim.max)};
}

// A limit the kernel stored for the caller: only a call that succeeded
// stored one.
limit_values read_stored_limit(s64 res, user_addr_t uaddr)
{
	return res != 0 ? NO_LIMIT_STORED : read_limit(uaddr);
}

int put_limit(filler_args *args, limit_values v)
{
	CRED_TRY(put(args, static_cast<u64>(v.cur)));
	return put(args, static_cast<u64>(v.max));
}

}  // namespace

u8 rlimit_resource_to_wire(u64 resource)
{
	const u32 r = static_cast<u32>(resource);
	return r < KERNEL_RLIM_NLIMITS ? static_cast<u8>(r) : PPM_RLIMIT_UNKNOWN;
}

int f_sys_getrlimit_x(filler_args *args)
{
	const s64 res = ret(args);
	CRED_TRY(put(args, static_cast<u64>(res)));
	CRED_TRY(put_limit(args, read_stored_limit(res, args->syscall_args[1])));
	return put(args, rlimit_resource_to_wire(args->syscall_args[0]));
}

// The limit asked for, whether or not the kernel accepted it.
int f_sys_setrlimit_x(filler_args *args)
{
	CRED_TRY(put(args, static_cast<u64>(ret(args))));
	CRED_TRY(put_limit(args, read_limit(args->syscall_args[1])));
	return put(args, rlimit_resource_to_wire(args->syscall_args[0]));
}

int f_sys_prlimit_x(filler_args *args)
{
	const s64 res = ret(args);
	CRED_TRY(put(args, static_cast<u64>(res)));
	CRED_TRY(put_limit(args, read_limit(args->syscall_args[2])));
	CRED_TRY(put_limit(args, read_stored_limit(res, args->syscall_args[3])));
	CRED_TRY(put(args, int_arg(args, 0)));
	return put(args, rlimit_resource_to_wire(args->syscall_args[1]));
}
