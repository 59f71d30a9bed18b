// Files, paths, dentries and inodes of traced tasks: the kernel layer's
// fs.h, dcache.h and mm_exe.h, answered from duplicates of the traced
// descriptors and from /proc, once per event.
//
// Stand-ins, for what a real kernel knows and user space cannot see:
// - paths are as dravik sees them: relative to dravik's root, not to the
//   traced task's (they differ only for a task in a chroot or another mount
//   namespace);
// - a pseudo file (a socket, a pipe, an anonymous inode: /proc shows no
//   absolute path for it) has a dentry that is its own parent, named as
//   /proc shows it; so does an unlinked file at the top of a mount no mount
//   table lists (a memfd_create file), as in the kernel;
// - inode_permission applies the owner, group and other bits, the read-only
//   mount, and CAP_DAC_OVERRIDE / CAP_DAC_READ_SEARCH; access control lists,
//   security modules and the immutable flag are not seen;
// - the upper copy of a file on an overlay is the file at the same place
//   under the mount's upperdir, if there is one there.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "driver/kernel/cred.h"
#include "driver/kernel/dcache.h"
#include "driver/kernel/err.h"
#include "driver/kernel/fs.h"
#include "driver/kernel/live/live.h"
#include "driver/kernel/live/live_fs.h"
#include "driver/kernel/live/live_task.h"
#include "driver/kernel/mm_exe.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_getfd
#define SYS_pidfd_getfd 438
#endif

