// Commands that operate an existing app: status, open, releases, rollback,
// destroy, events.
#pragma once

#include <string>

#include "core/command_line.hpp"
#include "core/json.hpp"
#include "core/output.hpp"

namespace tovak::app {

void cmd_status(const Cli& cli, const Output& out);
void cmd_open(const Cli& cli, const Output& out);
void cmd_releases(const Cli& cli, const Output& out);
void cmd_rollback(const Cli& cli, const Output& out, const cmd::Rollback& args);
void cmd_destroy(const Cli& cli, const Output& out, const cmd::Destroy& args);
void cmd_events(const Cli& cli, const Output& out, const cmd::Events& args);

// The human lines, pure so they can be checked without a platform.
std::string status_lines(const std::string& app, const Json& app_object);
std::string release_line(const Json& deployment);

// Asks on standard output, reads one line from standard input, trimmed.
std::string prompt(const Output& out, const std::string& question);

}  // namespace tovak::app
