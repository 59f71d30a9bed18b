// Control groups and the controlling terminal of traced tasks: the kernel
// layer's cgroup.h and tty.h, from /proc/TID/cgroup and /proc/TID/stat, read
// once per event.
//
// Stand-ins, for what a real kernel knows and user space cannot see:
// - a subsystem is there when /proc/cgroups lists it (the kernel was built
//   with it);
// - paths are as dravik's own control-group namespace shows them;
// - a subsystem no version-1 hierarchy holds is on the unified hierarchy:
//   its group is the nearest ancestor of the task's group (or the group
//   itself) whose parent enables it in cgroup.subtree_control, the root
//   when none does; perf_event, which the unified hierarchy enables
//   everywhere, is the task's own group;
// - the terminal's driver is taken to number its terminals from minor 0, so
//   that major, first minor and index give back the device number /proc
//   shows, which is all anyone reads of them.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/kernel/cgroup.h"
#include "driver/kernel/live/live_task.h"
#include "driver/kernel/tty.h"

struct kernfs_node {
	std::string path;
};

struct cgroup {
	kernfs_node kn;
};

struct cgroup_subsys_state {
	bool present = false;
	struct cgroup cg;
};

struct tty_driver {
	int major = 0;
	int minor_start = 0;
};

struct tty_struct {
	int index = 0;
	struct tty_driver *driver = nullptr;
};

