// `tovak logs`, `logs stats` and `logs sql`.
#pragma once

#include "core/command_line.hpp"
#include "core/output.hpp"

namespace tovak::logs {

void cmd_logs(const Cli& cli, const Output& out, const cmd::Logs& args);

}  // namespace tovak::logs
