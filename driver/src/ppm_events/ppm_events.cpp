// The serializer: every filler writes its parameters through val_to_ring or
// push_empty_param, which check each value against the event's row and the
// room left in the ring and encode it in place.
#include "driver/src/ppm_events/ppm_events.h"

#include <bit>
#include <cstring>

#include "driver/schema/ppm_schema_tables.h"

const ppm_event_desc *g_ppm_event_schema = g_event_info;
const ppm_filler_entry *g_ppm_filler_table = g_ppm_events;

namespace {

inline void put_len(filler_args *args, u16 len)
{
	memcpy(args->buffer + 2 * args->curarg, &len, sizeof len);
}

// Records and values are little-endian, as is every machine the driver
// runs on: the low n bytes of the value are its first n bytes in memory.
// One store of the value's width (a byte loop here cost more than the rest
// of a small event's serialization).
static_assert(std::endian::native == std::endian::little);
inline void put_le(u8 *dst, u64 value, u32 n)
{
	switch (n) {
	case 1:
		*dst = static_cast<u8>(value);
		break;
	case 2: {
		const u16 v = static_cast<u16>(value);
		memcpy(dst, &v, sizeof v);
		break;
	}
	case 4: {
		const u32 v = static_cast<u32>(value);
		memcpy(dst, &v, sizeof v);
		break;
	}
	default:
		memcpy(dst, &value, sizeof value);
		break;
	}
}

void log_too_many_arguments(const filler_args *args)
{
	pr_err("(%u)val_to_ring: too many arguments for event #%u, type=%u, curarg=%u, nargs=%u tid:%u",
	       static_cast<unsigned>(smp_processor_id()), args->event_number, args->evt_type, args->curarg, args->nargs,
	       static_cast<unsigned>(task_pid_nr(get_current())));
	// The first 32 bytes of the record: the header and the start of its lengths.
	const u8 *record = args->buffer - 26;
	for (int off = 0; off < 32; off += 8)
		pr_info("%*ph", 8, record + off);
}

int invalid_type(const filler_args *args, const ppm_param_info &param)
{
	const ppm_event_desc &row = g_ppm_event_schema[args->evt_type];
	pr_err("val_to_ring: invalid argument type %d. Event %u (%s) might have less parameters than what has been "
	       "declared in nparams",
	       static_cast<int>(param.type), args->evt_type, row.name);
	return PPM_ERR_SCHEMA;
}

// A byte buffer in user memory: 16 bytes are read first, so that the snap
// length can look at the payload's start before the rest is copied.
int user_bytebuf(filler_args *args, u8 *dst, u64 value, u32 length, u32 max_arg_size, u32 *len_out)
{
	*len_out = 0;
	if (value == 0 || length == 0)
		return PPM_OK;
	constexpr u32 LOOKAHEAD = 16;
	u32 k = length < LOOKAHEAD ? length : LOOKAHEAD;
	if (k >= max_arg_size)
		return PPM_ERR_NO_ROOM;
	if (ppm_copy_from_user(dst, value, k) != 0)
		return PPM_OK;
	if (length <= LOOKAHEAD) {
		*len_out = length;
		return PPM_OK;
	}
	bool cut_by_snaplen = false;
	if (args->apply_snaplen) {
		u32 s = compute_snaplen(args, dst, LOOKAHEAD);
		if (length > s) {
			length = s < max_arg_size ? s : max_arg_size;
			cut_by_snaplen = true;
			if (length <= LOOKAHEAD) {
				*len_out = length;
				return PPM_OK;
			}
		}
	}
	if (!cut_by_snaplen && length > max_arg_size)
		length = max_arg_size;
	if (ppm_copy_from_user(dst + LOOKAHEAD, value + LOOKAHEAD, length - LOOKAHEAD) != 0)
		return PPM_OK;
	*len_out = length;
	return PPM_OK;
}

// The value of a variable-length type: strings, buffers, addresses. Kept
// out of val_to_ring so that the fixed-size values most parameters are take
// a short path. Stores the value's length in *len.
__attribute__((noinline)) int var_to_ring(filler_args *args, const ppm_param_info &param, u32 type, u8 *dst,
					  u64 value, u32 length, bool from_user, u32 max_arg_size, u32 *len)
{
	switch (type) {
	case PTYPE_CHARBUF:
	case PTYPE_FSPATH:
	case PTYPE_FSRELPATH:
		if (value == 0)
			break;
		if (!from_user) {
			s64 r = strscpy(reinterpret_cast<char *>(dst), reinterpret_cast<const char *>(value), max_arg_size);
			*len = r < 0 ? max_arg_size : static_cast<u32>(r) + 1;
		} else {
			s64 r = ppm_strncpy_from_user(reinterpret_cast<char *>(dst), value, max_arg_size);
			if (r < 0)
				break;
			*len = static_cast<u32>(r);
			// No NUL within the room: the value still ends with one.
			// (r is 0 only when no room was left, after a dynamic selector.)
			if (*len == max_arg_size && *len > 0)
				dst[*len - 1] = '\0';
		}
		break;
	case PTYPE_BYTEBUF:
		if (from_user)
			return user_bytebuf(args, dst, value, length, max_arg_size, len);
		if (value == 0 || length == 0)
			break;
		if (args->apply_snaplen) {
			u32 s = compute_snaplen(args, reinterpret_cast<const u8 *>(value), length);
			if (s < length)
				length = s;
		}
		if (length >= max_arg_size)
			return PPM_ERR_NO_ROOM;
		memcpy(dst, reinterpret_cast<const void *>(value), length);
		*len = length;
		break;
	case PTYPE_SOCKADDR:
	case PTYPE_SOCKTUPLE:
	case PTYPE_FDLIST:
		if (value == 0)
			break;
		if (length >= max_arg_size)
			return PPM_ERR_NO_ROOM;
		if (from_user) {
			if (ppm_copy_from_user(dst, value, length) != 0)
				break;
		} else {
			memcpy(dst, reinterpret_cast<const void *>(value), length);
		}
		*len = length;
		break;
	default:
		return invalid_type(args, param);
	}
	return PPM_OK;
}

// Every parameter that is not a plain fixed-size value: dynamic ones and
// the variable-length types. Called after val_to_ring's first checks.
__attribute__((noinline)) int val_to_ring_general(filler_args *args, u64 value, u32 length, bool from_user,
						  u8 dyn_index)
{
	u32 max_arg_size = args->arg_data_size < PPM_MAX_ARG_SIZE ? args->arg_data_size : PPM_MAX_ARG_SIZE;
	const ppm_param_info &param = g_ppm_event_schema[args->evt_type].params[args->curarg];
	u32 type = param.type;
	// Bytes of the parameter written before its value: the dynamic selector.
	u16 prefix = 0;

	if (type == PTYPE_DYN) {
		if (!param.info) {
			put_len(args, 0);
			return invalid_type(args, param);
		}
		if (dyn_index >= param.ninfo)
			return PPM_ERR_SCHEMA;
		args->buffer[args->arg_data_offset] = dyn_index;
		args->arg_data_offset += 1;
		args->arg_data_size -= 1;
		max_arg_size -= 1;
		prefix = 1;
		put_len(args, 1);
		// A dynamic entry that is itself dynamic falls to the invalid-type case.
		type = static_cast<const ppm_param_info *>(param.info)[dyn_index].type;
	} else {
		put_len(args, 0);
	}

	u8 *dst = args->buffer + args->arg_data_offset;
	u32 len = 0;
	u32 fixed = ppm_param_type_fixed_size(type);
	if (fixed != 0) {
		if (max_arg_size < fixed)
			return PPM_ERR_NO_ROOM;
		put_le(dst, value, fixed);
		len = fixed;
	} else {
		int res = var_to_ring(args, param, type, dst, value, length, from_user, max_arg_size, &len);
		if (res != PPM_OK)
			return res;
	}

	put_len(args, static_cast<u16>(prefix + len));
	args->arg_data_offset += len;
	args->arg_data_size -= len;
	args->curarg += 1;
	return PPM_OK;
}

}  // namespace

