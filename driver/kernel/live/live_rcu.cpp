// RCU for the live backend, over the membarrier flavour of the user-space
// RCU library: the probes' read-side sections run on the tracer's thread,
// the consumers' grace periods on theirs.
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

// Every reader thread must be known to the library: a thread registers on
// its first read-side section and unregisters when it ends.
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
