// Control groups: a task's group in each subsystem, and the group's path.
#pragma once

#include <cstddef>

#include "driver/kernel/types.h"

struct task_struct;

// Each backend defines these. A task's control-group set holds one
// subsystem state per subsystem; the state belongs to one group, whose
// directory is a kernfs node of the subsystem's hierarchy.
struct cgroup_subsys_state;
struct cgroup;
struct kernfs_node;

// Subsystem slots of a control-group set, in the kernel's order.
constexpr int CGROUP_SUBSYS_COUNT = 14;

// task->cgroups->subsys[subsys_id]: null when the subsystem is not there.
// Read inside an RCU read-side section.
struct cgroup_subsys_state *task_css(const task_struct *task, int subsys_id);

// css->cgroup: null for a state without a group.
struct cgroup *css_cgroup(const struct cgroup_subsys_state *css);

// cgrp->kn: the group's directory.
struct kernfs_node *cgroup_kn(const struct cgroup *cgrp);

// Writes the path of `kn` relative to `from` (null: the root of its
// hierarchy, which is "/") into buf, NUL-terminated and cut to fit buflen.
// Returns the length of the whole path, or a negative error number.
int kernfs_path_from_node(struct kernfs_node *kn, struct kernfs_node *from, char *buf, size_t buflen);
