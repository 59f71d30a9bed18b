// Shared set-up of the credential and system-control filler tests: the
// event types, every filler with its row, and checks of written values.
#pragma once

#include <initializer_list>
#include <vector>

#include "tests/ppm_fillers/proc_test_support.h"

namespace proc_test {

// Ties the credential and system-control fillers to their event types and compares the bytes they
// write with plain numbers. A test takes pairs from all_cred_rows, or names a filler itself, runs
// it, and passes the result to expect_values for fixed-size parameters or to dyn for one that
// starts with a selector byte. The event numbers must be indexes into g_event_info, since
// expect_values reads the parameter widths from the row found by the event type.
enum : u32 {
	EV_KILL_X = 129,
	EV_TKILL_X = 131,
	EV_TGKILL_X = 133,
	EV_GETRLIMIT_X = 141,
	EV_SETRLIMIT_X = 143,
	EV_PRLIMIT_X = 145,
	EV_PTRACE_X = 169,
	EV_SETRESUID_X = 193,
	EV_SETRESGID_X = 195,
	EV_SETUID_X = 199,
	EV_SETGID_X = 201,
	EV_GETRESUID_X = 211,
	EV_GETRESGID_X = 213,
	EV_SETNS_X = 241,
	EV_UNSHARE_X = 285,
	EV_SETPGID_X = 295,
	EV_SECCOMP_X = 299,
	EV_CAPSET_X = 353,
	EV_BPF_X = 369,
	EV_PRCTL_X = 401,
	EV_PIDFD_GETFD_X = 407,
	EV_PIDFD_OPEN_X = 409,
	EV_INIT_MODULE_X = 411,
	EV_FINIT_MODULE_X = 413,
	EV_DELETE_MODULE_X = 425,
	EV_KEYCTL_X = 453,
};

struct cred_row {
	int (*filler)(filler_args *);
	u32 type;
};

// One filler serves both EV_GETRESUID_X and EV_GETRESGID_X, so a row is identified by its type and
// not by its filler.
inline std::vector<cred_row> all_cred_rows()
{
	return {
		{f_sys_kill_x, EV_KILL_X},
		{f_sys_tkill_x, EV_TKILL_X},
		{f_sys_tgkill_x, EV_TGKILL_X},
		{f_sys_getrlimit_x, EV_GETRLIMIT_X},
		{f_sys_setrlimit_x, EV_SETRLIMIT_X},
		{f_sys_prlimit_x, EV_PRLIMIT_X},
		{f_sys_ptrace_x, EV_PTRACE_X},
		{f_sys_setresuid_x, EV_SETRESUID_X},
		{f_sys_setresgid_x, EV_SETRESGID_X},
		{f_sys_setuid_x, EV_SETUID_X},
		{f_sys_setgid_x, EV_SETGID_X},
		{f_sys_getresuid_and_gid_x, EV_GETRESUID_X},
		{f_sys_getresuid_and_gid_x, EV_GETRESGID_X},
		{f_sys_setns_x, EV_SETNS_X},
		{f_sys_unshare_x, EV_UNSHARE_X},
		{f_sys_setpgid_x, EV_SETPGID_X},
		{f_sys_seccomp_x, EV_SECCOMP_X},
		{f_sys_capset_x, EV_CAPSET_X},
		{f_sys_bpf_x, EV_BPF_X},
		{f_sys_prctl_x, EV_PRCTL_X},
		{f_sys_pidfd_getfd_x, EV_PIDFD_GETFD_X},
		{f_sys_pidfd_open_x, EV_PIDFD_OPEN_X},
		{f_sys_init_module_x, EV_INIT_MODULE_X},
		{f_sys_finit_module_x, EV_FINIT_MODULE_X},
		{f_sys_delete_module_x, EV_DELETE_MODULE_X},
		{f_sys_keyctl_x, EV_KEYCTL_X},
	};
}

// The wire value the consumers' table `table` gives `name`.
inline u64 wire_value(const char *table, const char *name)
{
	for (size_t i = 0; i < g_value_tables_count; ++i) {
		if (strcmp(g_value_tables[i].name, table) != 0)
			continue;
		// The rows end at an entry whose name is null.
		for (const value_name_entry *e = g_value_tables[i].rows; e->name; ++e)
			if (strcmp(e->name, name) == 0)
				return e->value;
	}
	// A missing name fails the test without stopping it, so the caller still gets a value back,
	// all ones.
	ADD_FAILURE() << table << " has no " << name;
	return ~0ULL;
}

// The first values.size() parameters are fixed-size values equal to
// `values`, each cut to its parameter's width.
inline void expect_values(const written &w, const std::vector<s64> &values)
{
	// Extra parameters are allowed and not compared. Too few end the check here, before the index
	// below could run past the end.
	ASSERT_GE(w.values.size(), values.size());
	for (size_t i = 0; i < values.size(); ++i) {
		const std::string &v = w.values[i];
		const u32 width = ppm_param_type_fixed_size(g_event_info[w.type].params[i].type);
		ASSERT_EQ(v.size(), width) << "parameter " << i;
		u64 got = 0;
		memcpy(&got, v.data(), std::min<size_t>(8, v.size()));
		// Shifting a 64-bit value by 64 is undefined, so width 8 gets its own mask. At width 4 the
		// mask is 0xFFFFFFFF, and an expected -1 is compared as 0xFFFFFFFF.
		const u64 mask = width >= 8 ? ~0ULL : (1ULL << (8 * width)) - 1;
		EXPECT_EQ(got, static_cast<u64>(values[i]) & mask) << "parameter " << i;
	}
}

// A dynamic parameter: its selector and the value's bytes.
struct dyn_value {
	u8 selector;
	std::string bytes;
	u64 num() const
	{
		// Starting from zero extends short values with zeros; bytes past the eighth are ignored.
		u64 x = 0;
		memcpy(&x, bytes.data(), std::min<size_t>(8, bytes.size()));
		return x;
	}
};

inline dyn_value dyn(const written &w, const char *name)
{
	const std::string &v = w.str(name);
	// An empty value has no selector byte, and substr(1) on it would throw.
	if (v.empty()) {
		ADD_FAILURE() << name << " is empty";
		return {0xFF, {}};
	}
	return {static_cast<u8>(v[0]), v.substr(1)};
}

class CredFillerTest : public ProcFillerTest {
protected:
	// Little-endian 64-bit values at `addr` (mapped already).
	void put_u64s(user_addr_t addr, std::initializer_list<u64> vals)
	{
		std::vector<u64> v(vals);
		ASSERT_TRUE(sim::poke_user(task, addr, v.data(), v.size() * 8));
	}
};

}  // namespace proc_test
