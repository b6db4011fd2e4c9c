// `tovak logs`, `logs stats` and `logs sql`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/global_options.hpp"
#include "core/output.hpp"

// The arguments of the commands below, as the grammar fills them; the command
// table in cli/commands.cpp gives each its name.
namespace tovak {

namespace logs_cmd {
struct Stats {
  std::uint64_t buckets = 60;
  bool operator==(const Stats&) const = default;
};
struct Sql {
  std::string statement;
  bool operator==(const Sql&) const = default;
};
}  // namespace logs_cmd
using LogsCmd = std::variant<logs_cmd::Stats, logs_cmd::Sql>;

namespace cmd {
struct Logs {
  std::optional<LogsCmd> cmd;
  bool follow = false;
  bool no_follow = false;
  std::optional<std::string> since, until, level, source, stream, process, instance, q, context;
  bool all = false;
  std::optional<std::string> resource;
  bool platform = false;
  std::optional<std::string> node, component;
  std::int64_t limit = 200;
  std::optional<std::string> cursor;
  bool schema = false;
  bool no_color = false;
  bool utc = false;
  bool operator==(const Logs&) const = default;
};
}  // namespace cmd

}  // namespace tovak

namespace tovak::logs {

void cmd_logs(const GlobalOptions& options, const Output& out, const cmd::Logs& args);

}  // namespace tovak::logs
