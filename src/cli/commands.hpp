// Every command of the client is described once, in the table of
// cli/commands.cpp: its word, its summary, where it is listed, whether it
// talks to the platform, its grammar and its handler. Help order, dispatch,
// the reference document's command list and the tests' tables all come from
// that table.
#pragma once

#include <string_view>
#include <vector>

#include "cli/command_line.hpp"
#include "core/output.hpp"

namespace tovak::cli {

enum class Listing {
  everywhere,  // help and the command list of `docs`
  help_only,   // help, but not the command list of `docs`
  hidden,      // neither; accepted all the same
};

struct CommandDescription {
  std::string_view name;     // the command word and the `command` of its envelopes
  std::string_view summary;  // its line in help
  Listing listing;
  bool talks_to_platform;
};

// In help order.
std::vector<CommandDescription> command_descriptions();

// Runs the parsed command; failures arrive as a thrown CliError.
void run_command(const Cli& cli, const Output& out);

}  // namespace tovak::cli
