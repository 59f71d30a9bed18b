// Descriptor control: fcntl and ioctl.
#include "driver/schema/ppm_fillers.h"
#include "driver/src/ppm_fillers/ipc.h"

using ipc::int_arg;
using ipc::put_values;
using ipc::ret;
using ipc::u32_arg;

// The command is the kernel's unsigned int: the register's upper half never
// reaches fcntl, so it must not turn a command the kernel ran into UNKNOWN.
int f_sys_fcntl_x(filler_args *args)
{
	return put_values(args,
			  {ret(args), int_arg(args, 0), fcntl_cmd_to_wire(u32_arg(args, 1)), args->syscall_args[2]});
}

// The request and its argument are opaque to the driver: both as they were
// passed.
int f_sys_ioctl_x(filler_args *args)
{
	return put_values(args, {ret(args), int_arg(args, 0), args->syscall_args[1], args->syscall_args[2]});
}
