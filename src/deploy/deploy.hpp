// deploy and launch: one create-or-update of the app, then following it until
// it runs, fails, or the time runs out.
#pragma once

#include <chrono>
#include <cstdint>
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

// What a person waiting on a deploy sees besides the status lines.
struct WaitDisplay {
  std::int64_t desired_replicas = 1;  // the live line's "1/3 ready"
  std::string interrupted_hint;       // said when Ctrl-C ends the wait; "" says nothing
};

// Polls the app every 2 s, printing each new status line, until it is
// Running or Failed or the deadline has passed; returns the last app object.
// The status line of a failure leaves out its message: the error that
// follows says it.
Json wait_for_converge(const auth::Api& api, const std::string& project, const std::string& app_id,
                       std::chrono::steady_clock::time_point deadline, const Output& out,
                       const WaitDisplay& display = {});

// "{phase} ({ready} ready)[ — {message}]" from an app object.
std::string convergence_line(const Json& app_object);

// The --timeout text as a wait: unparsable gives 300 s, anything below 1 s gives 1 s.
std::chrono::seconds deploy_timeout(const std::string& text);

// The warning for a --timeout that is not a duration, which waits 300 s;
// nothing for one that is.
std::optional<std::string> timeout_warning(const std::string& text);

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

// The live line shown on a terminal while waiting: "⠋ Starting 1/3 ready · 12s",
// or with `utf8` false "| Starting 1/3 ready - 12s". Without a desired count
// (below 1) it shows the ready count alone.
std::string progress_text(const std::string& phase, std::int64_t ready, std::int64_t desired,
                          std::chrono::seconds elapsed, unsigned frame, bool utf8);

}  // namespace tovak::deploy
