// Fillers shared by several rows that the fillers table does not name.
#pragma once

struct filler_args;

// The first system call argument as the first parameter, read from user
// memory when the parameter is a string.
[[nodiscard]] int f_sys_single(filler_args *args);
