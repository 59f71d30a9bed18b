// RCU for every backend whose driver runs inside the program (sim and
// live), over the membarrier flavour of the user-space RCU library: read-side sections cost two thread-local
// stores and no fence, a grace period costs one membarrier system call.
//
// ThreadSanitizer cannot see the ordering a membarrier gives, and would
// report every free after a grace period as a race. Under it, read-side
// sections are shared holds of a reader-preferring lock and a grace period
// takes it exclusively once: slower, but the same guarantee, in terms the
// tool understands.
#include "driver/kernel/atomic.h"

#ifndef DRAVIK_TSAN

#include <urcu/urcu-memb.h>

// The library maps the generic RCU names onto its flavour with macros; the
// kernel layer declares those names as functions of its own.
#undef rcu_read_lock
#undef rcu_read_unlock
#undef synchronize_rcu
#undef rcu_dereference
#undef rcu_assign_pointer

#include "driver/kernel/rcu.h"

namespace {

// The library must know every reader thread. A host thread registers on its
// first read-side section and unregisters when it ends.
struct reader_registration {
	reader_registration() { urcu_memb_register_thread(); }
	~reader_registration() { urcu_memb_unregister_thread(); }
};

}  // namespace

void rcu_read_lock()
{
	static thread_local reader_registration registration;
	(void)registration;
	urcu_memb_read_lock();
}

void rcu_read_unlock() { urcu_memb_read_unlock(); }

void synchronize_rcu() { urcu_memb_synchronize_rcu(); }

#else

#include <pthread.h>

#include "driver/kernel/rcu.h"

namespace {

// glibc's default read-write lock prefers readers, so a nested read-side
// section never waits behind a grace period that waits for it.
pthread_rwlock_t g_rcu_lock = PTHREAD_RWLOCK_INITIALIZER;
thread_local int t_depth = 0;

}  // namespace

void rcu_read_lock()
{
	if (t_depth++ == 0)
		pthread_rwlock_rdlock(&g_rcu_lock);
}

void rcu_read_unlock()
{
	if (--t_depth == 0)
		pthread_rwlock_unlock(&g_rcu_lock);
}

void synchronize_rcu()
{
	pthread_rwlock_wrlock(&g_rcu_lock);
	pthread_rwlock_unlock(&g_rcu_lock);
}

#endif
