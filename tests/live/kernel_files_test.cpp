// Files, sockets, the terminal, control groups, the executable and the
// permission checks, as the live backend answers the kernel layer for a real
// task: the test program's "fds" mode (live_child.cpp) opens one descriptor
// of each kind and stops at two marked calls, once as root and once without
// privileges; a probe asks the questions a filler would ask there.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/kernel/cgroup.h"
#include "driver/kernel/cred.h"
#include "driver/kernel/dcache.h"
#include "driver/kernel/err.h"
#include "driver/kernel/fs.h"
#include "driver/kernel/kernel.h"
#include "driver/kernel/live/tracer.h"
#include "driver/kernel/mm.h"
#include "driver/kernel/mm_exe.h"
#include "driver/kernel/net.h"
#include "driver/kernel/rcu.h"
#include "driver/kernel/tty.h"
#include "tests/live/live_child_fds.h"

namespace {

constexpr long A64_GETPPID = 173;

struct fd_facts {
	bool found = false;
	std::string path;
	unsigned long ino = 0;
	std::string name;
	bool own_parent = false;
	std::string parent_name;
	unsigned long magic = 0;
	bool socket = false;
	u16 family = 0;
	__be16 sport = 0, dport = 0;
	__be32 saddr = 0, daddr = 0;
	u32 backlog = 0, max_backlog = 0;
	const struct sock *sk = nullptr, *peer = nullptr;
	std::string unix_name, peer_name;
	int may_write = 1, may_read = 1, may_exec = 1;
	bool owner = false;
};

// What a probe saw at one marked call.
struct stop_facts {
	bool seen = false;
	fd_facts fds[FD_COUNT];
	bool closed_fd_is_null = false;
	u32 tty_dev = 0;
	bool has_tty = false;
	dev_t tty_rdev = 0;  // of the terminal's node, as stat shows it
	std::map<int, std::string> cgroups;  // slot -> path
	std::string exe_path;
	unsigned long exe_ino = 0;
};

stop_facts g_stops[3];

std::string unix_name_of(const struct sock *sk)
{
	sockaddr_un a{};
	u32 n = unix_sk_addr(sk, &a, sizeof a);
	if (n <= sizeof(sa_family_t))
		return {};
	return std::string(a.sun_path, strnlen(a.sun_path, n - sizeof(sa_family_t)));
}

void look_at(fd_facts &f, int fd)
{
	struct file *file = fget(static_cast<unsigned int>(fd));
	if (!file)
		return;
	f.found = true;
	char buf[4096];
	char *p = file_path(file, buf, sizeof buf);
	if (!IS_ERR_OR_NULL(p))
		f.path = p;
	struct inode *ino = file_inode(file);
	if (ino) {
		f.ino = inode_ino(ino);
		f.magic = sb_magic(inode_sb(ino));
		const struct cred *c = get_current_cred();
		struct user_namespace *ns = cred_user_ns(c);
		f.may_write = inode_permission(ns, ino, MAY_WRITE | MAY_NOT_BLOCK);
		f.may_read = inode_permission(ns, ino, MAY_READ);
		f.may_exec = inode_permission(ns, ino, MAY_EXEC);
		f.owner = inode_owner_or_capable(ns, ino);
		put_cred(c);
	}
	if (struct dentry *d = file_path_dentry(file)) {
		f.name = dentry_name(d);
		f.own_parent = dentry_parent(d) == d;
		f.parent_name = dentry_name(dentry_parent(d));
	}
	if (struct socket *sock = sock_from_file(file)) {
		f.socket = true;
		const struct sock *sk = socket_sk(sock);
		f.sk = sk;
		f.family = sk_family(sk);
		if (f.family == AF_INET) {
			f.sport = inet_sport(sk);
			f.dport = sk_dport(sk);
			f.saddr = sk_rcv_saddr(sk);
			f.daddr = sk_daddr(sk);
			f.backlog = sk_ack_backlog(sk);
			f.max_backlog = sk_max_ack_backlog(sk);
		} else if (f.family == AF_UNIX) {
			f.unix_name = unix_name_of(sk);
			f.peer = unix_peer(sk);
			if (f.peer)
				f.peer_name = unix_name_of(f.peer);
		}
	}
	fput(file);
}

void on_exit(void *, pt_regs *regs, long)
{
	// At the exit x0 holds the result; the first argument is orig_x0.
	if (regs->syscallno != A64_GETPPID || regs->orig_x0 == 0 || regs->regs[2] < 1 || regs->regs[2] > 2)
		return;
	stop_facts &s = g_stops[regs->regs[2]];
	s.seen = true;
	int fds[FD_COUNT];
	if (raw_copy_from_user(fds, regs->orig_x0, sizeof fds) != 0)
		return;
	for (int i = 0; i < FD_COUNT; ++i)
		look_at(s.fds[i], fds[i]);
	s.closed_fd_is_null = fget(999) == nullptr;

	task_struct *t = get_current();
	struct tty_struct *tty = nullptr;
	struct tty_driver *driver = nullptr;
	int index = 0, major = 0, minor_start = 0;
	if (signal_tty_nofault(t, &tty) && tty && tty_index_nofault(tty, &index) && tty_driver_nofault(tty, &driver) &&
	    tty_driver_major_nofault(driver, &major) && tty_driver_minor_start_nofault(driver, &minor_start)) {
		s.has_tty = true;
		s.tty_dev = ((static_cast<u32>(major) << 20) | static_cast<u32>(minor_start)) + static_cast<u32>(index);
	}
	struct stat st{};
	if (stat(s.fds[FD_TTY].path.c_str(), &st) == 0)
		s.tty_rdev = st.st_rdev;

	rcu_read_lock();
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; ++i) {
		struct cgroup_subsys_state *css = task_css(t, i);
		if (!css || !css_cgroup(css))
			continue;
		char path[4096];
		if (kernfs_path_from_node(cgroup_kn(css_cgroup(css)), nullptr, path, sizeof path) >= 0)
			s.cgroups[i] = path;
	}
	struct file *exe = mm_exe_file_rcu(task_mm(t));
	if (exe && get_file_rcu(exe)) {
		rcu_read_unlock();
		char buf[4096];
		char *p = file_path(exe, buf, sizeof buf);
		if (!IS_ERR_OR_NULL(p))
			s.exe_path = p;
		if (struct inode *ino = file_inode(exe))
			s.exe_ino = inode_ino(ino);
		fput(exe);
	} else {
		rcu_read_unlock();
	}
}