namespace live {
namespace {

constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;
constexpr const char DELETED_MARK[] = " (deleted)";

// The files the fillers of this thread's current event looked at.
struct event_files {
	std::vector<std::unique_ptr<struct file>> files;
	// The pidfd of the process whose descriptors the event duplicates.
	s32 pidfd_tgid = 0;
	int pidfd = -1;
	u64 pidfd_serial = 0;
};

event_files &arena()
{
	thread_local event_files a;
	return a;
}

void close_file(struct file *f)
{
	if (f->hostfd >= 0)
		close(f->hostfd);
	f->hostfd = -1;
}

int pidfd_for(s32 tgid)
{
	event_files &a = arena();
	const u64 serial = event_serial();
	if (a.pidfd >= 0 && a.pidfd_tgid == tgid && serial != 0 && a.pidfd_serial == serial)
		return a.pidfd;
	if (a.pidfd >= 0)
		close(a.pidfd);
	a.pidfd = static_cast<int>(syscall(SYS_pidfd_open, tgid, 0));
	a.pidfd_tgid = tgid;
	a.pidfd_serial = serial;
	return a.pidfd;
}

struct file *keep(std::unique_ptr<struct file> f)
{
	f->serial = event_serial();
	f->refs = 1;
	arena().files.push_back(std::move(f));
	return arena().files.back().get();
}

u32 kernel_dev(dev_t d) { return (static_cast<u32>(major(d)) << 20) | (static_cast<u32>(minor(d)) & 0xFFFFF); }

void fill_sb(super_block &sb, const struct stat &st, const struct statfs *fs)
{
	sb.dev = kernel_dev(st.st_dev);
	if (fs) {
		sb.magic = static_cast<unsigned long>(fs->f_type);
		sb.read_only = fs->f_flags & ST_RDONLY;
	}
}

std::string strip_deleted(const std::string &p)
{
	const size_t n = sizeof DELETED_MARK - 1;
	if (p.size() > n && p.compare(p.size() - n, n, DELETED_MARK) == 0)
		return p.substr(0, p.size() - n);
	return p;
}

std::string base_name(const std::string &p)
{
	if (p == "/")
		return "/";
	size_t slash = p.rfind('/');
	return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string dir_name(const std::string &p)
{
	size_t slash = p.rfind('/');
	if (slash == std::string::npos || slash == 0)
		return "/";
	return p.substr(0, slash);
}

// The device of dravik's root: an unlinked file at the top of some other
// device that no mount shows is a file of an internal mount.
bool on_listed_mount(dev_t dev)
{
	FILE *m = fopen("/proc/self/mountinfo", "re");
	if (!m)
		return true;
	char line[4096];
	bool found = false;
	while (!found && fgets(line, sizeof line, m)) {
		unsigned maj = 0, min = 0;
		if (sscanf(line, "%*d %*d %u:%u", &maj, &min) == 2)
			found = makedev(maj, min) == dev;
	}
	fclose(m);
	return found;
}

// A mount table field with its octal escapes (\040 for a space) undone.
std::string unescape(const char *s, size_t n)
{
	std::string out;
	for (size_t i = 0; i < n; ++i) {
		if (s[i] == '\\' && i + 3 < n && s[i + 1] >= '0' && s[i + 1] <= '3') {
			out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
			i += 3;
		} else {
			out += s[i];
		}
	}
	return out;
}

// The upper layer directory of the overlay mount that holds `path`, and
// the path below the mount point; false when no overlay mount holds it.
bool overlay_upper_of(const std::string &path, std::string *upperdir, std::string *rest)
{
	FILE *m = fopen("/proc/self/mountinfo", "re");
	if (!m)
		return false;
	char line[8192];
	size_t best = 0;
	bool found = false;
	while (fgets(line, sizeof line, m)) {
		// id parent maj:min root mountpoint options [tags] - fstype source superoptions
		std::vector<std::string> f;
		for (char *tok = strtok(line, " \n"); tok; tok = strtok(nullptr, " \n"))
			f.emplace_back(tok);
		auto dash = std::find(f.begin(), f.end(), "-");
		if (f.size() < 5 || f.end() - dash < 4 || dash[1] != "overlay")
			continue;
		const std::string mnt = unescape(f[4].data(), f[4].size());
		const bool inside = mnt == "/" || path == mnt || (path.compare(0, mnt.size(), mnt) == 0 && path[mnt.size()] == '/');
		if (!inside || mnt.size() < best)
			continue;
		const std::string &opts = dash[3];
		size_t at = opts.find("upperdir=");
		if (at == std::string::npos)
			continue;
		size_t end = opts.find(',', at);
		const std::string up = opts.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
		*upperdir = unescape(up.data(), up.size());
		*rest = mnt == "/" ? path : path.substr(mnt.size());
		best = mnt.size();
		found = true;
	}
	fclose(m);
	return found;
}

// The credentials inode checks use: the current task's file-system ids,
// groups and effective capabilities.
struct checker {
	u32 fsuid = 0, fsgid = 0;
	const proc_status *st = nullptr;
	const struct cred *cred = nullptr;

	bool in_group(u32 gid) const
	{
		if (gid == fsgid)
			return true;
		for (u32 i = 0; i < st->ngroups; ++i)
			if (st->groups[i] == gid)
				return true;
		return false;
	}

	// capable_wrt_inode_uidgid: the capability, and the inode's owner and
	// group mapped in the task's user namespace.
	bool capable_over(int cap, const struct inode *inode) const
	{
		if (!(st->cap_eff & (1ULL << cap)))
			return false;
		struct user_namespace *ns = cred_user_ns(cred);
		return from_kuid(ns, {static_cast<u32>(inode->st.st_uid)}) != 0xFFFFFFFFu &&
		       from_kgid(ns, {static_cast<u32>(inode->st.st_gid)}) != 0xFFFFFFFFu;
	}
};

checker current_checker()
{
	checker c;
	task_struct *t = get_current();
	c.st = &status_of(t);
	c.fsuid = c.st->uid[3];
	c.fsgid = c.st->gid[3];
	c.cred = task_cred_rcu(t);
	return c;
}

struct inode *lookup_inode(struct file *f, const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return nullptr;
	struct statfs fs;
	bool have_fs = statfs(path.c_str(), &fs) == 0;
	f->inodes.emplace_back();
	struct inode &ino = f->inodes.back();
	ino.known = true;
	ino.st = st;
	ino.path = path;
	fill_sb(ino.sb, st, have_fs ? &fs : nullptr);
	return &ino;
}

}  // namespace

bool file_facts(struct file *f) noexcept
{
	if (f->kind == file::kind_t::device)
		return f->node_inode != nullptr;
	if (f->facts_looked)
		return f->ino.known;
	f->facts_looked = true;
	if (f->hostfd < 0)
		return false;
	try {
		char link[64], target[PATH_MAX];
		snprintf(link, sizeof link, "/proc/self/fd/%d", f->hostfd);
		ssize_t n = readlink(link, target, sizeof target);
		if (n < 0)
			f->link_err = -errno;
		else if (static_cast<size_t>(n) >= sizeof target)
			f->link_err = -ENAMETOOLONG;
		else
			f->link.assign(target, static_cast<size_t>(n));

		struct stat st;
		if (fstat(f->hostfd, &st) != 0)
			return false;
		struct statfs fs;
		bool have_fs = fstatfs(f->hostfd, &fs) == 0;
		f->ino.known = true;
		f->ino.st = st;
		fill_sb(f->ino.sb, st, have_fs ? &fs : nullptr);

		if (f->link_err == 0) {
			struct dentry &d = f->dent;
			d.owner = f;
			d.ino = &f->ino;
			d.ino_looked = true;
			const std::string p = strip_deleted(f->link);
			d.path = p;
			f->ino.path = p;
			if (p.empty() || p[0] != '/') {
				d.pseudo = true;  // "socket:[123]", "pipe:[45]", "anon_inode:[eventfd]"
				d.name = p;
			} else {
				d.name = base_name(p);
				d.pseudo = st.st_nlink == 0 && p.find('/', 1) == std::string::npos &&
					   !on_listed_mount(st.st_dev);
			}
		}
	} catch (...) {
		return false;
	}
	return f->ino.known;
}

void release_event_files() noexcept
{
	event_files &a = arena();
	// A file a filler still holds stays until its fput.
	std::erase_if(a.files, [](const std::unique_ptr<struct file> &f) {
		if (f->refs > 0)
			return false;
		close_file(f.get());
		return true;
	});
	if (a.pidfd >= 0)
		close(a.pidfd);
	a.pidfd = -1;
	prune_sockets();
}

}  // namespace live

// ---- fs.h ----

struct file *fget(unsigned int fd)
{
	task_struct *t = get_current();
	live::event_files &a = live::arena();
	const u64 serial = live::event_serial();
	if (serial != 0) {
		for (auto &f : a.files) {
			if (f->kind == file::kind_t::descriptor && f->serial == serial && f->tgid == t->tgid &&
			    f->fd == static_cast<int>(fd) && f->hostfd >= 0) {
				++f->refs;
				return f.get();
			}
		}
	}
	if (fd > static_cast<unsigned int>(INT32_MAX))
		return nullptr;
	int hostfd;
	if (t->self) {
		hostfd = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
	} else {
		int pidfd = live::pidfd_for(t->tgid);
		hostfd = pidfd < 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, static_cast<int>(fd), 0));
	}
	if (hostfd < 0)
		return nullptr;
	try {
		auto f = std::make_unique<struct file>();
		f->kind = file::kind_t::descriptor;
		f->hostfd = hostfd;
		f->tgid = t->tgid;
		f->fd = static_cast<int>(fd);
		return live::keep(std::move(f));
	} catch (...) {
		close(hostfd);
		return nullptr;
	}
}

