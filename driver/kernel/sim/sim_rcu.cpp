// RCU for the sim (and any user-space backend), over the membarrier flavour
// of the user-space RCU library: read-side sections cost two thread-local
// stores and no fence, a grace period costs one membarrier system call.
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
