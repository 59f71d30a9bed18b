// The controlling terminal. A terminal can be torn down while another task
// reads it, so every field is read as copy_from_kernel_nofault reads it:
// each accessor returns false (and leaves *out alone) when the read faults.
#pragma once

#include "driver/kernel/types.h"

struct task_struct;
struct tty_struct;
struct tty_driver;

// tsk->signal->tty (null when the task has no controlling terminal).
bool signal_tty_nofault(const task_struct *tsk, struct tty_struct **out);
// tty->index: the terminal's number within its driver.
bool tty_index_nofault(const struct tty_struct *tty, int *out);
// tty->driver.
bool tty_driver_nofault(const struct tty_struct *tty, struct tty_driver **out);
// driver->major, driver->minor_start.
bool tty_driver_major_nofault(const struct tty_driver *driver, int *out);
bool tty_driver_minor_start_nofault(const struct tty_driver *driver, int *out);
