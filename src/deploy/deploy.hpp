// deploy and launch: one create-or-update of the app, then following it until
// it runs, fails, or the time runs out.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/manifest_commands.hpp"
#include "auth/api.hpp"
#include "core/global_options.hpp"
#include "core/json.hpp"
#include "core/output.hpp"

// The arguments of the commands below, as the grammar fills them; the command
// table in cli/commands.cpp gives each its name.
namespace tovak::cmd {

struct Launch {
  Init init;
  bool detach = false;
  std::string timeout = "5m";
  bool operator==(const Launch&) const = default;
};
struct Deploy {
  std::optional<std::string> image;
  bool detach = false;
  std::string timeout = "5m";
  bool operator==(const Deploy&) const = default;
};

}  // namespace tovak::cmd

namespace tovak::deploy {

void cmd_deploy(const GlobalOptions& options, const Output& out, const cmd::Deploy& args);
void cmd_launch(const GlobalOptions& options, const Output& out, const cmd::Launch& args);

// Polls the app every 2 s, printing each new status line, until it is
// Running or Failed or the deadline has passed; returns the last app object.
Json wait_for_converge(const auth::Api& api, const std::string& project, const std::string& app_id,
                       std::chrono::steady_clock::time_point deadline, const Output& out);

// "{phase} ({ready} ready)[ — {message}]" from an app object.
std::string convergence_line(const Json& app_object);

// The --timeout text as a wait: unparsable gives 300 s, anything below 1 s gives 1 s.
std::chrono::seconds deploy_timeout(const std::string& text);

// now + timeout, held at the last point the clock can represent when the sum
// would pass it: a timeout longer than the clock can count is never reached,
// which is what it means.
std::chrono::steady_clock::time_point deploy_deadline(std::chrono::steady_clock::time_point now,
                                                      std::chrono::seconds timeout);

// The environment variables that decide whether the live line may be drawn.
struct ProgressEnvironment {
  std::optional<std::string> no_color;
  std::optional<std::string> term;
  std::optional<std::string> ci;
};

ProgressEnvironment progress_environment();

// The live line is for a person at a terminal that can redraw a line:
// standard error is a terminal, TERM names one other than "dumb", and neither
// NO_COLOR nor CI asks for plain output (a variable set to nothing counts as
// unset). Everyone else gets the plain status lines only.
bool progress_line_enabled(const ProgressEnvironment& env, bool stderr_is_terminal);

// The live line shown on a terminal while waiting: "⠋ Pending · 12s".
std::string progress_text(const std::string& phase, std::chrono::seconds elapsed, unsigned frame);

}  // namespace tovak::deploy
