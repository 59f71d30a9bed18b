#include "driver/src/main/ppm_ringbuffer.h"

#include <cstring>

#include "driver/kernel/kernel.h"

u32 ring_publish(ppm_ring_status *status, u8 *data, u32 ring_bytes, u32 head, u32 len)
{
	u32 end = head + len;
	if (end > ring_bytes)
		memcpy(data, data + ring_bytes, end - ring_bytes);
	if (end >= ring_bytes)
		end -= ring_bytes;
	// Pairs with the consumer's acquire load of head: it must see every byte
	// of the record once it sees the new head.
	smp_wmb();
	smp_store_release(&status->head, end);
	return end;
}
