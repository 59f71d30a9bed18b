// Read-copy update: read-side sections and grace periods.
//
// Readers (the probes) bracket their walk of a shared list with
// rcu_read_lock()/rcu_read_unlock(); they never block and may nest. A writer
// unlinks an element, calls synchronize_rcu(), which returns only once every
// read-side section that had started before the call has ended, and only then
// frees the element.
#pragma once

#include "driver/kernel/atomic.h"

void rcu_read_lock();
void rcu_read_unlock();

// Waits for a full grace period. Must not be called inside a read-side section.
void synchronize_rcu();

// Publication and subscription of RCU-protected pointers. The release store
// pairs with the acquire load: a reader that sees the new pointer sees the
// record it points to as it was written before publication.
template <typename T, typename V>
inline void rcu_assign_pointer(T *&p, V v)
{
	__atomic_store_n(&p, static_cast<T *>(v), __ATOMIC_RELEASE);
}

template <typename T>
inline T *rcu_dereference(T *const &p)
{
	return __atomic_load_n(&p, __ATOMIC_ACQUIRE);
}
