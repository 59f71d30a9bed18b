// The module parameters.
#pragma once

// "Enable verbose logging": the per-consumer, per-ring and per-command lines.
extern bool verbose;
// The greatest number of consumers registered at once.
extern unsigned int max_consumers;
// Bytes of each ring's data buffer, copied into every consumer at creation.
extern unsigned long g_buffer_bytes_dim;

constexpr unsigned int MAX_CONSUMERS_DEFAULT = 5;
constexpr unsigned long BUFFER_BYTES_DIM_DEFAULT = 8UL * 1024 * 1024;
