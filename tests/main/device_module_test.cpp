// Module start and stop: the devices it creates, the tracepoints it needs,
// the undo of every failed step, the ring-size parameter and its setter,
// and the module information.
#include "tests/main/device_test_support.h"

namespace device_test {
namespace {

using ModuleTest = DeviceTest;

// True when the sim holds none of the four kinds of object that a module start creates. A single
// one left behind by an incomplete undo makes it false.
bool nothing_registered()
{
	return sim::chrdev_regions().empty() && sim::live_cdevs().empty() && sim::device_nodes().empty() &&
	       sim::device_classes().empty();
}

TEST_F(ModuleTest, StartCreatesOneReadOnlyNodePerPossibleCpuAndStopRemovesThem)
{
	load();
	EXPECT_TRUE(logged(LOGLEVEL_INFO, line("driver loading, dravik 10.2.0+driver")));

	auto regions = sim::chrdev_regions();
	ASSERT_EQ(regions.size(), 1u);
	EXPECT_EQ(regions[0].name, "dravik");
	// The minors start at 0, so a device's minor equals its CPU number.
	EXPECT_EQ(MINOR(regions[0].first), 0u);
	EXPECT_EQ(regions[0].count, 5u) << "one minor per CPU and one more";
	// The major number is handed out at load time, so it is compared with the driver's variable
	// and not with a fixed value.
	EXPECT_EQ(MAJOR(regions[0].first), g_ppm_major);
	EXPECT_EQ(g_ppm_numdevs, 4u);
	EXPECT_EQ(sim::device_classes(), std::vector<std::string>{"dravik"});

	auto nodes = sim::device_nodes();
	ASSERT_EQ(nodes.size(), 4u);
	// CPU j must appear both in the node's name and in its minor: "dravik2" carries minor 2.
	for (unsigned int j = 0; j < 4; ++j) {
		EXPECT_EQ(nodes[j].name, "dravik" + std::to_string(j));
		EXPECT_EQ(nodes[j].devt, MKDEV(g_ppm_major, j));
		EXPECT_EQ(nodes[j].mode, 0400);
	}
	EXPECT_EQ(sim::live_cdevs().size(), 4u) << "the last minor gets no device";
	EXPECT_EQ(g_tracepoints_attached, 0u);
	EXPECT_EQ(sim::probe_registrations(), 0u) << "nothing attaches before a consumer asks";

	// Taken just before the unload, so that only waits made by the stop itself count. Without such
	// a wait, a probe still running could execute code that has been removed.
	const unsigned long syncs = sim::tracepoint_srcu_syncs();
	ASSERT_EQ(sim::unload_module(THIS_MODULE), 0);
	EXPECT_TRUE(logged(LOGLEVEL_INFO, line("driver unloading")));
	EXPECT_TRUE(nothing_registered());
	EXPECT_GT(sim::tracepoint_srcu_syncs(), syncs) << "stop waits for running probe calls";
}

TEST_F(ModuleTest, NodesFollowThePossibleCpus)
{
	// Must come before the load, because the region and the nodes are created then. Two CPUs give
	// two nodes and 2 + 1 = 3 minors.
	sim::set_possible_cpus(2);
	load();
	EXPECT_EQ(sim::device_nodes().size(), 2u);
	EXPECT_EQ(sim::chrdev_regions().at(0).count, 3u);
}

TEST_F(ModuleTest, UnloadIsRefusedWhileADeviceFileIsOpen)
{
	load();
	struct file *f = open_as(get_current(), "dravik0");
	ASSERT_NE(f, nullptr);
	// An open file holds the module. The refusal must leave it loaded and usable, so the same file
	// can be closed and the unload tried again.
	EXPECT_EQ(sim::unload_module(THIS_MODULE), -EBUSY);
	EXPECT_TRUE(sim::module_loaded(THIS_MODULE));
	EXPECT_EQ(close(f), 0);
	EXPECT_EQ(sim::unload_module(THIS_MODULE), 0);
}

TEST_F(ModuleTest, AMissingTracepointRefusesTheModuleAndLeavesNothing)
{
	// One case for each tracepoint the start looks up. The lines are compared as a whole, so the
	// quotes around the last two names, absent from the other five, matter.
	const struct {
		sim::tracepoint_id id;
		const char *line;
	} cases[] = {
		{sim::TP_SYS_ENTER, "failed to find sys_enter tracepoint"},
		{sim::TP_SYS_EXIT, "failed to find sys_exit tracepoint"},
		{sim::TP_SCHED_PROCESS_EXIT, "failed to find sched_process_exit tracepoint"},
		{sim::TP_SCHED_SWITCH, "failed to find sched_switch tracepoint"},
		{sim::TP_SIGNAL_DELIVER, "failed to find signal_deliver tracepoint"},
		{sim::TP_SCHED_PROCESS_EXEC, "failed to find 'sched_process_exec' tracepoint"},
		{sim::TP_SCHED_PROCESS_FORK, "failed to find 'sched_process_fork' tracepoint"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		sim::clear_log();
		sim::hide_tracepoint(c.id);
		EXPECT_EQ(sim::load_module(THIS_MODULE, SMALL_RING), -ENOENT);
		// Shown again before the next case, so each load misses exactly one tracepoint.
		sim::hide_tracepoint(c.id, false);
		EXPECT_TRUE(logged(LOGLEVEL_ERR, line(c.line)));
		EXPECT_FALSE(sim::module_loaded(THIS_MODULE));
		EXPECT_TRUE(nothing_registered());
		// `baseline_` was taken before any load, so a refused start must give back every
		// allocation it made.
		EXPECT_EQ(sim::live_allocations(), baseline_);
	}
	// The first one missing is the one reported.
	sim::clear_log();
	// Hidden in the opposite order to the driver's lookup: fork first, then switch. The report of
	// sched_switch therefore follows the lookup order and not the order of hiding.
	sim::hide_tracepoint(sim::TP_SCHED_PROCESS_FORK);
	sim::hide_tracepoint(sim::TP_SCHED_SWITCH);
	EXPECT_EQ(sim::load_module(THIS_MODULE, SMALL_RING), -ENOENT);
	EXPECT_TRUE(logged(LOGLEVEL_ERR, line("failed to find sched_switch tracepoint")));
	EXPECT_FALSE(logged(LOGLEVEL_ERR, line("failed to find 'sched_process_fork' tracepoint")));
}

TEST_F(ModuleTest, AFailedStepUndoesEverythingBeforeIt)
{
	// The cases follow the steps of the start. The third chrdev and the last node fail when
	// earlier ones of their kind already exist, so the undo has to walk back over a partly filled
	// set.
	const struct {
		const char *what;
		// A function and not a ready-made injection, so the failure is armed only when its own
		// case runs.
		void (*inject)();
		// The step's own error is not always passed on: the region is made to fail with -EBUSY,
		// but the load returns -ENOMEM.
		int result;
		// Must match the log exactly, including the two spaces in the node message.
		const char *line;
	} cases[] = {
		{"region", [] { sim::fail_at(sim::fail_point::alloc_chrdev_region, 1, -EBUSY); }, -ENOMEM,
		 "could not allocate major number for dravik"},
		{"class", [] { sim::fail_at(sim::fail_point::class_create, 1); }, -EFAULT, "can't allocate device class"},
		{"device array", [] { sim::fail_allocation(1); }, -ENOMEM, "can't allocate devices"},
		{"first chrdev", [] { sim::fail_at(sim::fail_point::cdev_add, 1); }, -EFAULT,
		 "could not allocate chrdev for dravik"},
		{"third chrdev", [] { sim::fail_at(sim::fail_point::cdev_add, 3); }, -EFAULT,
		 "could not allocate chrdev for dravik"},
		{"first node", [] { sim::fail_at(sim::fail_point::device_create, 1); }, -EFAULT,
		 "error creating the device for  dravik"},
		{"last node", [] { sim::fail_at(sim::fail_point::device_create, 4); }, -EFAULT,
		 "error creating the device for  dravik"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		sim::clear_log();
		c.inject();
		EXPECT_EQ(sim::load_module(THIS_MODULE, SMALL_RING), c.result);
		EXPECT_TRUE(logged(LOGLEVEL_ERR, line(c.line)));
		EXPECT_TRUE(nothing_registered());
		EXPECT_EQ(sim::live_allocations(), baseline_);
	}
	// Nothing injected is left over: the next start succeeds.
	load();
	EXPECT_EQ(sim::device_nodes().size(), 4u);
}

TEST_F(ModuleTest, RingSizeAtLoad)
{
	const std::string not_allowed =
		"the specified per-CPU ring buffer dimension (%s) is not allowed! Please use a power of 2 and a multiple of "
		"the actual page_size (4096)!";
	// Puts the refused value in place of the two characters "%s", so `refused("8192")` expects
	// "(8192)" in the message.
	auto refused = [&](const char *v) {
		std::string t = not_allowed;
		return line(t.replace(t.find("%s"), 2, v));
	};
	// A size must be a power of 2, a multiple of the page and larger than 8192. 12288 is three
	// pages but no power of 2, and 2048 is a power of 2 but smaller than a page. Text and negative
	// numbers already fail in parsing, with another message.
	const struct {
		const char *value;
		int result;
		std::string error;  // empty: accepted
	} cases[] = {
		{"8192", -EINVAL, refused("8192")},
		{"16384", 0, ""},
		{"12288", -EINVAL, refused("12288")},
		{"2048", -EINVAL, refused("2048")},
		{"0", -EINVAL, refused("0")},
		{"abc", -EINVAL, line("parsing of 'g_buffer_bytes_dim' failed!")},
		{"-16384", -EINVAL, line("parsing of 'g_buffer_bytes_dim' failed!")},
		{"1073741824", 0, ""},
		// 2^31 would overflow the rings' 32-bit offsets.
		{"2147483648", -EINVAL, refused("2147483648")},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		sim::clear_log();
		// Loading allocates no ring, as rings are made when a consumer opens a device. That is why
		// 1073741824 can be tried here at little cost.
		int r = sim::load_module(THIS_MODULE, std::string("g_buffer_bytes_dim=") + c.value);
		EXPECT_EQ(r, c.result);
		if (c.error.empty()) {
			EXPECT_EQ(sim::read_param(THIS_MODULE, "g_buffer_bytes_dim"), c.value);
			// An accepted size leaves the module loaded, so it is unloaded to let the next case
			// start with a fresh load.
			EXPECT_EQ(sim::unload_module(THIS_MODULE), 0);
		} else {
			EXPECT_TRUE(logged(LOGLEVEL_ERR, c.error));
			EXPECT_FALSE(sim::module_loaded(THIS_MODULE));
		}
	}
}

TEST_F(ModuleTest, RingSizeWrittenAtRunTimeKeepsItsValueWhenRefused)
{
	load();
	// The trailing newline is what `echo` sends to a parameter file, and it must not spoil the
	// number.
	EXPECT_EQ(sim::write_param(THIS_MODULE, "g_buffer_bytes_dim", "32768\n"), 0);
	EXPECT_EQ(g_buffer_bytes_dim, 32768u);
	// 4096 is a power of 2 and a whole page, but it is below the minimum, so the run-time setter
	// applies the same lower limit as the load.
	for (const char *bad : {"12288", "4096", "abc", ""}) {
		SCOPED_TRACE(bad);
		EXPECT_EQ(sim::write_param(THIS_MODULE, "g_buffer_bytes_dim", bad), -EINVAL);
		// The value set above has to survive each refusal, so the setter must check a new value
		// before it stores it.
		EXPECT_EQ(g_buffer_bytes_dim, 32768u);
	}
	// The other two are load-time only.
	EXPECT_EQ(sim::write_param(THIS_MODULE, "verbose", "1"), -EACCES);
	// Mode 0444 gives these parameters no write permission, hence -EACCES and not -EINVAL.
	EXPECT_EQ(sim::write_param(THIS_MODULE, "max_consumers", "9"), -EACCES);
}

TEST_F(ModuleTest, ParametersAndInformation)
{
	// These parameters replace the helper's usual small ring size, so the module's own default of
	// 8388608 bytes, 8 MiB, is in effect here.
	load("verbose=1 max_consumers=7");
	EXPECT_TRUE(verbose);
	EXPECT_EQ(max_consumers, 7u);
	EXPECT_EQ(sim::read_param(THIS_MODULE, "verbose"), "Y");
	EXPECT_EQ(sim::read_param(THIS_MODULE, "g_buffer_bytes_dim"), "8388608") << "the default";
	EXPECT_EQ(sim::param_mode(THIS_MODULE, "verbose"), 0444);
	EXPECT_EQ(sim::param_mode(THIS_MODULE, "max_consumers"), 0444);
	EXPECT_EQ(sim::param_mode(THIS_MODULE, "g_buffer_bytes_dim"), 0644);
	ASSERT_EQ(sim::unload_module(THIS_MODULE), 0);
	EXPECT_FALSE(verbose) << "an unloaded module's parameters are back at their initial values";

	// Every load starts from the defaults again.
	load();
	EXPECT_FALSE(verbose);
	EXPECT_EQ(max_consumers, 5u);
	// Comes from the size that `load()` passes when called without an argument, and not from the
	// module's default.
	EXPECT_EQ(g_buffer_bytes_dim, RING);

	using V = std::vector<std::string>;
	// A tag can occur more than once, so the sim returns a list. Most tags have one entry, while
	// "parm" has one for each parameter, in a fixed order.
	EXPECT_EQ(sim::module_info(THIS_MODULE, "version"), V{"10.2.0+driver"});
	EXPECT_EQ(sim::module_info(THIS_MODULE, "build_commit"), V{"10.2.0+driver"});
	EXPECT_EQ(sim::module_info(THIS_MODULE, "api_version"), V{"10.1.0"});
	EXPECT_EQ(sim::module_info(THIS_MODULE, "schema_version"), V{"4.5.1"});
	EXPECT_EQ(sim::module_info(THIS_MODULE, "license"), V{"Dual MIT/GPL"});
	EXPECT_EQ(sim::module_info(THIS_MODULE, "depends"), V{""});
	EXPECT_EQ(sim::module_info(THIS_MODULE, "parm"),
		  (V{"verbose:Enable verbose logging",
		     "max_consumers:Maximum number of consumers that can simultaneously open the devices",
		     "g_buffer_bytes_dim:This is the dimension of a single per-CPU buffer in bytes. Please note: this "
		     "buffer will be mapped twice in the process virtual memory, so pay attention to its size."}));
	EXPECT_STREQ(THIS_MODULE->name, "dravik");
}

}  // namespace
}  // namespace device_test