void fput(struct file *file)
{
	if (!file || file->kind == file::kind_t::device)
		return;
	if (--file->refs > 0)
		return;
	// Within an event the file stays for the event's next questions and is
	// let go at its end, as the kernel defers the release.
	if (live::event_serial() != 0 && file->serial == live::event_serial())
		return;
	live::event_files &a = live::arena();
	std::erase_if(a.files, [file](const std::unique_ptr<struct file> &f) {
		if (f.get() != file)
			return false;
		live::close_file(f.get());
		return true;
	});
}

// ---- mm_exe.h ----

struct file *mm_exe_file_rcu(const mm_struct *mm)
{
	if (!mm)
		return nullptr;
	task_struct *owner = mm->owner;
	if (!owner)
		return nullptr;
	live::event_files &a = live::arena();
	const u64 serial = live::event_serial();
	for (auto &f : a.files)
		if (f->kind == file::kind_t::exe && serial != 0 && f->serial == serial && f->tgid == owner->tgid)
			return f.get();
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/exe", owner->tgid);
	int fd = open(path, O_PATH | O_CLOEXEC);
	if (fd < 0)
		return nullptr;
	try {
		auto f = std::make_unique<struct file>();
		f->kind = file::kind_t::exe;
		f->hostfd = fd;
		f->tgid = owner->tgid;
		struct file *kept = live::keep(std::move(f));
		// Found without a reference, as under RCU.
		kept->refs = 0;
		return kept;
	} catch (...) {
		close(fd);
		return nullptr;
	}
}

