// Each subcommand registers itself on the application; its callback stores
// the exit status the tool returns.
#pragma once

#include <CLI/CLI.hpp>

void register_commands(CLI::App &app);

// The sim's tool (dravik-sim) registers demo; the live one (dravik)
// registers capture, and a demo that runs dravik-sim's.
void register_capture_command(CLI::App &app);
void register_demo_command(CLI::App &app);
void register_read_command(CLI::App &app);
void register_schema_command(CLI::App &app);

void set_dravik_exit_code(int code);
int dravik_exit_code();
