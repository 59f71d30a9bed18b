// Atomics, barriers and once-accesses with the kernel's names and meaning.
// They are the same for every backend, so they live here as inline code.
#pragma once

#include <atomic>

#include "driver/kernel/types.h"

#if defined(__SANITIZE_THREAD__)
#define DRAVIK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DRAVIK_TSAN 1
#endif
#endif

struct atomic_t {
	std::atomic<int> counter{0};
};

struct atomic64_t {
	std::atomic<s64> counter{0};
};

inline int atomic_read(const atomic_t *v) { return v->counter.load(std::memory_order_relaxed); }
inline void atomic_set(atomic_t *v, int i) { v->counter.store(i, std::memory_order_relaxed); }
// The value-returning operations are fully ordered, as in the kernel.
inline int atomic_inc_return(atomic_t *v) { return v->counter.fetch_add(1, std::memory_order_seq_cst) + 1; }
inline int atomic_dec_return(atomic_t *v) { return v->counter.fetch_sub(1, std::memory_order_seq_cst) - 1; }
inline void atomic_inc(atomic_t *v) { v->counter.fetch_add(1, std::memory_order_relaxed); }
inline void atomic_dec(atomic_t *v) { v->counter.fetch_sub(1, std::memory_order_seq_cst); }
// Stores `new_value` if the counter holds `old`; returns what it held. Fully
// ordered, as in the kernel.
inline int atomic_cmpxchg(atomic_t *v, int old, int new_value)
{
	v->counter.compare_exchange_strong(old, new_value, std::memory_order_seq_cst);
	return old;
}
// Releases a counter taken with atomic_cmpxchg: earlier accesses stay before.
inline void atomic_set_release(atomic_t *v, int i) { v->counter.store(i, std::memory_order_release); }

// The body of a busy-wait loop: lets a sibling hardware thread run.
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#elif defined(__aarch64__)
	asm volatile("yield" ::: "memory");
#endif
}

inline s64 atomic64_read(const atomic64_t *v) { return v->counter.load(std::memory_order_relaxed); }
inline void atomic64_set(atomic64_t *v, s64 i) { v->counter.store(i, std::memory_order_relaxed); }
inline void atomic64_inc(atomic64_t *v) { v->counter.fetch_add(1, std::memory_order_relaxed); }

// READ_ONCE / WRITE_ONCE: single, untorn accesses to memory another context
// reads or writes concurrently (the ring offsets, consumer settings).
template <typename T>
inline T READ_ONCE(const T &x)
{
	return __atomic_load_n(&x, __ATOMIC_RELAXED);
}

template <typename T, typename V>
inline void WRITE_ONCE(T &x, V v)
{
	__atomic_store_n(&x, static_cast<T>(v), __ATOMIC_RELAXED);
}

template <typename T>
inline T smp_load_acquire(const T *p)
{
	return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

template <typename T, typename V>
inline void smp_store_release(T *p, V v)
{
	__atomic_store_n(p, static_cast<T>(v), __ATOMIC_RELEASE);
}

// Store barrier: orders the record bytes before the store of `head`.
// ThreadSanitizer cannot model a standalone fence; under it the publishing
// store of `head` (always a release store) carries the ordering alone.
inline void smp_wmb()
{
#ifndef DRAVIK_TSAN
	std::atomic_thread_fence(std::memory_order_release);
#endif
}

inline void smp_rmb()
{
#ifndef DRAVIK_TSAN
	std::atomic_thread_fence(std::memory_order_acquire);
#endif
}

inline void smp_mb()
{
#ifndef DRAVIK_TSAN
	std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Atomic bit operations on arrays of unsigned long, as the kernel's bitops.
constexpr unsigned BITS_PER_LONG = 64;

inline void set_bit(unsigned nr, unsigned long *addr)
{
	__atomic_fetch_or(&addr[nr / BITS_PER_LONG], 1UL << (nr % BITS_PER_LONG), __ATOMIC_RELAXED);
}

inline void clear_bit(unsigned nr, unsigned long *addr)
{
	__atomic_fetch_and(&addr[nr / BITS_PER_LONG], ~(1UL << (nr % BITS_PER_LONG)), __ATOMIC_RELAXED);
}

inline bool test_bit(unsigned nr, const unsigned long *addr)
{
	return (__atomic_load_n(&addr[nr / BITS_PER_LONG], __ATOMIC_RELAXED) >> (nr % BITS_PER_LONG)) & 1UL;
}
