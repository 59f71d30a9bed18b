// A small program for the live tracer's tests: each mode does a known series
// of things the tests then look for in the tracepoint calls.
//
//   exit CODE        forks a child that execs "exit 0" of this program, makes
//                    calls without events of their own, catches a SIGUSR1 it
//                    sends itself, waits for the child and exits with CODE
//   segv             dies of SIGSEGV
//   kill             dies of SIGKILL
//   threads          a thread makes a call and ends; the main thread joins it
//   legacy DIR       the x86_64 calls AArch64 lacks: open, poll, pipe, dup2,
//                    fork, and fcntl with open flags
//   memory           a two-page mapping whose second page is unmapped, then
//                    write(-1, start, 8192): the tests read it back
//   loop N           N getppid calls (for the benchmark)
//   beat [N]         getppid every 2 ms, N times (500: about a second), then
//                    exits 5
//   ignored          sends itself SIGCHLD with the default action, and SIGUSR2
//                    it ignores: neither is delivered without a tracer
//   capture CODE     forks a child that execs "leaf" of this program with
//                    the arguments "two words" and "x" and the environment
//                    DRAVIK_TEST=capture, EMPTY=; calls getppid and
//                    sched_yield; sends itself SIGTERM, which it catches;
//                    catches the child's SIGCHLD, waits for it and exits
//                    with CODE
//   fds DIR          opens descriptors of every kind the tests look at (see
//                    fd_slot), becomes a session leader with a terminal,
//                    and calls getppid(fds, count, 1) with the array of
//                    their numbers; then drops to uid and gid 65534 without
//                    capabilities and calls getppid(fds, count, 2)
//   memfd            runs itself again from a memfd_create file: "exit 0"
//   untraced         creates two children with CLONE_UNTRACED, by clone and
//                    by clone3; each calls getppid and exits 4; 0 when both
//                    did (a child that cannot make its calls is killed
//                    after five seconds, and the mode returns 30)
//   leaf             leaves an orphan behind: a grandchild that waits until
//                    it has been adopted, names its adopter with kill(pid, 0)
//                    and exits
#include <arpa/inet.h>
#include <cerrno>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/live/live_child_fds.h"

extern char **environ;

