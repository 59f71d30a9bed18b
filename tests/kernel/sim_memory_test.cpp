/*
 * Checks that a reset sim has a current task with pid 1.
 */
#include <gtest/gtest.h>

#include "driver/kernel/sim/sim.h"

TEST(SimMemory, PlaceholderBuilds) { sim::reset(); EXPECT_EQ(task_pid_nr(get_current()), 1); }
