// Sleeping locks for the control path (device operations, registry changes).
// Never taken on the event path. Every backend runs in user space, so the
// host's mutex serves them all.
#pragma once

#include <mutex>

struct mutex {
	std::mutex lock;
};

#define DEFINE_MUTEX(name) struct mutex name

inline void mutex_lock(struct mutex *m) { m->lock.lock(); }
inline void mutex_unlock(struct mutex *m) { m->lock.unlock(); }