class LiveKernelFiles : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		if (geteuid() != 0)
			return;  // the program's files change owners, and it drops to 65534
		char tmpl[] = "/tmp/dravik-files-XXXXXX";
		dir_ = mkdtemp(tmpl);
		for (auto &s : g_stops)
			s = {};
		live::hooks().sys_exit.probe = reinterpret_cast<void *>(&on_exit);
		live::tracer_options o;
		o.all_syscalls = false;
		o.syscalls.set(A64_GETPPID);
		live::tracer tr(o);
		pid_t pid = tr.spawn({DRAVIK_LIVE_CHILD, "fds", dir_});
		status_ = pid > 0 ? tr.run() : -1;
		live::hooks().sys_exit.probe = nullptr;
	}
	static void TearDownTestSuite()
	{
		if (!dir_.empty())
			std::filesystem::remove_all(dir_);
	}

	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root: files of other owners, and a change of credentials";
		ASSERT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0) << "the program failed: " << status_;
		ASSERT_TRUE(g_stops[1].seen && g_stops[2].seen);
	}

	static ino_t ino_of(const std::string &name)
	{
		struct stat st{};
		stat((dir_ + "/" + name).c_str(), &st);
		return st.st_ino;
	}

	static std::string dir_;
	static int status_;
};

std::string LiveKernelFiles::dir_;
int LiveKernelFiles::status_ = -1;

TEST_F(LiveKernelFiles, FilesTheirPathsAndDentries)
{
	const stop_facts &s = g_stops[1];
	const fd_facts &data = s.fds[FD_DATA];
	ASSERT_TRUE(data.found);
	EXPECT_EQ(data.path, dir_ + "/data");
	EXPECT_EQ(data.ino, ino_of("data"));
	EXPECT_EQ(data.name, "data");
	EXPECT_FALSE(data.own_parent);
	EXPECT_EQ(data.parent_name, std::filesystem::path(dir_).filename().string());
	EXPECT_FALSE(data.socket);

	// Unlinked: the path says so, the dentry keeps its name and place.
	const fd_facts &gone = s.fds[FD_GONE];
	EXPECT_EQ(gone.path, dir_ + "/gone (deleted)");
	EXPECT_EQ(gone.name, "gone");
	EXPECT_FALSE(gone.own_parent);

	// A memory file's dentry is its own parent, named as memfd_create names
	// it: what tells an executable run from one.
	const fd_facts &mem = s.fds[FD_MEMFD];
	EXPECT_EQ(mem.path, "/memfd:dravik-test (deleted)");
	EXPECT_EQ(mem.name, "memfd:dravik-test");
	EXPECT_TRUE(mem.own_parent);

	const fd_facts &pipe = s.fds[FD_PIPE];
	EXPECT_EQ(pipe.path.rfind("pipe:[", 0), 0u) << pipe.path;
	EXPECT_TRUE(pipe.own_parent);
	EXPECT_FALSE(pipe.socket);

	EXPECT_TRUE(s.closed_fd_is_null);
}

