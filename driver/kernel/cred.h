// Credentials and user namespaces.
//
// Ids inside the kernel (kuid_t, kgid_t) are global; a user namespace maps
// them to the numbers its tasks see. The driver reports ids as the initial
// user namespace sees them (from_kuid(&init_user_ns, ...)), which is the
// global id itself.
#pragma once

#include "driver/kernel/types.h"

struct task_struct;

struct kuid_t {
	u32 val;
};
struct kgid_t {
	u32 val;
};

// The id the kernel uses for "not set" (an unset login id, say); every
// namespace maps it to (uid_t)-1.
constexpr kuid_t INVALID_UID{0xFFFFFFFFu};
constexpr kgid_t INVALID_GID{0xFFFFFFFFu};

// A 64-bit capability set; bit n is capability n.
using kernel_cap_t = u64;

// A user namespace. Each backend defines it.
struct user_namespace;
extern struct user_namespace init_user_ns;

// The id `kuid` has in `ns`, or (uid_t)-1 when `ns` does not map it.
u32 from_kuid(const struct user_namespace *ns, kuid_t kuid);
u32 from_kgid(const struct user_namespace *ns, kgid_t kgid);

// A set of credentials. Each backend defines it; the driver reads it through
// the functions below, only while it holds a reference (get_*_cred) or
// inside an RCU read-side section (task_cred_rcu, task_real_cred_rcu).
struct cred;

// The current task's subjective credentials with a reference taken.
const struct cred *get_current_cred();
// Drops a reference; the last one frees the credentials (__put_cred).
void put_cred(const struct cred *cred);

// tsk->cred (subjective) and tsk->real_cred (objective), without a
// reference: valid until the caller's RCU read-side section ends.
const struct cred *task_cred_rcu(const task_struct *tsk);
const struct cred *task_real_cred_rcu(const task_struct *tsk);

// cred->euid, cred->egid: the effective ids.
kuid_t cred_euid(const struct cred *cred);
kgid_t cred_egid(const struct cred *cred);
// cred->user_ns: the namespace the credentials (and their capabilities) belong to.
struct user_namespace *cred_user_ns(const struct cred *cred);
// cred->cap_inheritable, cap_permitted, cap_effective.
kernel_cap_t cred_cap_inheritable(const struct cred *cred);
kernel_cap_t cred_cap_permitted(const struct cred *cred);
kernel_cap_t cred_cap_effective(const struct cred *cred);

// The task's login id (tsk->loginuid), INVALID_UID when never set.
kuid_t audit_get_loginuid(const task_struct *tsk);
