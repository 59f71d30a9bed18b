// The control-group list of the process events: entries in subsystem order,
// ended by the first subsystem without a group and by the page.
#include "tests/ppm_fillers/proc_test_support.h"

namespace proc_test {
namespace {

const char *const k_names[] = {"cpuset", "cpu", "cpuacct", "io", "memory", "devices", "freezer",
			       "net_cls", "perf_event", "net_prio", "hugetlb", "pids", "rdma", "misc"};

class CgroupList : public ProcFillerTest {
protected:
	std::string list() { return run_ok(f_proc_startupdate, syscall_exit(PROC_EV_CLONE_X, 5001)).str("cgroups"); }

	void set_all(const std::string &path)
	{
		for (int i = 0; i < CGROUP_SUBSYS_COUNT; ++i)
			sim::set_cgroup(task, i, path + std::to_string(i));
	}
};

TEST_F(CgroupList, EveryEntryInSubsystemOrder)
{
	set_all("/sys/g");
	std::string want;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; ++i)
		want += std::string(k_names[i]) + "=/sys/g" + std::to_string(i) + '\0';
	EXPECT_EQ(list(), want);
}

TEST_F(CgroupList, EndsAtTheFirstSubsystemWithoutAGroup)
{
	struct {
		const char *name;
		void (*cut)(task_struct *);
		std::string want;
	} cases[] = {
		{"nothing_set", [](task_struct *t) { for (int i = 0; i < CGROUP_SUBSYS_COUNT; ++i) sim::clear_cgroup(t, i); },
		 ""},
		{"first_missing", [](task_struct *t) { sim::clear_cgroup(t, 0); }, ""},
		{"fourth_missing", [](task_struct *t) { sim::clear_cgroup(t, 3); },
		 "cpuset=/g0\0cpu=/g1\0cpuacct=/g2\0"s},
		{"state_without_a_group", [](task_struct *t) { sim::set_cgroup_without_group(t, 1); }, "cpuset=/g0\0"s},
		// A path the kernel cannot produce is "NA", and the list goes on.
		{"path_error", [](task_struct *t) {
			 sim::set_cgroup_path_error(t, 1);
			 sim::clear_cgroup(t, 3);
		 },
		 "cpuset=/g0\0cpu=NA\0cpuacct=/g2\0"s},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		set_all("/g");
		c.cut(task);
		EXPECT_EQ(list(), c.want);
	}
}

TEST_F(CgroupList, EndsAtThePage)
{
	// cpuset=<p1>\0 takes 8 + p1 bytes, cpu=<p2>\0 5 + p2.
	struct {
		const char *name;
		size_t p1, p2;
		size_t entries;
	} cases[] = {
		{"two_entries_fill_the_page_exactly", 2000, 4096 - 2008 - 5, 2},
		{"second_entry_one_byte_too_long", 2000, 4096 - 2008 - 4, 1},
		{"first_path_longer_than_the_page", 5000, 10, 0},
		{"first_entry_one_byte_too_long", 4096 - 7, 10, 0},
		{"first_entry_fills_the_page", 4096 - 8, 10, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		set_all("/g");
		std::string p1 = "/" + std::string(c.p1 - 1, 'a');
		std::string p2 = "/" + std::string(c.p2 - 1, 'b');
		sim::set_cgroup(task, 0, p1);
		sim::set_cgroup(task, 1, p2);
		std::string want;
		if (c.entries >= 1)
			want += "cpuset=" + p1 + '\0';
		if (c.entries >= 2)
			want += "cpu=" + p2 + '\0';
		std::string got = list();
		EXPECT_EQ(got.size(), want.size());
		EXPECT_EQ(got, want);
	}
}

TEST_F(CgroupList, NameThatCannotFitLeavesTheDestinationAlone)
{
	// Fewer free bytes than the name and its two separators: nothing is
	// written, not even a path.
	sim::set_cgroup(task, 4, "/x");
	std::string dst(16, '#');
	u32 available = 7;  // "memory" needs 8 even with an empty path
	EXPECT_EQ(append_cgroup("memory", 4, dst.data(), &available), 1);
	EXPECT_EQ(available, 7u);
	EXPECT_EQ(dst, std::string(16, '#'));
	available = 9;
	EXPECT_EQ(append_cgroup("memory", 4, dst.data(), &available), 1);
	available = 10;
	EXPECT_EQ(append_cgroup("memory", 4, dst.data(), &available), 0);
	EXPECT_EQ(available, 0u);
	EXPECT_EQ(dst.substr(0, 10), "memory=/x\0"s);
}

}  // namespace
}  // namespace proc_test
