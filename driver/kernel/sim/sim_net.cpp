// The sim backend's open files, descriptor tables and sockets.
#include "driver/kernel/sim/sim_net.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "driver/kernel/fdtable.h"
#include "driver/kernel/mm_exe.h"
#include "driver/kernel/sched_signal.h"
#include "driver/kernel/sim/sim.h"

namespace sim {
namespace {

// One table per process; threads share it by pointer.
struct files_struct {
	// The pointers do not own the files: net_state::files does, until reset. Each entry stands for
	// one count in the file's f_count.
	std::map<int, struct file *> fds;
};

// The lock guards the lists and the tables. The counters are atomic because fput, get_file_rcu and
// files_lookup_fd_locked change them without taking it. The mutex is not recursive, so a function
// that holds it must not call one that locks it again.
struct net_state {
	std::mutex lock;
	std::list<std::unique_ptr<struct file>> files;
	std::list<std::unique_ptr<struct socket>> sockets;
	std::list<std::unique_ptr<struct sock>> socks;
	// Tasks are never freed before reset, so their addresses are stable keys.
	std::map<const task_struct *, std::shared_ptr<files_struct>> tables;
	std::atomic<long> held{0};
	std::atomic<long> underflows{0};
	std::atomic<long> unlocked_lookups{0};
};

// spin_lock_files takes the state's lock itself: every table changes under
// it, so a slot read under it cannot change before spin_unlock_files.
thread_local int t_files_locks = 0;

net_state &state()
{
	static net_state s;
	return s;
}

// Finds the task's table, or makes an empty one on first use. The caller holds s.lock, and the
// reference is good only while it does.
files_struct &table_locked(net_state &s, const task_struct *task)
{
	auto &slot = s.tables[task];
	if (!slot)
		slot = std::make_shared<files_struct>();
	return *slot;
}

// Drops a descriptor's reference. With a count of 1, fetch_sub returns 1 and leaves 0. With a
// count of 0 it returns 0, so the subtraction is undone and counted as an underflow. The held
// counter stays as it is, since it covers only references taken by fget and get_file_rcu.
void drop_table_ref(struct file *f)
{
	if (f->f_count.fetch_sub(1, std::memory_order_acq_rel) <= 0) {
		f->f_count.fetch_add(1, std::memory_order_relaxed);
		state().underflows.fetch_add(1, std::memory_order_relaxed);
	}
}

void clear()
{
	net_state &s = state();
	std::lock_guard g(s.lock);
	s.tables.clear();
	s.sockets.clear();
	s.socks.clear();
	s.files.clear();
	s.held = 0;
	s.underflows = 0;
	s.unlocked_lookups = 0;
}

[[maybe_unused]] const bool g_registered = (on_reset(&clear), true);

}  // namespace

struct file *new_file()
{
	net_state &s = state();
	std::lock_guard g(s.lock);
	s.files.push_back(std::make_unique<struct file>());
	return s.files.back().get();
}

struct socket *new_socket(u16 family, bool with_sk)
{
	// This comes before the guard because new_file takes the same lock itself.
	struct file *f = new_file();
	net_state &s = state();
	std::lock_guard g(s.lock);
	s.sockets.push_back(std::make_unique<struct socket>());
	struct socket *sock = s.sockets.back().get();
	sock->file = f;
	f->sock = sock;
	if (with_sk) {
		s.socks.push_back(std::make_unique<struct sock>());
		sock->sk = s.socks.back().get();
		sock->sk->sk_family = family;
	}
	return sock;
}

void install_fd(task_struct *task, int fd, struct file *file)
{
	net_state &s = state();
	struct file *old = nullptr;
	{
		std::lock_guard g(s.lock);
		auto &slot = table_locked(s, task).fds[fd];
		old = slot;
		slot = file;
		// The new reference is taken before the old one is dropped below. Installing the same file
		// on the same descriptor therefore goes from 1 to 2 and back to 1, never through 0.
		file->f_count.fetch_add(1, std::memory_order_relaxed);
	}
	if (old)
		drop_table_ref(old);
}

struct socket *open_socket(task_struct *task, int fd, u16 family, bool with_sk)
{
	struct socket *sock = new_socket(family, with_sk);
	install_fd(task, fd, sock->file);
	return sock;
}

void close_fd(task_struct *task, int fd)
{
	net_state &s = state();
	struct file *old = nullptr;
	{
		std::lock_guard g(s.lock);
		auto &fds = table_locked(s, task).fds;
		auto it = fds.find(fd);
		if (it == fds.end())
			return;
		old = it->second;
		fds.erase(it);
	}
	drop_table_ref(old);
}

void share_files(const task_struct *owner, const task_struct *thread)
{
	net_state &s = state();
	std::lock_guard g(s.lock);
	// Makes sure the owner has a table. Otherwise the line below would copy a null pointer, and
	// each task would later get a table of its own.
	table_locked(s, owner);
	s.tables[thread] = s.tables[owner];
}

void bind_unix(struct sock *sk, const void *path, u32 len)
{
	constexpr u32 family_len = sizeof(sa_family_t);
	// The path may fill what the family leaves free: with a two-byte family, 126 of the 128 bytes.
	// A longer path is cut, and unix_addr_len records the cut length.
	len = std::min<u32>(len, sizeof sk->unix_addr - family_len);
	memset(sk->unix_addr, 0, sizeof sk->unix_addr);
	const sa_family_t family = AF_UNIX;
	memcpy(sk->unix_addr, &family, family_len);
	memcpy(sk->unix_addr + family_len, path, len);
	sk->unix_addr_len = family_len + len;
}

long file_count(const struct file *file) { return file->f_count.load(std::memory_order_relaxed); }

long held_file_refs() { return state().held.load(std::memory_order_relaxed); }

long fput_underflows() { return state().underflows.load(std::memory_order_relaxed); }

int files_locks_held() { return t_files_locks; }

long unlocked_fd_lookups() { return state().unlocked_lookups.load(std::memory_order_relaxed); }

}  // namespace sim

