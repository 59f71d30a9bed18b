// A task's descriptor table entered under its lock: the slot a descriptor
// number names, read without taking a reference on the file.
//
// fget (fs.h) is the way to keep a file beyond a few reads; these are for a
// probe that only glances at a file: it takes the table's spin lock, reads
// the slot and the facts of the file in it (inode, super block, f_mode),
// and drops the lock. Nothing in between may sleep.
#pragma once

#include "driver/kernel/types.h"

struct file;
struct files_struct;  // tsk->files, from task_files() (sched_signal.h)

// spin_lock(&files->file_lock) and spin_unlock(&files->file_lock).
void spin_lock_files(struct files_struct *files);
void spin_unlock_files(struct files_struct *files);

// files_lookup_fd_locked: fdt->fd[fd] when fd is below fdt->max_fds, null
// when it is not or the slot is empty. The caller holds the table's lock;
// the file is valid only until it drops it.
struct file *files_lookup_fd_locked(struct files_struct *files, unsigned int fd);
