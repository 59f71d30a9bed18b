// Host system calls in the AArch64 view, driven by the generated table.
#include "driver/kernel/live/syscall_xlat.h"

#include <cstring>

#include "driver/kernel/live/syscall_xlat_table.h"

namespace live {
namespace {

constexpr u64 F_GETFL_CMD = 3, F_SETFL_CMD = 4;  // the same on both architectures

void add_patch(a64_syscall &call, user_addr_t addr, const void *bytes, u32 len)
{
	if (call.npatches >= sizeof call.patches / sizeof call.patches[0] || len > sizeof call.patches[0].bytes)
		return;
	user_patch &p = call.patches[call.npatches++];
	p.addr = addr;
	p.len = len;
	memcpy(p.bytes, bytes, len);
}

u64 make_arg(a64_syscall &call, const xlat_arg &a, const u64 host[SYSCALL_ARGS], user_reader read, void *ctx)
{
	switch (a.op) {
	case XA_ARG:
		return host[a.src];
	case XA_CONST:
		return static_cast<u64>(a.value);
	case XA_OFLAGS:
		// open flags are an int: the upper half of the register is not
		// part of them.
		return x86_open_flags_to_a64(host[a.src] & 0xffffffffULL);
	case XA_FCNTL:
		if (host[a.src] == F_SETFL_CMD)
			return x86_open_flags_to_a64(host[a.src + 1] & 0xffffffffULL);
		if (host[a.src] == F_GETFL_CMD)
			call.getfl_result = true;
		return host[a.src + 1];
	case XA_MS_TIMESPEC: {
		s32 ms = static_cast<s32>(host[a.src]);
		if (ms < 0)
			return 0;  // wait without a time limit: a null timespec
		user_addr_t addr = XLAT_SYNTHETIC_BASE + 16 * call.npatches;
		s64 ts[2] = {ms / 1000, static_cast<s64>(ms % 1000) * 1000000};
		add_patch(call, addr, ts, sizeof ts);
		return addr;
	}
	case XA_OPEN_HOW: {
		user_addr_t how = host[a.src];
		u64 flags = 0;
		if (how && read && read(ctx, &flags, how, sizeof flags) == 0) {
			flags = x86_open_flags_to_a64(flags);
			add_patch(call, how, &flags, sizeof flags);
		}
		return how;
	}
	}
	return 0;
}

}  // namespace

const xlat_row *x86_xlat_row(long host_nr) noexcept
{
	if (host_nr < 0 || host_nr >= XLAT_HOST_TABLE_SIZE)
		return nullptr;
	return &g_xlat_rows[host_nr];
}

a64_syscall xlat_x86_64_syscall(long host_nr, const u64 host_args[SYSCALL_ARGS], user_reader read,
				void *ctx) noexcept
{
	a64_syscall call;
	const xlat_row *row = x86_xlat_row(host_nr);
	if (!row || row->kind == XLAT_NONE) {
		// From 424 on the numbering is shared by every architecture, so
		// a call newer than the table keeps its number.
		call.nr = host_nr >= 424 && !row ? static_cast<s32>(host_nr > 0x7fffffff ? 0x7fffffff : host_nr)
						 : XLAT_UNKNOWN_STANDIN;
		memcpy(call.args, host_args, sizeof call.args);
		return call;
	}
	call.nr = row->a64_nr;
	if (row->same_args) {
		memcpy(call.args, host_args, sizeof call.args);
		return call;
	}
	for (u8 i = 0; i < row->nargs; ++i)
		call.args[i] = make_arg(call, row->args[i], host_args, read, ctx);
	return call;
}

a64_syscall xlat_host_syscall(long host_nr, const u64 host_args[SYSCALL_ARGS], user_reader read,
			      void *ctx) noexcept
{
#if defined(__x86_64__)
	return xlat_x86_64_syscall(host_nr, host_args, read, ctx);
#else
	(void)read;
	(void)ctx;
	a64_syscall call;
	call.nr = static_cast<s32>(host_nr);
	memcpy(call.args, host_args, sizeof call.args);
	return call;
#endif
}

s64 xlat_result(const a64_syscall &call, s64 host_ret) noexcept
{
	if (call.getfl_result && host_ret >= 0)
		return static_cast<s64>(x86_open_flags_to_a64(static_cast<u64>(host_ret)));
	return host_ret;
}

s32 a64_syscall_number(const char *name) noexcept
{
	if (!name || !*name)
		return -1;
	// The AArch64 name first: several host calls become one AArch64 call
	// (stat and lstat are both newfstatat), and its own name must find it.
	for (const xlat_row &r : g_xlat_rows)
		if (r.kind == XLAT_CALL && !strcmp(r.a64_name, name))
			return r.a64_nr;
	for (const xlat_row &r : g_xlat_rows)
		if (r.kind != XLAT_NONE && !strcmp(r.name, name))
			return r.a64_nr;
	return -1;
}

}  // namespace live
