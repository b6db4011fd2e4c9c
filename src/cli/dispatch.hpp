// Routes a parsed command line to the one implementation of its command.
#pragma once

#include "core/command_line.hpp"
#include "core/output.hpp"

namespace tovak::cli {

// Runs the command; failures arrive as a thrown CliError.
void dispatch(const Cli& cli, const Output& out);

}  // namespace tovak::cli
