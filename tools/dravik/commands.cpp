#include "tools/dravik/commands.h"

#if defined(DRAVIK_BACKEND_LIVE)
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>
#endif

namespace {
int g_exit_code = 0;

#if defined(DRAVIK_BACKEND_LIVE)
// `dravik demo` runs in the sim, which cannot share a program with the live
// backend: it is dravik-sim's demo, found next to this program and given
// the same arguments.
int run_sim_demo(const std::vector<std::string> &args)
{
	char self[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n <= 0) {
		std::fprintf(stderr, "dravik demo: cannot find this program: %s\n", std::strerror(errno));
		return 1;
	}
	self[n] = '\0';
	std::string dir(self);
	dir.erase(dir.rfind('/') + 1);
	const std::string sim = dir + "dravik-sim";
	std::vector<char *> argv{const_cast<char *>(sim.c_str()), const_cast<char *>("demo")};
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	std::fflush(stdout);
	execv(sim.c_str(), argv.data());
	std::fprintf(stderr, "dravik demo: cannot run %s: %s\n", sim.c_str(), std::strerror(errno));
	return 127;
}

void register_demo_forward(CLI::App &app)
{
	auto *cmd = app.add_subcommand("demo", "Record sample events in the simulated kernel and print them decoded "
					       "(runs dravik-sim demo; see dravik-sim demo --help)");
	cmd->prefix_command();
	cmd->set_help_flag();
	cmd->callback([cmd] { set_dravik_exit_code(run_sim_demo(cmd->remaining())); });
}
#endif
}  // namespace

void set_dravik_exit_code(int code) { g_exit_code = code; }
int dravik_exit_code() { return g_exit_code; }

void register_commands(CLI::App &app)
{
#if defined(DRAVIK_BACKEND_LIVE)
	// A refused command line is one line of error.
	app.failure_message([](const CLI::App *, const CLI::Error &e) {
		return std::string("dravik: ") + e.what() + " (see --help)\n";
	});
	register_capture_command(app);
	register_demo_forward(app);
#else
	register_demo_command(app);
#endif
	register_read_command(app);
	register_schema_command(app);
}