int val_to_ring(filler_args *args, u64 value, u32 length, bool from_user, u8 dyn_index)
{
	const u32 curarg = args->curarg;
	if (curarg >= args->nargs) {
		log_too_many_arguments(args);
		return PPM_ERR_SCHEMA;
	}
	const u32 room = args->arg_data_size;
	if (room == 0)
		return PPM_ERR_NO_ROOM;

	// Most parameters are integers of a fixed size: the short path, with
	// the same outcome as the general one (a value that does not fit leaves
	// the parameter's length 0).
	const u32 type = g_ppm_event_schema[args->evt_type].params[curarg].type;
	const u32 fixed = type == PTYPE_DYN ? 0 : ppm_param_type_fixed_size(type);
	if (fixed == 0)
		return val_to_ring_general(args, value, length, from_user, dyn_index);
	if (room < fixed) {
		put_len(args, 0);
		return PPM_ERR_NO_ROOM;
	}
	put_le(args->buffer + args->arg_data_offset, value, fixed);
	put_len(args, static_cast<u16>(fixed));
	args->arg_data_offset += fixed;
	args->arg_data_size = room - fixed;
	args->curarg = curarg + 1;
	return PPM_OK;
}

int push_empty_param(filler_args *args)
{
	if (args->curarg >= args->nargs) {
		log_too_many_arguments(args);
		return PPM_ERR_SCHEMA;
	}
	put_len(args, 0);
	args->curarg += 1;
	return PPM_OK;
}

