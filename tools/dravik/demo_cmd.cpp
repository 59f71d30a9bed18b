#include "tools/dravik/commands.h"

void register_demo_command(CLI::App &app)
{
	app.add_subcommand("demo", "Record sample events in the simulated kernel and print them");
}
