// Open files and the current task's descriptor table.
#pragma once

#include "driver/kernel/types.h"

// An open file. Each backend defines the structure; the driver holds
// pointers only, always between a reference taken by fget (or a lookup built
// on it) and the fput that drops it.
struct file;

// The file behind descriptor `fd` of the current task, with one more
// reference taken on it, or null when no such descriptor is open. The
// reference keeps the file (and whatever hangs off it, such as a socket)
// alive after the table lock is dropped, even if the task closes `fd`.
struct file *fget(unsigned int fd);

// Drops a reference taken by fget. When it is the last one (the task closed
// the descriptor meanwhile) the release itself is deferred, as the kernel
// defers it to task work, so fput never sleeps.
void fput(struct file *file);

// file->f_mode: how the file was opened. FMODE_CREATED: the open that made
// this file also created it (set by the open, never cleared).
using fmode_t = u32;
constexpr fmode_t FMODE_READ = 0x1;
constexpr fmode_t FMODE_WRITE = 0x2;
constexpr fmode_t FMODE_CREATED = 0x100000;
fmode_t file_f_mode(const struct file *file);
