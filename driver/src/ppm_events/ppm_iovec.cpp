// Vectored payloads, poll descriptor lists and time values: the user-memory
// structures several fillers read, assembled in the ring's scratch page.
#include "driver/src/ppm_events/ppm_iovec.h"

#include <cstring>

// Each reader here copies a user structure to the start of the scratch page at
// args->string_storage, builds the value from that copy and hands it to val_to_ring as kernel
// memory. Where a list or payload is assembled, it goes directly behind the copied array, so the
// entry count is checked before anything is copied. The page is shared, so each call overwrites
// what an earlier one left there.
int parse_readv_writev_bufs(filler_args *args, user_addr_t iov, u64 iovcnt, s64 limit, u32 flags)
{
	// Compared before multiplying: a count near 2^60 must not wrap into a
	// small copy.
	if (iovcnt > IOV_MAX_BUFS)
		return PPM_ERR_NO_ROOM;
	const u32 array_bytes = static_cast<u32>(iovcnt * sizeof(ppm_iovec));
	char *const storage = args->string_storage;
	if (ppm_copy_from_user(storage, iov, array_bytes) != 0)
		return PPM_ERR_USER_MEMORY;
	// The page is only char-aligned to the compiler; read entries by copy.
	auto entry = [storage](u64 i) {
		ppm_iovec v;
		memcpy(&v, storage + i * sizeof(ppm_iovec), sizeof v);
		return v;
	};
	const bool write_side = flags & IOV_WRITE_SIDE;

	if (flags & IOV_PUSH_SIZE) {
		u64 size = 0;
		for (u64 i = 0; i < iovcnt; ++i)
			size += entry(i).iov_len;
		if (!write_side && size > static_cast<u64>(limit))
			size = static_cast<u64>(limit);
		int res = val_to_ring(args, size, 0, false, 0);
		if (res != PPM_OK)
			return res;
	}
	if (!(flags & IOV_PUSH_DATA))
		return PPM_OK;
	// The parameter still takes its slot, with length 0. Past this point limit is positive, so the
	// cast to want below cannot wrap.
	if (limit <= 0 || iovcnt == 0)
		return push_empty_param(args);

	// Must be set before val_to_ring, whose compute_snaplen looks this descriptor up; -1 makes it
	// return the static length.
	args->snaplen_fd = (flags & IOV_NO_FD) ? -1 : static_cast<s32>(args->syscall_args[0]);
	u8 *const payload = reinterpret_cast<u8 *>(storage) + array_bytes;
	// Cannot underflow: 255 buffers take 4080 bytes and leave 15, two buffers leave 4063.
	const u64 room = STR_STORAGE_SIZE - 1 - array_bytes;
	const u64 want = static_cast<u64>(limit);
	u64 gathered = 0;
	for (u64 i = 0; i < iovcnt; ++i) {
		if (!write_side && gathered >= want)
			break;
		const ppm_iovec v = entry(i);
		// With two 3000-byte buffers the second gives 1063 bytes; on the read side with limit 3500
		// it gives 500.
		u64 n = v.iov_len < room - gathered ? v.iov_len : room - gathered;
		if (!write_side && n > want - gathered)
			n = want - gathered;
		if (ppm_copy_from_user(payload + gathered, v.iov_base, n) != 0)
			return PPM_ERR_USER_MEMORY;
		gathered += n;
		// A shortened copy means the room or the limit is used up, so the addresses of later
		// buffers are not touched.
		if (n < v.iov_len)
			break;
	}
	args->apply_snaplen = true;
	return val_to_ring(args, reinterpret_cast<u64>(payload), static_cast<u32>(gathered), false, 0);
}

u16 poll_events_to_wire(u16 revents)
{
	struct bit_map {
		u16 kernel;
		u16 wire;
	};
	static constexpr bit_map map[] = {
		{0x1, 1},       // POLLIN
		{0x2, 2},       // POLLPRI
		{0x4, 4},       // POLLOUT
		{0x2000, 8},    // POLLRDHUP
		{0x8, 16},      // POLLERR
		{0x10, 32},     // POLLHUP
		{0x20, 64},     // POLLNVAL
		{0x40, 128},    // POLLRDNORM
		{0x80, 256},    // POLLRDBAND
		{0x100, 512},   // POLLWRNORM
		{0x200, 1024},  // POLLWRBAND
	};
	u16 wire = 0;
	// For example 0x2011 becomes 1 + 8 + 32 = 41.
	for (const bit_map &m : map)
		if (revents & m.kernel)
			wire |= m.wire;
	return wire;
}

int poll_parse_fds(filler_args *args)
{
	const u64 n = args->syscall_args[1];
	if (n > POLL_MAX_FDS)
		return PPM_ERR_NO_ROOM;
	const u32 array_bytes = static_cast<u32>(n * sizeof(ppm_pollfd));
	char *const storage = args->string_storage;
	// At 227 entries the array takes 1816 bytes and the list 2272, together 4088 of the page's
	// 4096.
	u8 *const list = reinterpret_cast<u8 *>(storage) + array_bytes;

	u16 count = 0;
	if (ppm_copy_from_user(storage, args->syscall_args[0], array_bytes) == 0)
		count = static_cast<u16>(n);
	memcpy(list, &count, sizeof count);
	u8 *out = list + sizeof count;
	for (u16 i = 0; i < count; ++i) {
		ppm_pollfd p;
		memcpy(&p, storage + i * sizeof(ppm_pollfd), sizeof p);
		// Widened with its sign, so a descriptor of -1 stays -1 on the wire.
		const s64 fd = p.fd;
		const u16 revents = poll_events_to_wire(static_cast<u16>(p.revents));
		// Entries are 10 bytes apart and so not aligned for an s64, hence the copies.
		memcpy(out, &fd, sizeof fd);
		memcpy(out + sizeof fd, &revents, sizeof revents);
		out += sizeof fd + sizeof revents;
	}
	return val_to_ring(args, reinterpret_cast<u64>(list), static_cast<u32>(out - list), false, 0);
}

int timespec_parse(filler_args *args, user_addr_t uptr)
{
	u64 ns = 0;
	s64 ts[2];
	if (uptr != 0 && ppm_copy_from_user(args->string_storage, uptr, sizeof ts) == 0) {
		memcpy(ts, args->string_storage, sizeof ts);
		// Unsigned, so that an absurd value wraps instead of overflowing.
		ns = static_cast<u64>(ts[0]) * 1000000000ULL + static_cast<u64>(ts[1]);
	}
	return val_to_ring(args, ns, 0, false, 0);
}
