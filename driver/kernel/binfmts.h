// The record of an exec request, as the exec tracepoint hands it over.
#pragma once

struct linux_binprm;

// bprm->filename: the name the program was executed by (a kernel string).
const char *binprm_filename(const struct linux_binprm *bprm);