bool get_file_rcu(struct file *file)
{
	if (!file || file->hostfd < 0)
		return false;
	++file->refs;
	return true;
}

// ---- dcache.h ----

char *file_path(struct file *file, char *buf, int buflen)
{
	if (!file || buflen <= 0)
		return ERR_PTR<char>(-ENAMETOOLONG);
	std::string text;
	if (file->kind == file::kind_t::device) {
		text = file->ino.path;
	} else {
		live::file_facts(file);
		if (file->link_err)
			return ERR_PTR<char>(file->link_err);
		text = file->link;
	}
	// d_path writes at the end of the buffer.
	if (text.size() + 1 > static_cast<size_t>(buflen))
		return ERR_PTR<char>(-ENAMETOOLONG);
	char *start = buf + buflen - static_cast<int>(text.size()) - 1;
	memcpy(start, text.data(), text.size());
	start[text.size()] = '\0';
	return start;
}

struct dentry *file_path_dentry(const struct file *file)
{
	auto *f = const_cast<struct file *>(file);
	if (!f || f->kind == file::kind_t::device || !live::file_facts(f) || f->link_err)
		return nullptr;
	return &f->dent;
}

struct inode *file_inode(const struct file *file)
{
	auto *f = const_cast<struct file *>(file);
	if (!f)
		return nullptr;
	if (f->kind == file::kind_t::device)
		return f->node_inode;
	return live::file_facts(f) ? &f->ino : nullptr;
}

struct inode *d_inode(const struct dentry *dentry)
{
	auto *d = const_cast<struct dentry *>(dentry);
	if (!d->ino_looked) {
		d->ino_looked = true;
		d->ino = d->owner ? live::lookup_inode(d->owner, d->path) : nullptr;
	}
	return d->ino;
}

struct super_block *dentry_sb(const struct dentry *dentry)
{
	struct inode *i = d_inode(dentry);
	return i ? &i->sb : nullptr;
}

struct dentry *dentry_parent(const struct dentry *dentry)
{
	auto *d = const_cast<struct dentry *>(dentry);
	if (d->pseudo || d->path == "/" || !d->owner)
		return d;
	if (!d->parent) {
		try {
			const std::string up = live::dir_name(d->path);
			d->owner->dentries.emplace_back();
			struct dentry &p = d->owner->dentries.back();
			p.owner = d->owner;
			p.path = up;
			p.name = live::base_name(up);
			d->parent = &p;
		} catch (...) {
			return d;
		}
	}
	return d->parent;
}

const char *dentry_name(const struct dentry *dentry) { return dentry->name.c_str(); }

