// Socket addressing and the snap length.
#include "driver/src/main/ppm_consumer.h"
#include "driver/src/ppm_events/ppm_events.h"

// Without the protocol-aware rule, every payload keeps the consumer's snaplen.
u32 compute_snaplen(filler_args *args, const u8 *, u32)
{
	return args->consumer ? args->consumer->snaplen : SNAPLEN_DEFAULT;
}