namespace {

volatile sig_atomic_t g_got_usr1 = 0;
void on_usr1(int) { g_got_usr1 = 1; }
volatile sig_atomic_t g_got_term = 0, g_got_chld = 0;
void on_term(int) { g_got_term = 1; }
void on_chld(int) { g_got_chld = 1; }

void *thread_main(void *)
{
	syscall(SYS_getppid);
	return nullptr;
}

int mode_exit(const char *self, int code)
{
	pid_t child = fork();
	if (child == 0) {
		execl(self, self, "exit", "0", "--leaf", static_cast<char *>(nullptr));
		_exit(99);
	}
	syscall(SYS_getppid);
	syscall(SYS_sched_yield);
	signal(SIGUSR1, on_usr1);
	kill(getpid(), SIGUSR1);
	int st = 0;
	waitpid(child, &st, 0);
	if (!g_got_usr1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
		return 98;
	return code;
}

int mode_legacy(const char *dir)
{
#if defined(SYS_open)
	char path[4096];
	snprintf(path, sizeof path, "%s", dir);
	long fd = syscall(SYS_open, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return 90;
	long dup = syscall(SYS_dup2, fd, 50);
	int fds[2];
	syscall(SYS_pipe, fds);
	struct pollfd p{fds[0], POLLIN, 0};
	syscall(SYS_poll, &p, 1, 1500);
	syscall(SYS_fcntl, fds[1], F_SETFL, O_NONBLOCK | O_DIRECT);
	syscall(SYS_fcntl, fd, F_GETFL);
	long pid = syscall(SYS_fork);
	if (pid == 0)
		_exit(3);
	int st;
	waitpid(static_cast<pid_t>(pid), &st, 0);
	return dup == 50 && WIFEXITED(st) && WEXITSTATUS(st) == 3 ? 0 : 91;
#else
	(void)dir;
	return 0;
#endif
}

int mode_memory()
{
	long page = sysconf(_SC_PAGESIZE);
	char *m = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	if (m == MAP_FAILED)
		return 80;
	for (long i = 0; i < page; ++i)
		m[i] = static_cast<char>(i * 7);
	munmap(m + page, page);
	syscall(SYS_write, -1, m, 2 * page);
	return 0;
}

int mode_ignored()
{
	signal(SIGUSR2, SIG_IGN);
	kill(getpid(), SIGCHLD);
	kill(getpid(), SIGUSR2);
	signal(SIGUSR1, on_usr1);
	kill(getpid(), SIGUSR1);
	return g_got_usr1 ? 0 : 70;
}

int mode_fds(const std::string &dir)
{
	int fds[FD_COUNT];
	auto path = [&](const char *name) { return dir + "/" + name; };
	fds[FD_DATA] = open(path("data").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0640);
	fds[FD_GONE] = open(path("gone").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	unlink(path("gone").c_str());
	fds[FD_MEMFD] = static_cast<int>(syscall(SYS_memfd_create, "dravik-test", 0));
	int pp[2];
	if (pipe(pp) != 0)
		return 50;
	fds[FD_PIPE] = pp[0];
	int pair[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
		return 51;
	fds[FD_PAIR0] = pair[0];
	fds[FD_PAIR1] = pair[1];

	struct sockaddr_un un{};
	un.sun_family = AF_UNIX;
	snprintf(un.sun_path, sizeof un.sun_path, "%s", path("sock").c_str());
	unlink(un.sun_path);
	fds[FD_UNIX_LISTEN] = socket(AF_UNIX, SOCK_STREAM, 0);
	if (bind(fds[FD_UNIX_LISTEN], reinterpret_cast<sockaddr *>(&un), sizeof un) != 0 || listen(fds[FD_UNIX_LISTEN], 3) != 0)
		return 52;
	fds[FD_UNIX_CLIENT] = socket(AF_UNIX, SOCK_STREAM, 0);
	if (connect(fds[FD_UNIX_CLIENT], reinterpret_cast<sockaddr *>(&un), sizeof un) != 0)
		return 53;
	fds[FD_UNIX_SERVER] = accept(fds[FD_UNIX_LISTEN], nullptr, nullptr);

	struct sockaddr_in in{};
	in.sin_family = AF_INET;
	in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	fds[FD_TCP_LISTEN] = socket(AF_INET, SOCK_STREAM, 0);
	socklen_t len = sizeof in;
	if (bind(fds[FD_TCP_LISTEN], reinterpret_cast<sockaddr *>(&in), sizeof in) != 0 || listen(fds[FD_TCP_LISTEN], 7) != 0 ||
	    getsockname(fds[FD_TCP_LISTEN], reinterpret_cast<sockaddr *>(&in), &len) != 0)
		return 54;
	fds[FD_TCP_CLIENT] = socket(AF_INET, SOCK_STREAM, 0);
	if (connect(fds[FD_TCP_CLIENT], reinterpret_cast<sockaddr *>(&in), sizeof in) != 0)
		return 55;

	// A terminal of its own: a new session's first terminal opened
	// becomes its controlling terminal.
	int master = posix_openpt(O_RDWR | O_NOCTTY);
	if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || setsid() < 0)
		return 56;
	fds[FD_TTY] = open(ptsname(master), O_RDWR);

	struct {
		const char *name;
		mode_t mode;
		uid_t uid;
		gid_t gid;
		fd_slot slot;
	} files[] = {
		{"p644", 0644, 0, 0, FD_P644},         {"p666", 0666, 0, 0, FD_P666},
		{"p444own", 0444, 65534, 0, FD_P444_OWN}, {"p660grp", 0660, 0, 65534, FD_P660_GRP},
		{"p600", 0600, 0, 0, FD_P600},
	};
	for (const auto &f : files) {
		fds[f.slot] = open(path(f.name).c_str(), O_RDONLY | O_CREAT | O_TRUNC, 0600);
		if (fds[f.slot] < 0 || fchmod(fds[f.slot], f.mode) != 0 || fchown(fds[f.slot], f.uid, f.gid) != 0)
			return 57;
	}
	for (int fd : fds)
		if (fd < 0)
			return 58;

	syscall(SYS_getppid, fds, FD_COUNT, 1);
	if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
		return 59;
	syscall(SYS_getppid, fds, FD_COUNT, 2);
	return 0;
}

volatile sig_atomic_t g_untraced_child = 0;
void on_alarm(int)
{
	if (g_untraced_child > 0)
		kill(g_untraced_child, SIGKILL);
}

int mode_untraced()
{
	signal(SIGALRM, on_alarm);
	struct clone_args_v0 {
		unsigned long long flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
	} ca{};
	ca.flags = CLONE_UNTRACED;
	ca.exit_signal = SIGCHLD;
	for (int how = 0; how < 2; ++how) {
		long pid = how == 0 ? syscall(SYS_clone, CLONE_UNTRACED | SIGCHLD, 0, 0, 0, 0)
				    : syscall(435 /* clone3 */, &ca, sizeof ca);
		if (pid == 0) {
			syscall(SYS_getppid);
			syscall(SYS_exit_group, 4);
		}
		if (pid < 0)
			return 31;
		g_untraced_child = static_cast<pid_t>(pid);
		alarm(5);
		int st = 0;
		while (waitpid(static_cast<pid_t>(pid), &st, 0) < 0 && errno == EINTR) {
		}
		alarm(0);
		if (!WIFEXITED(st) || WEXITSTATUS(st) != 4)
			return 30;
	}
	return 0;
}

int mode_memfd(const char *self)
{
	int src = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
	int mem = static_cast<int>(syscall(SYS_memfd_create, "dravik", MFD_CLOEXEC));
	if (src < 0 || mem < 0)
		return 40;
	char buf[65536];
	ssize_t n;
	while ((n = read(src, buf, sizeof buf)) > 0)
		if (write(mem, buf, static_cast<size_t>(n)) != n)
			return 41;
	char *argv[] = {const_cast<char *>(self), const_cast<char *>("exit"), const_cast<char *>("0"),
			const_cast<char *>("--leaf"), nullptr};
	fexecve(mem, argv, environ);
	return 42;
}

int mode_capture(const char *self, int code)
{
	signal(SIGTERM, on_term);
	signal(SIGCHLD, on_chld);
	pid_t child = fork();
	if (child == 0) {
		char *argv[] = {const_cast<char *>(self), const_cast<char *>("leaf"), const_cast<char *>("two words"),
				const_cast<char *>("x"), nullptr};
		char *envp[] = {const_cast<char *>("DRAVIK_TEST=capture"), const_cast<char *>("EMPTY="), nullptr};
		execve(self, argv, envp);
		_exit(99);
	}
	syscall(SYS_getppid);
	syscall(SYS_sched_yield);
	kill(getpid(), SIGTERM);
	int st = 0;
	while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
	}
	if (!g_got_term || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
		return 98;
	return code;
}

int mode_leaf()
{
	const pid_t leaf = getpid();
	int p[2];
	if (pipe(p) != 0)
		return 60;
	pid_t orphan = fork();
	if (orphan == 0) {
		close(p[1]);
		char c;
		while (read(p[0], &c, 1) < 0 && errno == EINTR) {
		}
		// The pipe ends before the leaf has gone: wait to be adopted,
		// then name the adopter in a call whose event shows it.
		pid_t adopter;
		while ((adopter = static_cast<pid_t>(syscall(SYS_getppid))) == leaf)
			usleep(1000);
		kill(adopter, 0);
		_exit(0);
	}
	close(p[0]);
	return orphan > 0 ? 0 : 61;
}

}  // namespace

// In a sanitizer build the leak checker would run at this program's exit
// under the tracer, where it cannot work (it stops the world with ptrace
// itself) and ends the program with an error of its own: turn it off here.
extern "C" int __lsan_is_turned_off() { return 1; }
// Its deaths by signal are what the tests look at: the sanitizer must not
// turn a SIGSEGV into a report and an abort.
extern "C" const char *__asan_default_options() { return "handle_segv=0"; }

int main(int argc, char **argv)
{
	if (argc < 2)
		return 2;
	if (!strcmp(argv[1], "exit") && argc >= 3) {
		if (argc >= 4 && !strcmp(argv[3], "--leaf"))
			return atoi(argv[2]);
		return mode_exit(argv[0], atoi(argv[2]));
	}
	if (!strcmp(argv[1], "segv")) {
		raise(SIGSEGV);
		return 1;
	}
	if (!strcmp(argv[1], "kill")) {
		raise(SIGKILL);
		return 1;
	}
	if (!strcmp(argv[1], "threads")) {
		pthread_t t;
		pthread_create(&t, nullptr, thread_main, nullptr);
		pthread_join(t, nullptr);
		return 0;
	}
	if (!strcmp(argv[1], "legacy") && argc >= 3)
		return mode_legacy(argv[2]);
	if (!strcmp(argv[1], "memory"))
		return mode_memory();
	if (!strcmp(argv[1], "loop") && argc >= 3) {
		for (long i = atol(argv[2]); i > 0; --i)
			syscall(SYS_getppid);
		return 0;
	}
	if (!strcmp(argv[1], "beat")) {
		const int beats = argc >= 3 ? atoi(argv[2]) : 500;
		for (int i = 0; i < beats; ++i) {
			syscall(SYS_getppid);
			usleep(2000);
		}
		return 5;
	}
	if (!strcmp(argv[1], "ignored"))
		return mode_ignored();
	if (!strcmp(argv[1], "capture") && argc >= 3)
		return mode_capture(argv[0], atoi(argv[2]));
	if (!strcmp(argv[1], "leaf"))
		return mode_leaf();
	if (!strcmp(argv[1], "fds") && argc >= 3)
		return mode_fds(argv[2]);
	if (!strcmp(argv[1], "memfd"))
		return mode_memfd(argv[0]);
	if (!strcmp(argv[1], "untraced"))
		return mode_untraced();
	return 2;
}
