// The instance-size catalog, scaling, and one-off runs beside the app.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/global_options.hpp"
#include "core/json.hpp"
#include "core/output.hpp"

// The arguments of the commands below, as the grammar fills them; the command
// table in cli/commands.cpp gives each its name.
namespace tovak::cmd {

struct Sizes {
  bool operator==(const Sizes&) const = default;
};
struct Scale {
  std::optional<std::int64_t> replicas;
  std::optional<std::string> size;
  bool operator==(const Scale&) const = default;
};
struct Run {
  std::optional<std::string> image;
  std::vector<std::string> command;
  bool operator==(const Run&) const = default;
};
struct Runs {
  bool operator==(const Runs&) const = default;
};

}  // namespace tovak::cmd

namespace tovak::app {

void cmd_sizes(const GlobalOptions& options, const Output& out, const cmd::Sizes& args);
void cmd_scale(const GlobalOptions& options, const Output& out, const cmd::Scale& args);
void cmd_run(const GlobalOptions& options, const Output& out, const cmd::Run& args);
void cmd_runs(const GlobalOptions& options, const Output& out, const cmd::Runs& args);

// The pure pieces: the catalog table, the scale patch, the run spec, a runs row.
std::vector<std::string> size_table_lines();
Json scale_patch(const cmd::Scale& args);
Json run_spec(const cmd::Run& args);
std::string run_line(const Json& run);

}  // namespace tovak::app