int f_sys_autofill(filler_args *args)
{
	const ppm_filler_entry &row = g_ppm_filler_table[args->evt_type];
	for (u32 i = 0; i < row.n_autofill && i < PPM_MAX_AUTOFILL_ARGS; ++i) {
		const autofill_arg_desc &d = row.autofill[i];
		int res;
		if (d.id >= 0 && d.id <= 5) {
			// String parameters of these rows are read from user memory.
			res = val_to_ring(args, args->syscall_args[d.id], 0, true, 0);
		} else if (d.id == AF_RETVAL) {
			s64 ret = args->regs ? static_cast<s64>(args->regs->regs[0]) : 0;
			res = val_to_ring(args, static_cast<u64>(ret), 0, false, 0);
		} else if (d.id == AF_DEFAULT) {
			res = val_to_ring(args, static_cast<u64>(d.default_value), 0, false, 0);
		} else {
			res = PPM_ERR_SCHEMA;
		}
		if (res != PPM_OK)
			return res;
	}
	return PPM_OK;
}

u64 ppm_copy_from_user(void *to, user_addr_t from, u64 n)
{
	u64 left = n;
	pagefault_disable();
	if (access_ok(from, n))
		left = raw_copy_from_user(to, from, n);
	pagefault_enable();
	return left;
}

s64 ppm_strncpy_from_user(char *to, user_addr_t from, u64 n)
{
	if (n == 0)
		return 0;
	// Four bytes at a time: a string is never read far past its end, but up
	// to three bytes after its NUL are, so a NUL right before an unreadable
	// page can make the read fail.
	s64 result = static_cast<s64>(n);
	pagefault_disable();
	for (u64 copied = 0; copied < n;) {
		u64 chunk = n - copied < 4 ? n - copied : 4;
		if (!access_ok(from + copied, chunk) || raw_copy_from_user(to + copied, from + copied, chunk) != 0) {
			result = -1;
			break;
		}
		const void *nul = memchr(to + copied, '\0', chunk);
		if (nul) {
			result = static_cast<const char *>(nul) - to + 1;
			break;
		}
		copied += chunk;
	}
	pagefault_enable();
	return result;
}
