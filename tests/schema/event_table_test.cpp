// The event table and the fillers table, checked row by row against what the
// schema promises its consumers and the recording path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "driver/schema/ppm_schema_tables.h"
#include "driver/schema/ppm_value_tables.h"
#include "driver/src/ppm_events/ppm_events.h"

namespace {

// Checks the static event and filler tables by reading them, never changing them. One event type
// indexes g_event_info, g_ppm_events and g_filler_names alike, so most tests walk the types from 0
// to PPM_EVENT_MAX and compare the three at the same position. Several tests first check a
// hand-written list against the table and then scan the table for rows the list lacks, so a change
// to either side shows up. The helpers turn fixed-size name fields into views and collect the rows
// carrying a flag.
std::string_view name_of(const char (&field)[PPM_MAX_NAME_LEN])
{
	// strnlen stops at the end of the field, so a name without a terminator still gives a bounded
	// view.
	return {field, strnlen(field, sizeof field)};
}

// The parameter types whose info pointer may lead to a value table. A null info is accepted for
// them too, so true here means "may have", not "must have".
bool is_value_table_type(u32 t)
{
	switch (t) {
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

// A row counts when it shares at least one bit with the mask. Returning a set lets a test compare
// the exact rows, so a missing row and an extra one both fail.
std::set<u32> rows_with_flag(u32 flag)
{
	std::set<u32> rows;
	for (u32 t = 0; t < PPM_EVENT_MAX; t++)
		if (g_event_info[t].flags & flag)
			rows.insert(t);
	return rows;
}

// Rows with no name of their own, no parameters and no filler. Row 269 is left out because it
// keeps three parameters; the test below adds it by hand.
const std::set<u32> kPlaceholders = {17,  147, 153, 187, 197, 229, 233, 235, 245, 261, 271, 273,
				     281, 287, 291, 323, 325, 355, 357, 359, 361, 403, 431, 433,
				     435, 437, 439, 441, 443, 445, 447, 449, 450, 452};

TEST(EventTable, HasOneRowPerEventType)
{
	// Literal sizes rather than PPM_EVENT_MAX, so growing the schema has to be acknowledged here.
	// Equal lengths are what allow one type to index the three arrays.
	EXPECT_EQ(std::size(g_event_info), 454u);
	EXPECT_EQ(std::size(g_ppm_events), 454u);
	EXPECT_EQ(std::size(g_filler_names), 454u);
}

TEST(EventTable, PlaceholderRowsAreEmptyAndNamedNA)
{
	for (u32 t : kPlaceholders) {
		SCOPED_TRACE(t);
		const ppm_event_desc &ev = g_event_info[t];
		EXPECT_EQ(name_of(ev.name), "NA");
		EXPECT_EQ(ev.category, CAT_NONE);
		// Equality, not a mask test: a placeholder may carry no other flag bit.
		EXPECT_EQ(ev.flags, EVF_PLACEHOLDER);
		EXPECT_EQ(ev.nparams, 0u);
		EXPECT_EQ(g_filler_names[t], nullptr);
		EXPECT_EQ(g_ppm_events[t].filler, nullptr);
	}
	// Row 269 is also a placeholder but keeps the parameter list of the
	// tracer event it pairs with.
	std::set<u32> expected = kPlaceholders;
	// From here on the set holds 35 rows, the 34 empty ones and 269, and is used both for the flag
	// and for the category check.
	expected.insert(269);
	EXPECT_EQ(rows_with_flag(EVF_PLACEHOLDER), expected);
	const ppm_event_desc &na = g_event_info[269];
	EXPECT_EQ(name_of(na.name), "NA");
	ASSERT_EQ(na.nparams, 3u);
	EXPECT_EQ(name_of(na.params[0].name), "id");
	EXPECT_EQ(na.params[1].type, PTYPE_CHARBUFARRAY);
	EXPECT_EQ(na.params[2].type, PTYPE_CHARBUF_PAIR_ARRAY);
	// Category 0 belongs to placeholders alone.
	for (u32 t = 0; t < PPM_EVENT_MAX; t++)
		EXPECT_EQ(g_event_info[t].category == CAT_NONE, expected.count(t) == 1) << t;
}

TEST(EventTable, FlagBitsMarkTheListedRows)
{
	EXPECT_EQ(rows_with_flag(EVF_OUT_OF_BAND),
		  (std::set<u32>{146, 148, 149, 196, 228, 234, 244, 260, 270, 280, 286, 290}));
	EXPECT_EQ(rows_with_flag(EVF_EXTERNAL), (std::set<u32>{322, 324, 402}));
	// With this many rows just the count is pinned, so moving the flag from one row to another
	// would not show here.
	EXPECT_EQ(rows_with_flag(EVF_MARK12).size(), 224u);
	EXPECT_TRUE(rows_with_flag(0x400).empty());
	EXPECT_EQ(name_of(g_event_info[196].name), "varkevent");
}

TEST(EventTable, NamesFitTheirFieldsAndUnusedSlotsAreZero)
{
	size_t longest = 0;
	for (u32 t = 0; t < PPM_EVENT_MAX; t++) {
		SCOPED_TRACE(t);
		const ppm_event_desc &ev = g_event_info[t];
		// strnlen returns the full field size when there is no terminator, so the strict upper
		// bound below also proves that the name is terminated.
		size_t len = strnlen(ev.name, sizeof ev.name);
		EXPECT_GT(len, 0u);
		EXPECT_LT(len, sizeof ev.name);
		longest = std::max(longest, len);
		ASSERT_LE(ev.nparams, PPM_MAX_EVENT_PARAMS);
		// Walks the full descriptor array, not just nparams entries, so the slots behind the last
		// parameter are checked as well.
		for (u32 i = 0; i < PPM_MAX_EVENT_PARAMS; i++) {
			const ppm_param_info &p = ev.params[i];
			size_t plen = strnlen(p.name, sizeof p.name);
			if (i < ev.nparams) {
				EXPECT_GT(plen, 0u) << "param " << i;
				EXPECT_LT(plen, sizeof p.name) << "param " << i;
				EXPECT_NE(p.type, PTYPE_NONE) << "param " << i;
				EXPECT_LT(p.type, PTYPE_MAX) << "param " << i;
				EXPECT_TRUE(p.fmt == PRINT_FMT_NONE || p.fmt == PRINT_FMT_DEC || p.fmt == PRINT_FMT_HEX ||
					    p.fmt == PRINT_FMT_OCT)
					<< "param " << i;
			} else {
				// Stale data behind the last parameter fails here: name, type, format, info and
				// count must each be zero.
				EXPECT_EQ(plen, 0u) << "param " << i;
				EXPECT_EQ(p.type, 0u) << "param " << i;
				EXPECT_EQ(p.fmt, 0u) << "param " << i;
				EXPECT_EQ(p.info, nullptr) << "param " << i;
				EXPECT_EQ(p.ninfo, 0u) << "param " << i;
			}
		}
	}
	// Pins the longest event name in use, which is tighter than the field size tested above. A
	// longer name that still fits its field makes this line fail.
	EXPECT_EQ(longest, 24u);
}

TEST(EventTable, OnlyTheTaskRowUsesAllDescriptors)
{
	EXPECT_EQ(name_of(g_event_info[430].name), "task");
	EXPECT_EQ(g_event_info[430].nparams, 32u);
	// With 32 parameters the last index is 31, so this also pins which parameter closes the row.
	EXPECT_EQ(name_of(g_event_info[430].params[31].name), "loginuid");
	for (u32 t = 0; t < PPM_EVENT_MAX; t++) {
		if (t != 430) {
			EXPECT_LT(g_event_info[t].nparams, 32u) << t;
		}
	}
}

// The info field is an untyped pointer whose meaning depends on the parameter type: a dynamic
// table, a value table, a directory index or nothing. This test checks that the type and the kind
// of pointer agree.
TEST(EventTable, InfoFieldMatchesTheParameterType)
{
	// Tables are recognised by address, not by content, so a pointer to an equal copy of a table
	// would not pass.
	std::set<const void *> value_tables, dyn_tables;
	std::map<const void *, size_t> dyn_count;
	for (size_t i = 0; i < g_value_tables_count; i++)
		value_tables.insert(g_value_tables[i].rows);
	for (size_t i = 0; i < g_dyn_tables_count; i++) {
		dyn_tables.insert(g_dyn_tables[i].entries);
		dyn_count[g_dyn_tables[i].entries] = g_dyn_tables[i].count;
	}
	for (u32 t = 0; t < PPM_EVENT_MAX; t++) {
		const ppm_event_desc &ev = g_event_info[t];
		for (u32 i = 0; i < ev.nparams; i++) {
			SCOPED_TRACE(testing::Message() << "event " << t << " param " << i);
			const ppm_param_info &p = ev.params[i];
			if (p.type == PTYPE_DYN) {
				// Fatal on purpose: the map lookup on the next line would insert an unknown
				// pointer with count 0 and compare against that.
				ASSERT_TRUE(dyn_tables.count(p.info));
				EXPECT_EQ(p.ninfo, dyn_count[p.info]);
				// Dynamic parameters are the one kind with a non-zero ninfo, so they must not
				// reach the zero check below.
				continue;
			}
			EXPECT_EQ(p.ninfo, 0u);
			if (is_value_table_type(p.type)) {
				EXPECT_TRUE(p.info == nullptr || value_tables.count(p.info));
			} else if (p.type != PTYPE_FSRELPATH) {
				// FSRELPATH is exempt because its info carries a parameter index instead of a
				// table address; the relative path test checks it.
				EXPECT_EQ(p.info, nullptr);
			}
		}
	}
	// Two references a consumer relies on, by name.
	EXPECT_EQ(g_event_info[3].params[2].info, file_flags);
	EXPECT_EQ(g_event_info[453].params[2].info, keyctl_dynamic_param);
}

// Every FSRELPATH parameter of the table with the index of its directory
// descriptor; 0 is a real index (openat enter), never "no directory".
struct relpath_case {
	u32 event;
	u32 param;
	u32 dir;
};
// An event with two paths has two entries. Event 177 resolves parameter 2 against the descriptor
// in parameter 1, and parameter 4 against the one in parameter 3.
const relpath_case kRelPaths[] = {
	{177, 2, 1}, {177, 4, 3}, {181, 3, 2}, {303, 2, 1}, {305, 2, 1}, {306, 1, 0},
	{307, 2, 1}, {311, 2, 1}, {311, 4, 3}, {313, 2, 1}, {319, 2, 1}, {319, 4, 3},
	{326, 1, 0}, {327, 2, 1}, {330, 1, 0}, {385, 2, 1}, {417, 2, 1}, {419, 2, 1},
};

TEST(EventTable, RelativePathsNameTheirDirectoryParameter)
{
	std::set<std::pair<u32, u32>> listed;
	for (const relpath_case &c : kRelPaths) {
		SCOPED_TRACE(testing::Message() << "event " << c.event << " param " << c.param);
		const ppm_event_desc &ev = g_event_info[c.event];
		ASSERT_LT(c.param, ev.nparams);
		ASSERT_EQ(ev.params[c.param].type, PTYPE_FSRELPATH);
		EXPECT_EQ(ppm_param_dirfd_index(ev.params[c.param]), c.dir);
		// The index has to lead to a descriptor parameter of the same event, otherwise a consumer
		// would resolve the path against an unrelated value.
		EXPECT_EQ(ev.params[c.dir].type, PTYPE_FD);
		listed.insert({c.event, c.param});
	}
	// The reverse direction: an FSRELPATH parameter added to the schema without an entry in
	// kRelPaths fails here.
	for (u32 t = 0; t < PPM_EVENT_MAX; t++) {
		for (u32 i = 0; i < g_event_info[t].nparams; i++) {
			if (g_event_info[t].params[i].type == PTYPE_FSRELPATH) {
				EXPECT_TRUE(listed.count({t, i})) << "unlisted FSRELPATH in event " << t;
			}
		}
	}
}

// Checks that names and ids map one to one. Id 0 is the exception, shared by the autofill filler
// and by rows that have no filler.
TEST(FillersTable, IdsIdentifyFillerFunctions)
{
	std::map<std::string, u32> id_of;
	std::map<u32, std::string> name_of_id;
	for (u32 t = 0; t < PPM_EVENT_MAX; t++) {
		SCOPED_TRACE(t);
		const ppm_filler_entry &fe = g_ppm_events[t];
		EXPECT_EQ(fe.autofill_reserved, 0u);
		if (g_filler_names[t] == nullptr) {
			EXPECT_EQ(fe.filler, nullptr);
			EXPECT_EQ(fe.filler_id, 0u);
			EXPECT_EQ(fe.n_autofill, 0u);
			continue;
		}
		std::string name = g_filler_names[t];
		// emplace keeps an entry that is already there, so the left side is the id from the first
		// row with this name. If a name came with id 2 and later with id 3, the later row would
		// compare 2 with 3 and fail.
		EXPECT_EQ(id_of.emplace(name, fe.filler_id).first->second, fe.filler_id) << name;
		// Autofill rows leave before the two checks below, since they have id 0 and do carry
		// descriptors.
		if (name == "f_sys_autofill") {
			EXPECT_EQ(fe.filler_id, 0u);
			continue;
		}
		EXPECT_NE(fe.filler_id, 0u) << name;
		EXPECT_EQ(fe.n_autofill, 0u) << name;
		// The same technique in the other direction: an id already taken by another name fails.
		EXPECT_EQ(name_of_id.emplace(fe.filler_id, name).first->second, name) << fe.filler_id;
	}
	// The size must be read before the lookups below, because operator[] on a map adds a missing
	// key. The ids have gaps: 146 names, yet one id is 166.
	EXPECT_EQ(id_of.size(), 146u);
	EXPECT_EQ(id_of["f_sys_generic"], 1u);
	EXPECT_EQ(id_of["f_proc_startupdate"], 13u);
	EXPECT_EQ(id_of["f_sys_keyctl_x"], 166u);
}

TEST(FillersTable, AutofillRowsDescribeEveryParameter)
{
	struct autofill_case {
		u32 event;
		std::vector<s16> ids;
	};
	// Each list holds the expected descriptor ids in parameter order, so its length must equal the
	// parameter count of the event.
	const autofill_case cases[] = {
		{67, {-1, 0}},	   {69, {-1, 0}},     {73, {-1, 0}},  {75, {-1, 0}},  {95, {-1, 0}},
		{175, {-1, 0, 1}}, {179, {-1, 0, 1}}, {203, {-1}},    {205, {-1}},    {207, {-1}},
		{209, {-1}},	   {267, {-1, 0}},    {275, {-1}},    {279, {-1, 0}}, {301, {-1, 0}},
		{309, {-1, 0, 1}}, {321, {-1, 0}},    {427, {-1, 0, 1}}, {429, {-1, 0, 1}},
	};
	std::set<u32> autofill_rows;
	for (const autofill_case &c : cases) {
		SCOPED_TRACE(c.event);
		const ppm_filler_entry &fe = g_ppm_events[c.event];
		ASSERT_STREQ(g_filler_names[c.event], "f_sys_autofill");
		ASSERT_EQ(fe.n_autofill, c.ids.size());
		EXPECT_EQ(fe.n_autofill, g_event_info[c.event].nparams);
		for (size_t i = 0; i < c.ids.size(); i++) {
			EXPECT_EQ(fe.autofill[i].id, c.ids[i]) << "descriptor " << i;
			EXPECT_EQ(fe.autofill[i].default_value, 0) << "descriptor " << i;
		}
		// Descriptors past n_autofill must stay 0.
		for (size_t i = c.ids.size(); i < PPM_MAX_AUTOFILL_ARGS; i++)
			EXPECT_EQ(fe.autofill[i].id, 0) << "unused descriptor " << i;
		autofill_rows.insert(c.event);
	}
	for (u32 t = 0; t < PPM_EVENT_MAX; t++) {
		// The null test has to come first, as building a string_view from a null pointer is
		// undefined.
		if (g_filler_names[t] && std::string_view(g_filler_names[t]) == "f_sys_autofill") {
			EXPECT_TRUE(autofill_rows.count(t)) << "unlisted autofill row " << t;
		}
	}
}

// Fillers are bound by name at link time: a defined filler lands in every
// row that names it, and a row's callback is never some other function.
TEST(FillersTable, DefinedFillersAreBoundToTheirRows)
{
	for (u32 t = 0; t < PPM_EVENT_MAX; t++) {
		if (g_filler_names[t] && std::string_view(g_filler_names[t]) == "f_sys_autofill") {
			EXPECT_EQ(g_ppm_events[t].filler, &f_sys_autofill) << t;
		}
	}
	std::map<std::string, filler_callback> callback_of;
	for (u32 t = 0; t < PPM_EVENT_MAX; t++) {
		if (g_filler_names[t] == nullptr)
			continue;
		// The first row seen with a name fixes the callback that later rows with that name must
		// repeat. This includes null: a name may not be bound in one row and unbound in another.
		auto [it, fresh] = callback_of.emplace(g_filler_names[t], g_ppm_events[t].filler);
		EXPECT_EQ(it->second, g_ppm_events[t].filler) << g_filler_names[t];
		// Several names may share a null callback, so unbound rows skip the uniqueness check.
		if (g_ppm_events[t].filler == nullptr)
			continue;
		// The map holds just the names met so far, which is enough: whichever of two names comes
		// later is compared with the earlier one.
		for (auto &[name, cb] : callback_of) {
			if (name != g_filler_names[t]) {
				EXPECT_NE(cb, g_ppm_events[t].filler) << name << " and " << g_filler_names[t];
			}
		}
	}
}

TEST(ParamTypes, NamesCoverEveryType)
{
	EXPECT_STREQ(ppm_param_type_name(PTYPE_NONE), "PTYPE_NONE");
	EXPECT_STREQ(ppm_param_type_name(PTYPE_FSRELPATH), "PTYPE_FSRELPATH");
	EXPECT_STREQ(ppm_param_type_name(PTYPE_PID32), "PTYPE_PID32");
	// PTYPE_MAX is one past the last type, so it must give null like a value far out of range.
	EXPECT_EQ(ppm_param_type_name(PTYPE_MAX), nullptr);
	EXPECT_EQ(ppm_param_type_name(0xFFFFFFFFu), nullptr);
	std::set<std::string> names;
	for (u32 t = 0; t < PTYPE_MAX; t++) {
		// Fatal, because the next line builds a std::string from the result, which is undefined
		// for null.
		ASSERT_NE(ppm_param_type_name(t), nullptr) << t;
		EXPECT_TRUE(names.insert(ppm_param_type_name(t)).second) << t;
	}
}

}  // namespace
