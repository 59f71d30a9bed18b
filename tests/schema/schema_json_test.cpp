// The shape of `dravik schema --json`, which consumers outside C++ read.
#include <gtest/gtest.h>

#include "tools/dravik/schema_json.h"

namespace {

using json = nlohmann::ordered_json;

// Pins the JSON form of the schema: key names and order, array sizes, and how parameters, routes
// and tables are written. The tree is built once for the suite and shared, so tests get it through
// a const accessor and must not depend on changing it. Selected rows are compared with literal
// JSON, while loops check rules that hold across the events.
class SchemaJson : public testing::Test {
protected:
	// Runs once before the first test of the suite, not before each test.
	static void SetUpTestSuite() { schema_ = new json(schema_to_json()); }
	static void TearDownTestSuite()
	{
		delete schema_;
		schema_ = nullptr;
	}
	// The const reference matters: operator[] on a non-const tree would add a missing key, and the
	// other tests would then see it.
	static const json &schema() { return *schema_; }

private:
	static json *schema_;
};
json *SchemaJson::schema_ = nullptr;

TEST_F(SchemaJson, TopLevelKeysAndSizes)
{
	const json &s = schema();
	ASSERT_TRUE(s.is_object());
	// ordered_json keeps insertion order, so comparing the collected keys pins their order and not
	// just their presence.
	std::vector<std::string> keys;
	for (auto it = s.begin(); it != s.end(); ++it)
		keys.push_back(it.key());
	EXPECT_EQ(keys, (std::vector<std::string>{"events", "syscalls", "value_tables", "dyn_tables"}));
	EXPECT_EQ(s["events"].size(), 454u);
	EXPECT_EQ(s["syscalls"].size(), 512u);
	EXPECT_EQ(s["value_tables"].size(), 55u);
	EXPECT_EQ(s["dyn_tables"].size(), 4u);
	// Consumers may use the event type as array index, which holds only while no row is skipped or
	// moved.
	for (size_t i = 0; i < s["events"].size(); i++)
		ASSERT_EQ(s["events"][i]["type"], i);
	for (size_t i = 0; i < s["syscalls"].size(); i++)
		ASSERT_EQ(s["syscalls"][i]["nr"], i);
}

TEST_F(SchemaJson, EventRows)
{
	const json &ev = schema()["events"];
	// Compares a complete row. Key order counts here too, since ordered_json compares objects as
	// sequences.
	EXPECT_EQ(ev[0], json::parse(R"({"type": 0, "name": "syscall", "category": 513, "flags": 4608,
		"params": [{"name": "ID", "type": "PTYPE_SYSCALLID", "fmt": 1, "info": null, "ninfo": 0},
		           {"name": "nativeID", "type": "PTYPE_UINT16", "fmt": 1, "info": null, "ninfo": 0}],
		"filler": null, "filler_id": 0, "autofill": []})"));
	EXPECT_EQ(ev[1]["filler"], "f_sys_generic");
	EXPECT_EQ(ev[1]["filler_id"], 1);

	// Value table, relative path index 0 (a number, not null), octal mode.
	const json &p306 = ev[306]["params"];
	EXPECT_EQ(p306[1]["type"], "PTYPE_FSRELPATH");
	// Tests the kind before the value, because index 0 must stay distinguishable from a missing
	// info.
	EXPECT_TRUE(p306[1]["info"].is_number_integer());
	EXPECT_EQ(p306[1]["info"], 0);
	EXPECT_EQ(p306[2]["info"], "file_flags");
	EXPECT_EQ(p306[3]["fmt"], 6);
	// The second path of event 177 refers to parameter 3, the same pairing the event table test
	// lists.
	EXPECT_EQ(ev[177]["params"][4]["info"], 3);

	// Dynamic parameter: table name and entry count.
	EXPECT_EQ(ev[45]["params"][4],
		  json::parse(R"({"name": "val", "type": "PTYPE_DYN", "fmt": 1, "info": "sockopt_dynamic_param",
				  "ninfo": 5})"));

	EXPECT_EQ(ev[67]["filler"], "f_sys_autofill");
	EXPECT_EQ(ev[67]["autofill"], json::parse("[-1, 0]"));
	EXPECT_EQ(ev[430]["params"].size(), 32u);
	// A placeholder row keeps its params key with an empty array, so readers can loop over it
	// without a special case.
	EXPECT_EQ(ev[17]["params"], json::array());
	EXPECT_EQ(ev[17]["filler"], nullptr);
}

TEST_F(SchemaJson, EveryParamHasTheFiveKeys)
{
	for (const json &e : schema()["events"])
		for (const json &p : e["params"]) {
			// Info and ninfo are written even when they hold nothing, so the count is five for
			// each parameter.
			ASSERT_EQ(p.size(), 5u) << e["type"];
			ASSERT_TRUE(p["type"].is_string()) << e["type"];
			ASSERT_TRUE(p["fmt"].is_number_integer()) << e["type"];
			const json &info = p["info"];
			if (p["type"] == "PTYPE_FSRELPATH") {
				ASSERT_TRUE(info.is_number_integer()) << e["type"];
			} else if (!info.is_null()) {
				// A table reference is exported by name, and the name must exist in one of the two
				// table objects, otherwise a reader could not resolve it.
				ASSERT_TRUE(schema()["value_tables"].contains(info.get<std::string>()) ||
					    schema()["dyn_tables"].contains(info.get<std::string>()))
					<< e["type"] << " " << info;
			}
		}
}

TEST_F(SchemaJson, RoutingAndTables)
{
	const json &s = schema();
	// A call that is not routed to any event still has its own syscall_code.
	EXPECT_EQ(s["syscalls"][0],
		  json::parse(R"({"nr": 0, "flags": 0, "enter_type": 0, "exit_type": 0, "syscall_code": 159})"));
	EXPECT_EQ(s["syscalls"][63],
		  json::parse(R"({"nr": 63, "flags": 1, "enter_type": 6, "exit_type": 7, "syscall_code": 3})"));

	const json &ff = s["value_tables"]["file_flags"];
	// The size is checked first because index 18 below is the last of the 19 rows.
	ASSERT_EQ(ff.size(), 19u);  // no end row
	EXPECT_EQ(ff[0], json::parse(R"(["O_LARGEFILE", 2048])"));
	EXPECT_EQ(ff[18], json::parse(R"(["FD_LOWER_LAYER", 65536])"));
	// A table with one row is still an array of pairs, not a bare pair.
	EXPECT_EQ(s["value_tables"]["pidfd_open_flags"], json::parse(R"([["PIDFD_NONBLOCK", 1]])"));

	EXPECT_EQ(s["dyn_tables"]["sockopt_dynamic_param"][0], json::parse(R"({"type": "PTYPE_BYTEBUF", "fmt": 2})"));
	EXPECT_EQ(s["dyn_tables"]["keyctl_dynamic_param"],
		  json::parse(R"([{"type": "PTYPE_INT64", "fmt": 1}, {"type": "PTYPE_CHARBUF", "fmt": 0}])"));
}

}  // namespace
