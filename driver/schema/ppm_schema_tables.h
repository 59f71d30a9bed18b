// The constant schema tables, generated at build time from the data files in
// this directory.
#pragma once

#include <cstddef>

#include "driver/schema/ppm_events_public.h"

extern const ppm_event_desc g_event_info[PPM_EVENT_MAX];
extern const ppm_filler_entry g_ppm_events[PPM_EVENT_MAX];
extern const syscall_route g_syscall_table[SYSCALL_TABLE_SIZE];

// Every value table and dynamic-parameter table by name, in alphabetical
// order, for consumers that look them up (the decoder, `dravik schema`).
struct value_table_ref {
	const char *name;
	const value_name_entry *rows;  // ends with a null-name row
	size_t count;                  // rows without the end row
};
struct dyn_table_ref {
	const char *name;
	const ppm_param_info *entries;
	size_t count;
};
extern const value_table_ref g_value_tables[];
extern const size_t g_value_tables_count;
extern const dyn_table_ref g_dyn_tables[];
extern const size_t g_dyn_tables_count;

// The name of the filler a row names, null where the row has none.
extern const char *const g_filler_names[PPM_EVENT_MAX];
