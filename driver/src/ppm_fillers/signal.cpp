// Signal delivery.
#include "driver/schema/ppm_fillers.h"
#include "driver/src/ppm_events/ppm_events.h"

// The recording engine has taken the sender from the siginfo (0 where the
// signal's sender means nothing); the receiver is the current thread.
int f_sys_signaldeliver_e(filler_args *args)
{
	int res = val_to_ring(args, static_cast<u64>(static_cast<s64>(static_cast<s32>(args->sig_spid))), 0, false, 0);
	if (res == PPM_OK)
		res = val_to_ring(args, static_cast<u64>(static_cast<s64>(static_cast<s32>(args->cur_tid))), 0, false, 0);
	if (res == PPM_OK)
		res = val_to_ring(args, args->sig_no, 0, false, 0);
	return res;
}
