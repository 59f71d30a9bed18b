// The whole event schema as one JSON object, as `dravik schema --json` prints
// it: events in type order, all routing rows, every value table (rows in
// stored order, without the end row) and every dynamic-parameter table.
//
// Keys keep the order written here (ordered_json), so the output reads in
// the order of the records it describes.
//
// Inline in this header so that tests and the tool share one builder without
// the tests linking the tool.
#pragma once

#include <nlohmann/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/schema/ppm_schema_tables.h"

namespace schema_json_detail {

// The name of the value or dynamic table a descriptor points to, or null
// when the pointer is null or matches no table.
inline const char *schema_table_name(const void *info)
{
	if (info == nullptr)
		return nullptr;
	for (size_t i = 0; i < g_value_tables_count; i++)
		if (g_value_tables[i].rows == info)
			return g_value_tables[i].name;
	for (size_t i = 0; i < g_dyn_tables_count; i++)
		if (g_dyn_tables[i].entries == info)
			return g_dyn_tables[i].name;
	return nullptr;
}

inline bool schema_type_has_value_table(u32 type)
{
	switch (type) {
	case PTYPE_FLAGS8:
	case PTYPE_FLAGS16:
	case PTYPE_FLAGS32:
	case PTYPE_ENUMFLAGS8:
	case PTYPE_ENUMFLAGS16:
	case PTYPE_ENUMFLAGS32:
	case PTYPE_MODE:
		return true;
	default:
		return false;
	}
}

inline nlohmann::ordered_json param_type_json(u32 type)
{
	const char *name = ppm_param_type_name(type);
	return name ? nlohmann::ordered_json(name) : nlohmann::ordered_json(type);
}

// `info` as the schema states it: the table's name for flag, enumeration,
// mode and DYN parameters, the directory parameter's index for
// PTYPE_FSRELPATH, null otherwise.
inline nlohmann::ordered_json param_info_json(const ppm_param_info &p)
{
	if (p.type == PTYPE_FSRELPATH)
		return ppm_param_dirfd_index(p);
	if (schema_type_has_value_table(p.type) || p.type == PTYPE_DYN) {
		if (const char *name = schema_table_name(p.info))
			return name;
	}
	return nullptr;
}

inline nlohmann::ordered_json param_json(const ppm_param_info &p)
{
	return {
		{"name", std::string(p.name, strnlen(p.name, sizeof p.name))},
		{"type", param_type_json(p.type)},
		{"fmt", p.fmt},
		{"info", param_info_json(p)},
		{"ninfo", p.ninfo},
	};
}

inline nlohmann::ordered_json event_json(u32 type)
{
	const ppm_event_desc &ev = g_event_info[type];
	const ppm_filler_entry &fe = g_ppm_events[type];
	nlohmann::ordered_json params = nlohmann::ordered_json::array();
	for (u32 i = 0; i < ev.nparams && i < PPM_MAX_EVENT_PARAMS; i++)
		params.push_back(param_json(ev.params[i]));
	nlohmann::ordered_json autofill = nlohmann::ordered_json::array();
	for (u16 i = 0; i < fe.n_autofill && i < PPM_MAX_AUTOFILL_ARGS; i++)
		autofill.push_back(fe.autofill[i].id);
	const char *filler = g_filler_names[type];
	return {
		{"type", type},
		{"name", std::string(ev.name, strnlen(ev.name, sizeof ev.name))},
		{"category", ev.category},
		{"flags", ev.flags},
		{"params", std::move(params)},
		{"filler", filler ? nlohmann::ordered_json(filler) : nlohmann::ordered_json(nullptr)},
		{"filler_id", fe.filler_id},
		{"autofill", std::move(autofill)},
	};
}

}  // namespace schema_json_detail

inline nlohmann::ordered_json schema_to_json()
{
	using namespace schema_json_detail;
	nlohmann::ordered_json events = nlohmann::ordered_json::array();
	for (u32 t = 0; t < PPM_EVENT_MAX; t++)
		events.push_back(event_json(t));

	nlohmann::ordered_json syscalls = nlohmann::ordered_json::array();
	for (u32 nr = 0; nr < SYSCALL_TABLE_SIZE; nr++) {
		const syscall_route &r = g_syscall_table[nr];
		syscalls.push_back({
			{"nr", nr},
			{"flags", r.flags},
			{"enter_type", r.enter_type},
			{"exit_type", r.exit_type},
			{"syscall_code", r.syscall_code},
		});
	}

	nlohmann::ordered_json values = nlohmann::ordered_json::object();
	for (size_t i = 0; i < g_value_tables_count; i++) {
		const value_table_ref &t = g_value_tables[i];
		nlohmann::ordered_json rows = nlohmann::ordered_json::array();
		for (size_t j = 0; j < t.count; j++)
			rows.push_back(nlohmann::ordered_json::array({t.rows[j].name, t.rows[j].value}));
		values[t.name] = std::move(rows);
	}

	nlohmann::ordered_json dyns = nlohmann::ordered_json::object();
	for (size_t i = 0; i < g_dyn_tables_count; i++) {
		const dyn_table_ref &t = g_dyn_tables[i];
		nlohmann::ordered_json entries = nlohmann::ordered_json::array();
		for (size_t j = 0; j < t.count; j++)
			entries.push_back({{"type", param_type_json(t.entries[j].type)}, {"fmt", t.entries[j].fmt}});
		dyns[t.name] = std::move(entries);
	}

	return {
		{"events", std::move(events)},
		{"syscalls", std::move(syscalls)},
		{"value_tables", std::move(values)},
		{"dyn_tables", std::move(dyns)},
	};
}