namespace live {
namespace {

// The subsystems in the slots' order, by their names in /proc.
constexpr const char *k_subsys[CGROUP_SUBSYS_COUNT] = {
	"cpuset", "cpu", "cpuacct", "blkio", "memory", "devices", "freezer",
	"net_cls", "perf_event", "net_prio", "hugetlb", "pids", "rdma", "misc",
};
constexpr int PERF_EVENT_SLOT = 8;

struct cgroup_set {
	const task_struct *task = nullptr;
	u64 serial = 0;
	cgroup_subsys_state css[CGROUP_SUBSYS_COUNT];
};

std::vector<std::string> split(const std::string &s, char sep)
{
	std::vector<std::string> out;
	size_t start = 0;
	for (;;) {
		size_t at = s.find(sep, start);
		out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
		if (at == std::string::npos)
			return out;
		start = at + 1;
	}
}

bool has_word(const std::string &list, const char *word)
{
	for (const std::string &w : split(list, list.find(',') != std::string::npos ? ',' : ' '))
		if (w == word)
			return true;
	return false;
}

std::string read_text(const std::string &path)
{
	char buf[4096];
	ssize_t n = read_file(path.c_str(), buf, sizeof buf);
	if (n <= 0)
		return {};
	std::string s(buf, static_cast<size_t>(n));
	while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
		s.pop_back();
	return s;
}

// The subsystems the kernel was built with.
const std::vector<std::string> &built_in()
{
	static const std::vector<std::string> names = [] {
		std::vector<std::string> out;
		FILE *f = fopen("/proc/cgroups", "re");
		if (!f)
			return out;
		char line[256];
		while (fgets(line, sizeof line, f)) {
			char name[64];
			if (line[0] != '#' && sscanf(line, "%63s", name) == 1)
				out.emplace_back(name);
		}
		fclose(f);
		return out;
	}();
	return names;
}

// Where dravik sees the unified hierarchy, empty when it is not mounted.
const std::string &unified_mount()
{
	static const std::string mnt = [] {
		FILE *f = fopen("/proc/self/mountinfo", "re");
		std::string out;
		if (!f)
			return out;
		char line[4096];
		while (out.empty() && fgets(line, sizeof line, f)) {
			const char *dash = strstr(line, " - cgroup2 ");
			char point[4096];
			if (dash && sscanf(line, "%*d %*d %*s %*s %4095s", point) == 1)
				out = point;
		}
		fclose(f);
		return out;
	}();
	return mnt;
}

std::string parent_of(const std::string &p)
{
	size_t slash = p.rfind('/');
	return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

// The group of subsystem `name` on the unified hierarchy for a task in
// group `path`.
std::string unified_group(const std::string &path, const char *name, bool everywhere)
{
	if (everywhere)
		return path;
	const std::string &mnt = unified_mount();
	if (mnt.empty())
		return "/";
	for (std::string g = path; g != "/" && !g.empty(); g = parent_of(g)) {
		const std::string parent = parent_of(g);
		const std::string control = read_text(mnt + (parent == "/" ? "" : parent) + "/cgroup.subtree_control");
		if (has_word(control, name))
			return g;
	}
	return "/";
}

const cgroup_set &cgroups_of(const task_struct *t)
{
	thread_local cgroup_set set;
	const u64 serial = event_serial();
	if (serial != 0 && set.task == t && set.serial == serial)
		return set;
	set = cgroup_set{};
	set.task = t;
	set.serial = serial;
	try {
		char path[64];
		snprintf(path, sizeof path, "/proc/%d/cgroup", t->pid);
		FILE *f = fopen(path, "re");
		if (!f)
			return set;
		std::vector<std::pair<std::string, std::string>> v1;  // controllers, path
		std::string unified;
		bool have_unified = false;
		char line[4096];
		while (fgets(line, sizeof line, f)) {
			std::string l(line);
			while (!l.empty() && l.back() == '\n')
				l.pop_back();
			size_t a = l.find(':'), b = a == std::string::npos ? a : l.find(':', a + 1);
			if (b == std::string::npos)
				continue;
			std::string controllers = l.substr(a + 1, b - a - 1), where = l.substr(b + 1);
			if (l.compare(0, a, "0") == 0 && controllers.empty()) {
				unified = where;
				have_unified = true;
			} else {
				v1.emplace_back(controllers, where);
			}
		}
		fclose(f);
		const auto &names = built_in();
		for (int i = 0; i < CGROUP_SUBSYS_COUNT; ++i) {
			const char *name = k_subsys[i];
			if (std::find(names.begin(), names.end(), name) == names.end())
				continue;
			cgroup_subsys_state &css = set.css[i];
			css.present = true;
			bool found = false;
			for (const auto &[controllers, where] : v1) {
				if (has_word(controllers, name)) {
					css.cg.kn.path = where;
					found = true;
					break;
				}
			}
			if (!found) {
				// The unified hierarchy names the subsystem "io".
				const char *v2name = !strcmp(name, "blkio") ? "io" : name;
				css.cg.kn.path =
					have_unified ? unified_group(unified, v2name, i == PERF_EVENT_SLOT) : std::string("/");
			}
		}
	} catch (...) {
	}
	return set;
}

struct tty_slot {
	const task_struct *task = nullptr;
	u64 serial = 0;
	tty_struct tty;
	tty_driver driver;
};

}  // namespace
}  // namespace live

// ---- cgroup.h ----

struct cgroup_subsys_state *task_css(const task_struct *task, int subsys_id)
{
	if (subsys_id < 0 || subsys_id >= CGROUP_SUBSYS_COUNT)
		return nullptr;
	auto &set = const_cast<live::cgroup_set &>(live::cgroups_of(task));
	return set.css[subsys_id].present ? &set.css[subsys_id] : nullptr;
}

struct cgroup *css_cgroup(const struct cgroup_subsys_state *css) { return const_cast<struct cgroup *>(&css->cg); }
struct kernfs_node *cgroup_kn(const struct cgroup *cgrp) { return const_cast<kernfs_node *>(&cgrp->kn); }

int kernfs_path_from_node(struct kernfs_node *kn, struct kernfs_node *from, char *buf, size_t buflen)
{
	if (!kn || from)
		return -EINVAL;
	const std::string &p = kn->path.empty() ? std::string("/") : kn->path;
	if (buflen) {
		size_t n = std::min(p.size(), buflen - 1);
		memcpy(buf, p.data(), n);
		buf[n] = '\0';
	}
	return static_cast<int>(p.size());
}

// ---- tty.h ----

bool signal_tty_nofault(const task_struct *tsk, struct tty_struct **out)
{
	thread_local live::tty_slot slot;
	const u32 nr = live::stat_of(tsk).tty_nr;
	if (nr == 0) {
		*out = nullptr;
		return true;
	}
	// /proc encodes the device number as the kernel's new_encode_dev does.
	slot.task = tsk;
	slot.serial = live::event_serial();
	slot.driver.major = static_cast<int>((nr >> 8) & 0xfff);
	slot.driver.minor_start = 0;
	slot.tty.index = static_cast<int>((nr & 0xff) | ((nr >> 12) & 0xfff00));
	slot.tty.driver = &slot.driver;
	*out = &slot.tty;
	return true;
}

bool tty_index_nofault(const struct tty_struct *tty, int *out)
{
	*out = tty->index;
	return true;
}

bool tty_driver_nofault(const struct tty_struct *tty, struct tty_driver **out)
{
	*out = tty->driver;
	return true;
}

bool tty_driver_major_nofault(const struct tty_driver *driver, int *out)
{
	*out = driver->major;
	return true;
}

bool tty_driver_minor_start_nofault(const struct tty_driver *driver, int *out)
{
	*out = driver->minor_start;
	return true;
}
