// The memory descriptor's program facts: where the argument and environment
// strings lie in user memory, and which file is the running executable.
#pragma once

#include "driver/kernel/types.h"

struct mm_struct;
struct file;

// mm->arg_start, mm->arg_end: the argv strings laid end to end.
void mm_arg_area(const mm_struct *mm, user_addr_t *start, user_addr_t *end);
// mm->env_start, mm->env_end: the environment strings.
void mm_env_area(const mm_struct *mm, user_addr_t *start, user_addr_t *end);

// rcu_dereference(mm->exe_file): the executable, without a reference; valid
// until the caller's RCU read-side section ends, and then only if a
// reference was taken with get_file_rcu.
struct file *mm_exe_file_rcu(const mm_struct *mm);

// Takes a reference on a file found under RCU, unless its count has already
// dropped to zero (it is being freed): false then.
bool get_file_rcu(struct file *file);
