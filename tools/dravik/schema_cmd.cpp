// `dravik schema`: the event schema, readable or as JSON.
//
//   dravik schema              one line per event type
//   dravik schema EVENT        the rows of EVENT (a name or a type number) with
//                              parameters, value tables, filler and routing
//   dravik schema --json       the whole schema as one JSON object
//   dravik schema --json EVENT the rows of EVENT as a JSON array
#include <fmt/core.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/schema/ppm_schema_tables.h"
#include "tools/dravik/commands.h"
#include "tools/dravik/schema_json.h"

namespace {

struct schema_options {
	std::string event;
	bool json = false;
};

std::string_view fixed_name(const char (&field)[PPM_MAX_NAME_LEN])
{
	return {field, strnlen(field, sizeof field)};
}

std::string_view fmt_name(u32 fmt)
{
	switch (fmt) {
	case PRINT_FMT_NONE:
		return "none";
	case PRINT_FMT_DEC:
		return "dec";
	case PRINT_FMT_HEX:
		return "hex";
	case PRINT_FMT_OCT:
		return "oct";
	default:
		return "?";
	}
}

std::string type_name(u32 type)
{
	const char *name = ppm_param_type_name(type);
	return name ? std::string(name) : fmt::format("type {}", type);
}

std::string filler_text(u32 type)
{
	const char *name = g_filler_names[type];
	if (name == nullptr)
		return "-";
	const ppm_filler_entry &fe = g_ppm_events[type];
	return fmt::format("{} ({}){}", name, fe.filler_id, fe.filler ? "" : " [not built]");
}

// Event types a command-line word names: a type number, or every row with
// that event name (several versions share a name).
std::vector<u32> find_events(std::string_view word)
{
	std::vector<u32> found;
	u32 n = 0;
	auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
	if (ec == std::errc{} && end == word.data() + word.size()) {
		if (n < PPM_EVENT_MAX)
			found.push_back(n);
		return found;
	}
	for (u32 t = 0; t < PPM_EVENT_MAX; t++)
		if (fixed_name(g_event_info[t].name) == word)
			found.push_back(t);
	return found;
}

void print_list()
{
	fmt::print("{:>4} {:<3} {:<24} {:>8} {:>8} {:>6}  {}\n", "type", "dir", "name", "category", "flags",
		   "params", "filler");
	for (u32 t = 0; t < PPM_EVENT_MAX; t++) {
		const ppm_event_desc &ev = g_event_info[t];
		fmt::print("{:>4} {:<3} {:<24} {:>#8x} {:>#8x} {:>6}  {}\n", t, t % 2 ? "X" : "E",
			   fixed_name(ev.name), ev.category, ev.flags, ev.nparams, filler_text(t));
	}
}

void print_value_table(const value_name_entry *rows)
{
	const std::string indent = "        ";
	std::string line;
	for (const value_name_entry *r = rows; r->name != nullptr; r++) {
		std::string item = fmt::format("{}={:#x}", r->name, r->value);
		if (!line.empty() && indent.size() + line.size() + 1 + item.size() > 100) {
			fmt::print("{}{}\n", indent, line);
			line.clear();
		}
		line += line.empty() ? item : " " + item;
	}
	fmt::print("{}{}\n", indent, line);
}

void print_param(const ppm_event_desc &ev, u32 i)
{
	const ppm_param_info &p = ev.params[i];
	std::string line = fmt::format("    {:>2} {:<20} {:<20} {:<4}", i, fixed_name(p.name), type_name(p.type),
				       fmt_name(p.fmt));
	const char *table = schema_json_detail::schema_table_name(p.info);
	if (p.type == PTYPE_FSRELPATH) {
		u32 dir = ppm_param_dirfd_index(p);
		std::string_view dname = dir < ev.nparams ? fixed_name(ev.params[dir].name) : "?";
		line += fmt::format(" relative to parameter {} ({})", dir, dname);
	} else if (table != nullptr && p.type == PTYPE_DYN) {
		line += fmt::format(" {} ({} entries)", table, p.ninfo);
	} else if (table != nullptr) {
		line += fmt::format(" {}", table);
	}
	line.erase(line.find_last_not_of(' ') + 1);
	fmt::print("{}\n", line);
	if (table == nullptr || p.type == PTYPE_FSRELPATH)
		return;
	if (p.type == PTYPE_DYN) {
		const auto *entries = static_cast<const ppm_param_info *>(p.info);
		for (u32 j = 0; j < p.ninfo; j++)
			fmt::print("        selector {}: {} {}\n", j, type_name(entries[j].type),
				   fmt_name(entries[j].fmt));
		return;
	}
	print_value_table(static_cast<const value_name_entry *>(p.info));
}

void print_event(u32 t)
{
	const ppm_event_desc &ev = g_event_info[t];
	const ppm_filler_entry &fe = g_ppm_events[t];
	fmt::print("{} {} ({})  category {:#x}  flags {:#x}\n", t, fixed_name(ev.name), t % 2 ? "exit" : "enter",
		   ev.category, ev.flags);
	if (ev.nparams == 0)
		fmt::print("    no parameters\n");
	for (u32 i = 0; i < ev.nparams && i < PPM_MAX_EVENT_PARAMS; i++)
		print_param(ev, i);
	fmt::print("  filler: {}", filler_text(t));
	for (u16 i = 0; i < fe.n_autofill && i < PPM_MAX_AUTOFILL_ARGS; i++) {
		s16 id = fe.autofill[i].id;
		fmt::print("{}{}", i ? ", " : ": ",
			   id == AF_RETVAL    ? std::string("return value")
			   : id == AF_DEFAULT ? fmt::format("default {}", fe.autofill[i].default_value)
					      : fmt::format("arg {}", id));
	}
	fmt::print("\n");
	for (u32 nr = 0; nr < SYSCALL_TABLE_SIZE; nr++) {
		const syscall_route &r = g_syscall_table[nr];
		if ((r.flags & UF_USED) && (r.enter_type == t || r.exit_type == t))
			fmt::print("  routed from native call {} (flags {:#x}, syscall_code {})\n", nr, r.flags,
				   r.syscall_code);
	}
}

int run_schema(const schema_options &opt)
{
	if (opt.event.empty()) {
		if (opt.json)
			fmt::print("{}\n", schema_to_json().dump(2));
		else
			print_list();
		return 0;
	}
	std::vector<u32> types = find_events(opt.event);
	if (types.empty()) {
		fmt::print(stderr, "dravik schema: no event type named or numbered \"{}\" (types are 0 to {})\n",
			   opt.event, PPM_EVENT_MAX - 1);
		return 1;
	}
	if (opt.json) {
		nlohmann::ordered_json rows = nlohmann::ordered_json::array();
		for (u32 t : types)
			rows.push_back(schema_json_detail::event_json(t));
		fmt::print("{}\n", rows.dump(2));
		return 0;
	}
	for (size_t i = 0; i < types.size(); i++) {
		if (i)
			fmt::print("\n");
		print_event(types[i]);
	}
	return 0;
}

}  // namespace

void register_schema_command(CLI::App &app)
{
	auto opt = std::make_shared<schema_options>();
	CLI::App *cmd = app.add_subcommand("schema", "Show the event schema");
	cmd->add_option("event", opt->event, "An event name or type number; all events when omitted");
	cmd->add_flag("--json", opt->json, "Print as JSON (the whole schema without EVENT)");
	cmd->callback([opt] { set_dravik_exit_code(run_schema(*opt)); });
}