unsigned long inode_ino(const struct inode *inode) { return inode->known ? inode->st.st_ino : 0; }
struct super_block *inode_sb(const struct inode *inode) { return const_cast<super_block *>(&inode->sb); }

struct timespec64 inode_get_ctime(const struct inode *inode)
{
	return {static_cast<s64>(inode->st.st_ctim.tv_sec), inode->st.st_ctim.tv_nsec};
}

struct timespec64 inode_get_mtime(const struct inode *inode)
{
	return {static_cast<s64>(inode->st.st_mtim.tv_sec), inode->st.st_mtim.tv_nsec};
}

unsigned long sb_magic(const struct super_block *sb) { return sb->magic; }
u32 sb_dev(const struct super_block *sb) { return sb->dev; }

struct dentry *ovl_inode_upperdentry(const struct inode *inode)
{
	auto *i = const_cast<struct inode *>(inode);
	if (i->upper_looked)
		return i->upper;
	i->upper_looked = true;
	if (i->sb.magic != OVERLAYFS_SUPER_MAGIC || i->path.empty() || i->path[0] != '/')
		return nullptr;
	try {
		std::string upperdir, rest;
		if (!live::overlay_upper_of(i->path, &upperdir, &rest))
			return nullptr;
		const std::string upper = upperdir + rest;
		struct stat st;
		if (lstat(upper.c_str(), &st) != 0)
			return nullptr;
		// The upper copy's dentry and inode live in a file record of their
		// own, which the event lets go with the others.
		auto holder = std::make_unique<struct file>();
		holder->kind = file::kind_t::exe;
		struct file *h = live::keep(std::move(holder));
		h->refs = 0;
		h->inodes.emplace_back();
		struct inode &ui = h->inodes.back();
		ui.known = true;
		ui.st = st;
		ui.path = upper;
		live::fill_sb(ui.sb, st, nullptr);
		h->dentries.emplace_back();
		struct dentry &ud = h->dentries.back();
		ud.owner = h;
		ud.path = upper;
		ud.name = live::base_name(upper);
		ud.ino = &ui;
		ud.ino_looked = true;
		i->upper = &ud;
	} catch (...) {
		return nullptr;
	}
	return i->upper;
}

int inode_permission(struct user_namespace *, struct inode *inode, int mask)
{
	if (!inode || !inode->known)
		return -EACCES;
	const mode_t mode = inode->st.st_mode;
	mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
	if ((mask & MAY_WRITE) && inode->sb.read_only && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
		return -EROFS;
	live::checker c = live::current_checker();
	unsigned int bits = mode & 7;
	if (c.fsuid == inode->st.st_uid)
		bits = (mode >> 6) & 7;
	else if (c.in_group(inode->st.st_gid))
		bits = (mode >> 3) & 7;
	// MAY_READ, MAY_WRITE, MAY_EXEC are the r, w, x bits in this order.
	const unsigned int want = ((mask & MAY_READ) ? 4 : 0) | ((mask & MAY_WRITE) ? 2 : 0) | ((mask & MAY_EXEC) ? 1 : 0);
	if ((bits & want) == want)
		return 0;
	const bool dir = S_ISDIR(mode);
	// Overriding capabilities, as generic_permission grants them: execute
	// only where some execute bit is set (or on a directory).
	if (!(mask & MAY_EXEC) || dir || (mode & 0111)) {
		if (c.capable_over(live::CAP_DAC_OVERRIDE, inode))
			return 0;
	}
	const bool read_search = dir ? !(mask & MAY_WRITE) : mask == MAY_READ;
	if (read_search && c.capable_over(live::CAP_DAC_READ_SEARCH, inode))
		return 0;
	return -EACCES;
}

bool inode_owner_or_capable(struct user_namespace *, const struct inode *inode)
{
	if (!inode || !inode->known)
		return false;
	live::checker c = live::current_checker();
	return c.fsuid == inode->st.st_uid || c.capable_over(live::CAP_FOWNER, inode);
}
