// dravik: the command-line tool.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "tools/dravik/commands.h"

int main(int argc, char **argv)
{
	CLI::App app{"dravik: capture system calls and process activity as typed events"};
	app.require_subcommand(1);
	register_commands(app);
	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &e) {
		return app.exit(e);
	}
	return dravik_exit_code();
}
