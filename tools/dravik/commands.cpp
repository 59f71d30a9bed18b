#include "tools/dravik/commands.h"

namespace {
int g_exit_code = 0;
}

void set_dravik_exit_code(int code) { g_exit_code = code; }
int dravik_exit_code() { return g_exit_code; }

void register_commands(CLI::App &app)
{
	register_demo_command(app);
	register_read_command(app);
	register_schema_command(app);
}
