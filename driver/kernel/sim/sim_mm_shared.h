// Inside the sim: where the page frames of shared memory live, for the
// mapping code.
#pragma once

#include <sys/types.h>

#include "driver/kernel/types.h"

namespace sim {

// The memory file and offset behind `npages` page frames from `pfn`, all of
// one allocation; false when they are not.
bool shared_pfn_file(u64 pfn, u64 npages, int *fd, off_t *offset);

}  // namespace sim
