// Per-CPU data: one copy of a value per possible CPU, each touched by its own
// CPU on the event path, so that no two CPUs write the same cache line.
#pragma once

#include <cstddef>

#include "driver/kernel/cpumask.h"
#include "driver/kernel/types.h"

constexpr size_t PERCPU_STRIDE_ALIGN = 64;  // one cache line between copies

// Distance between two CPUs' copies of a value of `size` bytes.
constexpr size_t percpu_stride(size_t size)
{
	return (size + PERCPU_STRIDE_ALIGN - 1) / PERCPU_STRIDE_ALIGN * PERCPU_STRIDE_ALIGN;
}

// Zero-filled storage of one `size`-byte value per possible CPU, at
// percpu_stride(size) from each other; `align` is at most
// PERCPU_STRIDE_ALIGN. Null when memory is short. May sleep.
void *__alloc_percpu(size_t size, size_t align);
void free_percpu(void *ptr);

#define alloc_percpu(type) static_cast<type *>(__alloc_percpu(sizeof(type), alignof(type)))

// CPU `cpu`'s copy of per-CPU storage allocated with alloc_percpu.
template <typename T>
inline T *per_cpu_ptr(T *ptr, unsigned int cpu)
{
	return reinterpret_cast<T *>(reinterpret_cast<char *>(ptr) + cpu * percpu_stride(sizeof(T)));
}

// Statically defined per-CPU variables: DEFINE_PER_CPU(u64, name), then
// this_cpu_inc(name) on the event path and per_cpu(name, cpu) elsewhere.
template <typename T>
struct percpu_var {
	struct alignas(PERCPU_STRIDE_ALIGN) slot {
		T value;
	};
	slot slots[NR_CPUS];
};

#define DEFINE_PER_CPU(type, name) percpu_var<type> name
#define DECLARE_PER_CPU(type, name) extern percpu_var<type> name

int smp_processor_id();

// Safe against an interrupt on the same CPU, as the kernel's this_cpu ops.
#define this_cpu_inc(var) __atomic_fetch_add(&(var).slots[smp_processor_id()].value, 1, __ATOMIC_RELAXED)
#define per_cpu(var, cpu) ((var).slots[(cpu)].value)