// ---- the kernel layer, as the sim answers it ----

struct file *fget(unsigned int fd)
{
	sim::net_state &s = sim::state();
	std::lock_guard g(s.lock);
	// A lookup with find, so that a task without a table simply has no open files and none is made
	// for it.
	auto t = s.tables.find(get_current());
	if (t == s.tables.end())
		return nullptr;
	// The kernel's descriptors are unsigned; a negative int never matches.
	if (fd > static_cast<unsigned int>(INT32_MAX))
		return nullptr;
	auto it = t->second->fds.find(static_cast<int>(fd));
	if (it == t->second->fds.end())
		return nullptr;
	// Taken under the lock, so that close_fd cannot remove the entry between the lookup and the
	// new reference.
	it->second->f_count.fetch_add(1, std::memory_order_relaxed);
	s.held.fetch_add(1, std::memory_order_relaxed);
	return it->second;
}

void fput(struct file *file)
{
	sim::net_state &s = sim::state();
	if (!file) {
		s.underflows.fetch_add(1, std::memory_order_relaxed);
		return;
	}
	// As in drop_table_ref, a drop below zero is undone and counted. Only a drop that found a
	// reference lowers held, so a double release cannot hide a leak elsewhere.
	if (file->f_count.fetch_sub(1, std::memory_order_acq_rel) <= 0) {
		file->f_count.fetch_add(1, std::memory_order_relaxed);
		s.underflows.fetch_add(1, std::memory_order_relaxed);
		return;
	}
	s.held.fetch_sub(1, std::memory_order_relaxed);
}

struct socket *sock_from_file(struct file *file) { return file->sock; }
struct file *socket_file(const struct socket *sock) { return sock->file; }
struct sock *socket_sk(const struct socket *sock) { return sock->sk; }

u16 sk_family(const struct sock *sk) { return sk->sk_family; }
__be16 sk_dport(const struct sock *sk) { return sk->sk_dport; }
__be32 sk_daddr(const struct sock *sk) { return sk->sk_daddr; }
__be32 sk_rcv_saddr(const struct sock *sk) { return sk->sk_rcv_saddr; }
struct in6_addr sk_v6_daddr(const struct sock *sk) { return sk->sk_v6_daddr; }
struct in6_addr sk_v6_rcv_saddr(const struct sock *sk) { return sk->sk_v6_rcv_saddr; }
u32 sk_ack_backlog(const struct sock *sk) { return sk->sk_ack_backlog; }
u32 sk_max_ack_backlog(const struct sock *sk) { return sk->sk_max_ack_backlog; }
__be16 inet_sport(const struct sock *sk) { return sk->inet_sport; }
__be32 inet_saddr(const struct sock *sk) { return sk->inet_saddr; }
struct in6_addr inet6_saddr(const struct sock *sk) { return sk->inet6_saddr; }
struct sock *unix_peer(const struct sock *sk) { return sk->unix_peer; }

u32 unix_sk_addr(const struct sock *sk, void *dst, u32 size)
{
	// Copies at most `size` bytes and returns how many were copied. An unbound socket has length
	// 0, so nothing is written.
	u32 n = std::min(sk->unix_addr_len, size);
	memcpy(dst, sk->unix_addr, n);
	return n;
}

// tsk->files and references taken under RCU are answered here, next to the
// descriptor tables and the reference counts they concern.
struct files_struct *task_files(const task_struct *tsk)
{
	sim::net_state &s = sim::state();
	std::lock_guard g(s.lock);
	auto t = s.tables.find(tsk);
	// The driver's files_struct is an incomplete type distinct from the sim's own of the same
	// name. The cast hands out the address as an opaque handle, which files_lookup_fd_locked casts
	// back.
	return t == s.tables.end() ? nullptr : reinterpret_cast<struct files_struct *>(t->second.get());
}

// The argument is ignored: one mutex stands for the lock of every table. While it is held, the
// thread must not call fget, task_files or a builder such as install_fd, since they lock it too.
void spin_lock_files(struct files_struct *)
{
	sim::state().lock.lock();
	++sim::t_files_locks;
}

void spin_unlock_files(struct files_struct *)
{
	--sim::t_files_locks;
	sim::state().lock.unlock();
}

struct file *files_lookup_fd_locked(struct files_struct *files, unsigned int fd)
{
	// The lookup takes no lock itself, because its caller should already hold it. A call without
	// the lock is counted, and still answered.
	if (sim::t_files_locks == 0)
		sim::state().unlocked_lookups.fetch_add(1, std::memory_order_relaxed);
	if (!files || fd > static_cast<unsigned int>(INT32_MAX))
		return nullptr;
	const auto &fds = reinterpret_cast<const sim::files_struct *>(files)->fds;
	auto it = fds.find(static_cast<int>(fd));
	return it == fds.end() ? nullptr : it->second;
}

fmode_t file_f_mode(const struct file *file) { return file->f_mode; }

bool get_file_rcu(struct file *file)
{
	// Adds a reference only while at least one exists. When another thread changes the count
	// first, the failed exchange reloads it and zero is tested again, so a count that has dropped
	// to 0 is never revived.
	long count = file->f_count.load(std::memory_order_relaxed);
	do {
		if (count == 0)
			return false;
	} while (!file->f_count.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
	sim::state().held.fetch_add(1, std::memory_order_relaxed);
	return true;
}
