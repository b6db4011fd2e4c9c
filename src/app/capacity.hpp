// The instance-size catalog, scaling, and one-off runs beside the app.
#pragma once

#include <string>
#include <vector>

#include "core/command_line.hpp"
#include "core/json.hpp"
#include "core/output.hpp"

namespace tovak::app {

void cmd_sizes(const Output& out);
void cmd_scale(const Cli& cli, const Output& out, const cmd::Scale& args);
void cmd_run(const Cli& cli, const Output& out, const cmd::Run& args);
void cmd_runs(const Cli& cli, const Output& out);

// The pure pieces: the catalog table, the scale patch, the run spec, a runs row.
std::vector<std::string> size_table_lines();
Json scale_patch(const cmd::Scale& args);
Json run_spec(const cmd::Run& args);
std::string run_line(const Json& run);

}  // namespace tovak::app
