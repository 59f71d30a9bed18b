/*
 * Defines every schema table zero-filled, with both lookup lists counted as empty.
 */
#include "driver/schema/ppm_schema_tables.h"

const ppm_event_desc g_event_info[PPM_EVENT_MAX] = {};
const ppm_filler_entry g_ppm_events[PPM_EVENT_MAX] = {};
const syscall_route g_syscall_table[SYSCALL_TABLE_SIZE] = {};
// An array needs at least one element; the zero count excludes this null row.
const value_table_ref g_value_tables[] = {{nullptr, nullptr, 0}};
const size_t g_value_tables_count = 0;
const dyn_table_ref g_dyn_tables[] = {{nullptr, nullptr, 0}};
const size_t g_dyn_tables_count = 0;
const char *const g_filler_names[PPM_EVENT_MAX] = {};
