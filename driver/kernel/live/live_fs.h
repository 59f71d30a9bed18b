// The live backend's files, dentries, inodes, super blocks and sockets. Only
// the live backend sees these definitions; the driver knows the types as
// incomplete ones and asks through driver/kernel/.
//
// A traced task's descriptor is looked at through a duplicate of it
// (pidfd_getfd): the duplicate refers to the very same open file, so fstat,
// fstatfs, getsockname, getpeername and /proc/self/fd answer for it. The
// running executable is opened through /proc/PID/exe. What the duplicate
// tells is read when a filler first asks and kept for the rest of the event;
// every such file is let go when the event ends (release_event_files).
//
// The files of the driver's own devices are in-process objects of a third
// kind, made and dropped by the in-process devices (common/inproc_device.h).
#pragma once

#include <deque>
#include <string>
#include <sys/stat.h>

#include "driver/kernel/kernel.h"

struct super_block {
	unsigned long magic = 0;
	u32 dev = 0;  // the kernel's major << 20 | minor
	bool read_only = false;
};

struct inode {
	bool known = false;  // `st` holds the inode's facts
	struct stat st {};
	super_block sb;
	std::string path;  // as dravik sees it; empty for a device node
	// The overlay file system's upper copy, looked for once.
	bool upper_looked = false;
	struct dentry *upper = nullptr;
};

struct dentry {
	std::string path;  // as dravik sees it, without the " (deleted)" mark
	std::string name;
	bool pseudo = false;  // a pseudo file's dentry is its own parent
	struct file *owner = nullptr;
	struct inode *ino = nullptr;  // null until looked up
	bool ino_looked = false;
	struct dentry *parent = nullptr;
};

struct sock;

struct socket {
	struct file *file = nullptr;
	struct sock *sk = nullptr;
};

struct file {
	enum class kind_t { descriptor, exe, device };
	kind_t kind = kind_t::descriptor;
	long refs = 0;
	int hostfd = -1;  // the duplicate (descriptor) or an O_PATH open (exe)
	s32 tgid = 0;
	int fd = -1;      // the traced task's number for it
	u64 serial = 0;   // the event it was looked up in

	// What the duplicate tells, read once.
	bool facts_looked = false;
	std::string link;  // the path /proc shows for it, " (deleted)" included
	int link_err = 0;
	struct inode ino;
	struct dentry dent;
	std::deque<struct dentry> dentries;  // the path's ancestors, made on demand
	std::deque<struct inode> inodes;

	bool sock_looked = false;
	struct socket sock;

	// A device file: its node's inode and path.
	struct inode *node_inode = nullptr;
};

namespace live {

// Reads the file's facts (fstat, fstatfs, its path) unless done already;
// false when the file answers nothing.
bool file_facts(struct file *f) noexcept;


// Forgets, between events, the sockets no event refers to any more
// (live_net.cpp).
void prune_sockets() noexcept;

}  // namespace live
