// Every AArch64 number of the translation table against the kernel's generic
// numbering (<asm-generic/unistd.h>, which AArch64 uses). This file includes
// no other header: the generic numbers would clash with the host's.
#include <asm-generic/unistd.h>

#define DRAVIK_XLAT_CHECK_A64
#include "driver/kernel/live/syscall_xlat_check.h"

int xlat_a64_checked() { return g_xlat_a64_checked; }
int xlat_same_name_checked() { return g_xlat_same_name_checked; }
