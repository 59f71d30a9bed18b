// The module parameters' storage, with their load-time defaults.
#include "driver/src/main/ppm_params.h"

bool verbose = false;
unsigned int max_consumers = MAX_CONSUMERS_DEFAULT;
unsigned long g_buffer_bytes_dim = BUFFER_BYTES_DIM_DEFAULT;
