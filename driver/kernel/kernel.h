// The kernel layer: the one place where the driver reaches the platform.
// Driver code includes this header and nothing of a backend. Each function is
// answered by the backend chosen at link time (sim/ or live/); none assumes
// how a backend keeps its state, so a backend may compute an answer lazily.
#pragma once

#include "driver/kernel/atomic.h"
#include "driver/kernel/fs.h"
#include "driver/kernel/net.h"
#include "driver/kernel/printk.h"
#include "driver/kernel/sched.h"
#include "driver/kernel/string.h"
#include "driver/kernel/types.h"
#include "driver/kernel/uaccess.h"
