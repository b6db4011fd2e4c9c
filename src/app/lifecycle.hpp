// Commands that operate an existing app: status, open, releases, rollback,
// destroy, events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/global_options.hpp"
#include "core/json.hpp"
#include "core/output.hpp"

// The arguments of the commands below, as the grammar fills them; the command
// table in cli/commands.cpp gives each its name.
namespace tovak::cmd {

struct Status {
  bool operator==(const Status&) const = default;
};
struct Open {
  bool operator==(const Open&) const = default;
};
struct Releases {
  bool operator==(const Releases&) const = default;
};
struct Rollback {
  std::optional<std::int64_t> to;
  bool operator==(const Rollback&) const = default;
};
struct Destroy {
  bool yes = false;
  bool operator==(const Destroy&) const = default;
};
struct Events {
  bool follow = false;
  bool operator==(const Events&) const = default;
};

}  // namespace tovak::cmd

namespace tovak::app {

void cmd_status(const GlobalOptions& options, const Output& out, const cmd::Status& args);
void cmd_open(const GlobalOptions& options, const Output& out, const cmd::Open& args);
void cmd_releases(const GlobalOptions& options, const Output& out, const cmd::Releases& args);
void cmd_rollback(const GlobalOptions& options, const Output& out, const cmd::Rollback& args);
void cmd_destroy(const GlobalOptions& options, const Output& out, const cmd::Destroy& args);
void cmd_events(const GlobalOptions& options, const Output& out, const cmd::Events& args);

// The human lines, pure so they can be checked without a platform.
std::string status_lines(const std::string& app, const Json& app_object);
std::string release_line(const Json& deployment);

// Asks on standard output, reads one line from standard input, trimmed.
std::string prompt(const Output& out, const std::string& question);

}  // namespace tovak::app