TEST_F(LiveKernelFiles, SocketsTheirAddressesAndPeers)
{
	const stop_facts &s = g_stops[1];
	const fd_facts &l = s.fds[FD_TCP_LISTEN], &c = s.fds[FD_TCP_CLIENT];
	ASSERT_TRUE(l.socket && c.socket);
	EXPECT_EQ(l.family, AF_INET);
	EXPECT_EQ(l.saddr, htonl(INADDR_LOOPBACK));
	EXPECT_NE(l.sport, 0);
	EXPECT_EQ(l.dport, 0);
	EXPECT_EQ(c.daddr, htonl(INADDR_LOOPBACK));
	EXPECT_EQ(c.dport, l.sport);
	EXPECT_EQ(c.saddr, htonl(INADDR_LOOPBACK));
	EXPECT_NE(c.sport, 0);
	// The connection not yet accepted waits in the listener's queue.
	EXPECT_EQ(l.backlog, 1u);
	EXPECT_EQ(l.max_backlog, 7u);
	EXPECT_EQ(c.max_backlog, 0u);

	// UNIX sockets: each end's peer is the other end's record; names are
	// the bound paths.
	const fd_facts &p0 = s.fds[FD_PAIR0], &p1 = s.fds[FD_PAIR1];
	EXPECT_EQ(p0.family, AF_UNIX);
	EXPECT_EQ(p0.peer, p1.sk);
	EXPECT_EQ(p1.peer, p0.sk);
	EXPECT_EQ(p0.unix_name, "");
	const fd_facts &ul = s.fds[FD_UNIX_LISTEN], &uc = s.fds[FD_UNIX_CLIENT], &us = s.fds[FD_UNIX_SERVER];
	const std::string sock_path = dir_ + "/sock";
	EXPECT_EQ(ul.unix_name, sock_path);
	EXPECT_EQ(ul.peer, nullptr);
	EXPECT_EQ(uc.unix_name, "");
	EXPECT_EQ(uc.peer, us.sk);
	EXPECT_EQ(uc.peer_name, sock_path);
	EXPECT_EQ(us.peer, uc.sk);
	EXPECT_EQ(us.unix_name, sock_path);

	// The same socket is the same record at the next stop.
	EXPECT_EQ(g_stops[2].fds[FD_PAIR0].sk, p0.sk);
}

TEST_F(LiveKernelFiles, TerminalControlGroupsAndExecutable)
{
	const stop_facts &s = g_stops[1];
	ASSERT_TRUE(s.fds[FD_TTY].found);
	ASSERT_TRUE(s.has_tty);
	// The kernel's number of the terminal the session opened.
	ASSERT_NE(s.tty_rdev, 0u) << s.fds[FD_TTY].path;
	EXPECT_EQ(s.tty_dev, (major(s.tty_rdev) << 20) | minor(s.tty_rdev));
	// Without privileges the terminal is the same.
	EXPECT_EQ(g_stops[2].tty_dev, s.tty_dev);

	// Every version-1 hierarchy the program is in names its group for the
	// subsystems it holds, in the slots' order.
	const char *names[CGROUP_SUBSYS_COUNT] = {"cpuset", "cpu", "cpuacct", "blkio", "memory", "devices", "freezer",
						  "net_cls", "perf_event", "net_prio", "hugetlb", "pids", "rdma", "misc"};
	std::ifstream in("/proc/self/cgroup");  // the program's, inherited
	for (std::string line; std::getline(in, line);) {
		const size_t a = line.find(':'), b = line.find(':', a + 1);
		const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
		for (int i = 0; i < CGROUP_SUBSYS_COUNT; ++i) {
			if (controllers.find(std::string(",") + names[i] + ",") == std::string::npos)
				continue;
			EXPECT_EQ(s.cgroups.count(i) ? s.cgroups.at(i) : "<none>", line.substr(b + 1)) << names[i];
		}
	}
	EXPECT_FALSE(s.cgroups.empty());

	EXPECT_EQ(s.exe_path, std::filesystem::canonical(DRAVIK_LIVE_CHILD).string());
	struct stat st{};
	ASSERT_EQ(stat(DRAVIK_LIVE_CHILD, &st), 0);
	EXPECT_EQ(s.exe_ino, st.st_ino);
}

TEST_F(LiveKernelFiles, PermissionsFollowTheTasksCredentials)
{
	struct {
		fd_slot slot;
		int root_write, nobody_write, nobody_read, root_exec;
		bool nobody_owner;
	} cases[] = {
		// Root overrides the mode bits, except execute without an x bit.
		{FD_P644, 0, -EACCES, 0, -EACCES, false},
		{FD_P666, 0, 0, 0, -EACCES, false},
		{FD_P444_OWN, 0, -EACCES, 0, -EACCES, true},
		{FD_P660_GRP, 0, 0, 0, -EACCES, false},
		{FD_P600, 0, -EACCES, -EACCES, -EACCES, false},
	};
	for (const auto &c : cases) {
		const fd_facts &root = g_stops[1].fds[c.slot], &nobody = g_stops[2].fds[c.slot];
		const std::string what = root.path;
		EXPECT_EQ(root.may_write, c.root_write) << what;
		EXPECT_EQ(root.may_exec, c.root_exec) << what;
		EXPECT_TRUE(root.owner) << what;  // CAP_FOWNER
		EXPECT_EQ(nobody.may_write, c.nobody_write) << what;
		EXPECT_EQ(nobody.may_read, c.nobody_read) << what;
		EXPECT_EQ(nobody.owner, c.nobody_owner) << what;
	}
}

}  // namespace
