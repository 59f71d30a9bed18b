// Calls that change the system's state rather than the caller's: seccomp
// filters, bpf, keys and kernel modules.
#include "driver/schema/ppm_fillers.h"
#include "driver/src/ppm_fillers/cred.h"

using cred_fill::int_arg;
using cred_fill::put;
using cred_fill::put_user_str;
using cred_fill::ret;
using cred_fill::ret_int;
using cred_fill::u32_arg;

namespace {

constexpr u64 KERNEL_O_NONBLOCK_BIT = 0x800;
constexpr u64 KERNEL_O_TRUNC_BIT = 0x200;
// MODULE_INIT_IGNORE_MODVERSIONS, MODULE_INIT_IGNORE_VERMAGIC.
constexpr u64 FINIT_MODULE_FLAGS_MASK = 0x3;

// Arguments 1 to 4 of each keyctl operation, by operation number (the
// kernel's and the wire's): 'i' integer, 's' string, 'z' zero.
constexpr const char *k_keyctl_kinds[] = {
	"iizz",  // 0 KEYCTL_GET_KEYRING_ID: id, create
	"szzz",  // 1 KEYCTL_JOIN_SESSION_KEYRING: name
	"iiiz",  // 2 KEYCTL_UPDATE: id, payload, length
	"izzz",  // 3 KEYCTL_REVOKE
	"iiiz",  // 4 KEYCTL_CHOWN: id, uid, gid
	"iizz",  // 5 KEYCTL_SETPERM: id, permissions
	"iiiz",  // 6 KEYCTL_DESCRIBE: id, buffer, length
	"izzz",  // 7 KEYCTL_CLEAR
	"iizz",  // 8 KEYCTL_LINK: key, keyring
	"iizz",  // 9 KEYCTL_UNLINK
	"issi",  // 10 KEYCTL_SEARCH: keyring, type, description, destination
	"iiiz",  // 11 KEYCTL_READ: id, buffer, length
	"iiii",  // 12 KEYCTL_INSTANTIATE: id, payload, length, keyring
	"iiiz",  // 13 KEYCTL_NEGATE: id, timeout, keyring
	"izzz",  // 14 KEYCTL_SET_REQKEY_KEYRING
	"iizz",  // 15 KEYCTL_SET_TIMEOUT
	"izzz",  // 16 KEYCTL_ASSUME_AUTHORITY
	"iiiz",  // 17 KEYCTL_GET_SECURITY
	"zzzz",  // 18 KEYCTL_SESSION_TO_PARENT: no arguments
	"iiii",  // 19 KEYCTL_REJECT
	"iiii",  // 20 KEYCTL_INSTANTIATE_IOV
	"izzz",  // 21 KEYCTL_INVALIDATE
	"iizz",  // 22 KEYCTL_GET_PERSISTENT
	"iiii",  // 23 KEYCTL_DH_COMPUTE
	"iisz",  // 24 KEYCTL_PKEY_QUERY: id, reserved, info string
	"isii",  // 25 KEYCTL_PKEY_ENCRYPT: parameters, info string, in, out
	"isii",  // 26 KEYCTL_PKEY_DECRYPT
	"isii",  // 27 KEYCTL_PKEY_SIGN
	"isii",  // 28 KEYCTL_PKEY_VERIFY
	"issz",  // 29 KEYCTL_RESTRICT_KEYRING: keyring, type, restriction
	"iiii",  // 30 KEYCTL_MOVE
	"iizz",  // 31 KEYCTL_CAPABILITIES
	"iiiz",  // 32 KEYCTL_WATCH_KEY
};
constexpr u32 KEYCTL_OPERATIONS = sizeof k_keyctl_kinds / sizeof k_keyctl_kinds[0];
static_assert(KEYCTL_OPERATIONS == 33);

int put_keyctl_arg(filler_args *args, char kind, u64 value)
{
	switch (kind) {
	case 'i':
		return val_to_ring(args, value, 0, false, PPM_KEYCTL_IDX_INT);
	case 's':
		return val_to_ring(args, value, 0, true, PPM_KEYCTL_IDX_STR);
	default:
		return val_to_ring(args, 0, 0, false, PPM_KEYCTL_IDX_INT);
	}
}

}  // namespace

const char *keyctl_arg_kinds(u64 operation)
{
	const u32 op = static_cast<u32>(operation);
	return op < KEYCTL_OPERATIONS ? k_keyctl_kinds[op] : "zzzz";
}

u32 delete_module_flags_to_wire(u64 flags)
{
	u32 wire = 0;
	if (flags & KERNEL_O_NONBLOCK_BIT)
		wire |= PPM_DELETE_MODULE_O_NONBLOCK;
	if (flags & KERNEL_O_TRUNC_BIT)
		wire |= PPM_DELETE_MODULE_O_TRUNC;
	return wire;
}

int f_sys_seccomp_x(filler_args *args)
{
	CRED_TRY(put(args, static_cast<u64>(ret(args))));
	CRED_TRY(put(args, u32_arg(args, 0)));
	return put(args, args->syscall_args[1]);
}

// Command numbers are the same in the kernel and on the wire.
int f_sys_bpf_x(filler_args *args)
{
	CRED_TRY(put(args, static_cast<u64>(ret(args))));
	return put(args, int_arg(args, 0));
}

int f_sys_keyctl_x(filler_args *args)
{
	CRED_TRY(put(args, ret_int(args)));
	CRED_TRY(put(args, u32_arg(args, 0)));
	const char *kinds = keyctl_arg_kinds(args->syscall_args[0]);
	for (int i = 0; i < 4; ++i)
		CRED_TRY(put_keyctl_arg(args, kinds[i], args->syscall_args[i + 1]));
	return PPM_OK;
}

// The image as a byte buffer of the length the call was given, cut to the
// room the serializer has; the length itself is recorded whole.
int f_sys_init_module_x(filler_args *args)
{
	CRED_TRY(put(args, static_cast<u64>(ret(args))));
	CRED_TRY(val_to_ring(args, args->syscall_args[0], static_cast<u32>(args->syscall_args[1]), true, 0));
	CRED_TRY(put(args, args->syscall_args[1]));
	return put_user_str(args, args->syscall_args[2]);
}

int f_sys_finit_module_x(filler_args *args)
{
	CRED_TRY(put(args, static_cast<u64>(ret(args))));
	CRED_TRY(put(args, int_arg(args, 0)));
	CRED_TRY(put_user_str(args, args->syscall_args[1]));
	return put(args, args->syscall_args[2] & FINIT_MODULE_FLAGS_MASK);
}

int f_sys_delete_module_x(filler_args *args)
{
	CRED_TRY(put(args, static_cast<u64>(ret(args))));
	CRED_TRY(put_user_str(args, args->syscall_args[0]));
	return put(args, delete_module_flags_to_wire(args->syscall_args[1]));
}
