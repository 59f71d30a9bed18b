// Identity changes and queries, process groups and capability sets.
#include "driver/kernel/cred.h"
#include "driver/schema/ppm_fillers.h"
#include "driver/src/ppm_fillers/cred.h"

using cred_fill::int_arg;
using cred_fill::put;
using cred_fill::ret;
using cred_fill::u32_arg;

namespace {

// Capabilities 0 to 40 at their own bit positions; higher bits name no
// capability of this kernel.
constexpr kernel_cap_t CAP_VALID_MASK = 0x1FFFFFFFFFFULL;

// res, then the first `n` arguments as ids.
int res_and_ids(filler_args *args, int n)
{
	CRED_TRY(put(args, static_cast<u64>(ret(args))));
	for (int i = 0; i < n; ++i)
		CRED_TRY(put(args, u32_arg(args, i)));
	return PPM_OK;
}

}  // namespace

int f_sys_setuid_x(filler_args *args) { return res_and_ids(args, 1); }

int f_sys_setgid_x(filler_args *args) { return res_and_ids(args, 1); }

int f_sys_setresuid_x(filler_args *args) { return res_and_ids(args, 3); }

int f_sys_setresgid_x(filler_args *args) { return res_and_ids(args, 3); }

// The real, effective and saved ids, as the kernel stored them at the three
// addresses. They are what the event is about: without one of them the
// event is not recorded.
int f_sys_getresuid_and_gid_x(filler_args *args)
{
	CRED_TRY(put(args, static_cast<u64>(ret(args))));
	for (int i = 0; i < 3; ++i) {
		u32 id = 0;
		if (ppm_copy_from_user(&id, args->syscall_args[i], sizeof id) != 0)
			return PPM_ERR_USER_MEMORY;
		CRED_TRY(put(args, id));
	}
	return PPM_OK;
}

int f_sys_setpgid_x(filler_args *args)
{
	CRED_TRY(put(args, static_cast<u64>(ret(args))));
	CRED_TRY(put(args, int_arg(args, 0)));
	return put(args, int_arg(args, 1));
}

// The sets in force once the call has returned, whatever it was asked for
// and whether it succeeded.
int f_sys_capset_x(filler_args *args)
{
	CRED_TRY(put(args, static_cast<u64>(ret(args))));
	const struct cred *c = get_current_cred();
	int res = put(args, cred_cap_inheritable(c) & CAP_VALID_MASK);
	if (res == PPM_OK)
		res = put(args, cred_cap_permitted(c) & CAP_VALID_MASK);
	if (res == PPM_OK)
		res = put(args, cred_cap_effective(c) & CAP_VALID_MASK);
	put_cred(c);
	return res;
}
