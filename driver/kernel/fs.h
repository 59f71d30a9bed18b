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
