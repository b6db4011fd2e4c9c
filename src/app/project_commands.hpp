// `projects use` and `projects list`, and `doctor`.
#pragma once

#include "core/command_line.hpp"
#include "core/output.hpp"

namespace tovak::app {

void cmd_projects(const Cli& cli, const Output& out, const cmd::Projects& args);
void cmd_doctor(const Cli& cli, const Output& out);

}  // namespace tovak::app
