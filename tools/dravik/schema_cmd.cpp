#include "tools/dravik/commands.h"

void register_schema_command(CLI::App &app)
{
	app.add_subcommand("schema", "Show the event schema");
}
