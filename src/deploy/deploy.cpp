/*
 * Runs the deploy and launch commands: it reads app.toml, pushes a static artifact when the kind
 * is "static", posts the spec and, unless detached, polls the app until it is Running or Failed or
 * the deadline passes. wait_for_converge owns a ProgressIndicator that redraws a spinner line on
 * standard error between polls and wipes it before each status event, so event lines never run
 * into it. On failure the lines the app logged since submission are fetched under a short deadline
 * and attached as guidance to the thrown CliError. A timeout throws its own CliError with a hint
 * that the rollout goes on. Timeout parsing, deadline arithmetic and the progress-line decision
 * are free functions that take their inputs as arguments.
 */
#include "deploy/deploy.hpp"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include "app/context.hpp"
#include "app/manifest.hpp"
#include "app/manifest_commands.hpp"
#include "app/spec.hpp"
#include "core/cli_error.hpp"
#include "core/environment.hpp"
#include "core/interrupt.hpp"
#include "core/json_read.hpp"
#include "core/next_command.hpp"
#include "core/terminal.hpp"
#include "core/text.hpp"
#include "logs/feed.hpp"
#include "logs/page.hpp"
#include "logs/query.hpp"
#include "logs/render.hpp"
#include "oci/static_artifact.hpp"

namespace tovak::deploy {

namespace {

// While the live line is enabled, wait() spends this pause redrawing every 125 ms, which is 16
// redraws per poll.
constexpr std::chrono::seconds kPollPause{2};
// Used when the --timeout text does not parse; timeout_warning prints this same count, so the two
// stay in step.
constexpr std::chrono::seconds kFallbackTimeout{300};
// What moves the cursor to the start of the line and wipes it.
constexpr std::string_view kWipeLine = "\r\x1b[2K";

// After a failed deploy the last lines its app logged are shown, when the
// platform answers soon enough: the exit code must never wait on them.
constexpr std::chrono::seconds kLastLinesDeadline{3};
// At most this many lines are shown, but kLastLinesAsked rows are requested because rows from a
// platform component are dropped.
constexpr std::size_t kLastLines = 10;
// Room for the platform's own narration among the rows asked for.
constexpr std::int64_t kLastLinesAsked = 50;

// Missing fields read as phase "Unknown", ready 0 and message "".
struct AppStatus {
  std::string phase;
  std::int64_t ready;
  std::string message;
};

AppStatus read_status(const Json& app_object) {
  return {json_read::string_at(app_object, "/status/phase", "Unknown"),
          json_read::int_at(app_object, "/status/replicasReady", 0),
          json_read::string_at(app_object, "/status/message", "")};
}

// Phase "Starting", ready 1 and message "pulling" give "Starting (1 ready) — pulling", while an
// empty message drops the dash part. wait_for_converge also uses this string to detect changes.
std::string status_line(const AppStatus& status) {
  std::string line = status.phase + " (" + std::to_string(status.ready) + " ready)";
  if (!status.message.empty()) line += " — " + status.message;
  return line;
}

// One line on standard error, redrawn in place while a deploy waits, for
// people at a terminal. It never reaches standard output or a pipe, and is
// wiped before any other line is printed, and by Ctrl-C.
class ProgressIndicator {
 public:
  // Enabled only for human output on a terminal that progress_line_enabled accepts. The farewell
  // is armed only for human output with a hint, and its text starts with kWipeLine when the line
  // may be on screen, so the hint does not land after a half-drawn spinner.
  ProgressIndicator(const Output& out, const WaitDisplay& display)
      : enabled_(!out.json() && progress_line_enabled(progress_environment(), ::isatty(STDERR_FILENO) == 1)),
        utf8_(out.utf8()),
        desired_(display.desired_replicas),
        started_(std::chrono::steady_clock::now()) {
    if (!out.json() && !display.interrupted_hint.empty()) {
      farewell_.emplace((enabled_ ? std::string(kWipeLine) : std::string()) + out.human(display.interrupted_hint) +
                        "\n");
    }
  }
  // Not copyable, because each instance holds the drawn state of the one line and its farewell.
  ProgressIndicator(const ProgressIndicator&) = delete;
  ProgressIndicator& operator=(const ProgressIndicator&) = delete;
  // Wipes the line whether the wait ends by returning or by an exception.
  ~ProgressIndicator() { clear(); }

  // Only phase and ready reach the live line; the message is left to the status events.
  void set_status(const AppStatus& status) {
    phase_ = status.phase;
    ready_ = status.ready;
  }

  // Does nothing when disabled or when nothing is drawn, so calling it before every event never
  // writes escapes to a pipe.
  void clear() {
    if (!enabled_ || !drawn_) return;
    std::cerr << kWipeLine << std::flush;
    drawn_ = false;
  }

  // Waits, redrawing the line a few times a second.
  void wait(std::chrono::steady_clock::duration pause) {
    // With the live line disabled, nothing is written and the whole pause is slept.
    if (!enabled_) {
      std::this_thread::sleep_for(pause);
      return;
    }
    const auto until = std::chrono::steady_clock::now() + pause;
    // Each slice is the smaller of the time left and kRedraw, so the last slice ends exactly at
    // `until` instead of overshooting by up to 125 ms.
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      draw();
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kRedraw));
    }
  }

 private:
  static constexpr std::chrono::milliseconds kRedraw{125};

  void draw() {
    // Elapsed time counts from construction and is truncated to whole seconds; frame_ advances the
    // spinner by one for each draw.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
    std::cerr << kWipeLine << progress_text(phase_, ready_, desired_, elapsed, frame_++, utf8_) << std::flush;
    drawn_ = true;
  }

  bool enabled_;
  bool utf8_;
  bool drawn_ = false;
  unsigned frame_ = 0;
  std::string phase_ = "Submitted";
  std::int64_t ready_ = 0;
  std::int64_t desired_;
  std::chrono::steady_clock::time_point started_;
  std::optional<InterruptFarewell> farewell_;
};

}  // namespace

std::string convergence_line(const Json& app_object) { return status_line(read_status(app_object)); }

// An unparsable text gives 300 s. Values below 1 are raised to 1, so "0" waits 1 s rather than
// giving a deadline that has already passed.
std::chrono::seconds deploy_timeout(const std::string& text) {
  const auto seconds = app::parse_duration_secs(text);
  if (!seconds) return kFallbackTimeout;
  return std::chrono::seconds(std::max<std::int64_t>(*seconds, 1));
}

std::optional<std::string> timeout_warning(const std::string& text) {
  // Returns nothing exactly when deploy_timeout uses the parsed value, because both parse the same
  // text.
  if (app::parse_duration_secs(text)) return std::nullopt;
  return "warning: --timeout '" + text + "' is not a duration (such as 90, 90s, 5m or 2h) — waiting " +
         std::to_string(kFallbackTimeout.count()) + "s";
}

std::chrono::steady_clock::time_point deploy_deadline(std::chrono::steady_clock::time_point now,
                                                      std::chrono::seconds timeout) {
  // The cast truncates the seconds left downward, so the comparison errs toward `latest`. With
  // 10.7 s left, a 10 s timeout returns `latest` rather than risk an overflowing sum.
  const auto latest = std::chrono::steady_clock::time_point::max();
  // Compared in whole seconds, which cannot overflow, before converting.
  if (timeout >= std::chrono::duration_cast<std::chrono::seconds>(latest - now)) return latest;
  return now + timeout;
}

ProgressEnvironment progress_environment() { return {env_text("NO_COLOR"), env_text("TERM"), env_text("CI")}; }

bool progress_line_enabled(const ProgressEnvironment& env, bool stderr_is_terminal) {
  // Present but empty counts as unset, so NO_COLOR="" does not turn the line off.
  const auto set = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  return stderr_is_terminal && set(env.term) && *env.term != "dumb" && !set(env.no_color) && !set(env.ci);
}

std::string progress_text(const std::string& phase, std::int64_t ready, std::int64_t desired,
                          std::chrono::seconds elapsed, unsigned frame, bool utf8) {
  static constexpr const char* kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  static constexpr const char* kAsciiSpinner[] = {"|", "/", "-", "\\"};
  // Frame 13 picks index 3, "⠸", in UTF-8 mode, and index 1, "/", in ASCII mode.
  const char* spinner = utf8 ? kSpinner[frame % std::size(kSpinner)] : kAsciiSpinner[frame % std::size(kAsciiSpinner)];
  // A desired count below 1 shows "2" rather than "2/0".
  const std::string count = std::to_string(ready) + (desired >= 1 ? "/" + std::to_string(desired) : "");
  // The phase comes from the platform, so terminal_safe keeps escape sequences in it off the
  // terminal.
  std::string text = std::string(spinner) + " " + terminal_safe(phase) + " " + count + " ready · " +
                     std::to_string(elapsed.count()) + "s";
  // In ASCII mode the whole line also passes through ascii_marks, since the "·" separator is not
  // ASCII.
  return utf8 ? text : ascii_marks(text);
}

Json wait_for_converge(const auth::Api& api, const std::string& project, const std::string& app_id,
                       std::chrono::steady_clock::time_point deadline, const Output& out, const WaitDisplay& display) {
  ProgressIndicator indicator(out, display);
  std::string last;
  for (;;) {
    Json app_object = api.get(app::app_base(project, app_id));
    const AppStatus status = read_status(app_object);
    const std::string line = status_line(status);
    // An event is printed only when the full line changes. A change of message alone prints again,
    // and repeated identical polls print nothing.
    if (line != last) {
      indicator.clear();
      // A failure's reason is the error printed next; people read it once.
      const std::string shown = status.phase == "Failed" ? status_line({status.phase, status.ready, ""}) : line;
      out.event("  " + shown,
                Json{{"message", status.message}, {"phase", status.phase}, {"replicasReady", status.ready}});
      last = line;
    }
    // The terminal phases are checked before the deadline, so a phase reached on the last poll is
    // still reported. One poll always happens, even when the deadline has already passed.
    if (status.phase == "Running" || status.phase == "Failed") return app_object;
    if (std::chrono::steady_clock::now() >= deadline) return app_object;
    indicator.set_status(status);
    indicator.wait(kPollPause);
  }
}

namespace {

// The newest lines (at most kLastLines) the app's own processes logged since
// `since`, oldest first, as `logs` prints them and indented; none when the
// platform cannot say within kLastLinesDeadline. The platform's narration
// (rows of one of its components) is left out: it repeats the status lines.
std::vector<std::string> last_logged_lines(const auth::Api& api, const std::string& project, const std::string& app,
                                           logs::Nanos since) {
  logs::Filters filters;
  filters.since_ns = since;
  filters.limit = kLastLinesAsked;
  logs::Page page;
  try {
    // kLastLinesDeadline is passed to the request so a slow platform cannot delay the exit.
    page = logs::page_from_response(api.send("GET", logs::query_url(logs::scope::App{project, app}, filters), nullptr,
                                             logs::max_page_bytes(filters.limit), kLastLinesDeadline));
  } catch (const CliError&) {
    // Any CliError from the request or the parse yields no lines, so fetching the logs never
    // replaces the deploy's own error.
    return {};
  }
  std::vector<std::string> lines;
  // Skipped component rows do not count toward kLastLines, so up to 10 of the app's own rows are
  // kept from the 50 fetched.
  for (const std::string_view row : page.rows) {  // newest first
    if (lines.size() == kLastLines) break;
    if (logs::RowFields(row).is_string(logs::Field::Component)) continue;
    std::string line = "  ";
    logs::render_row(row, {}, line);
    lines.push_back(std::move(line));
  }
  // The rows arrive newest first, so the kept lines are reversed to print oldest first.
  std::reverse(lines.begin(), lines.end());
  return lines;
}

// The same hint is said on Ctrl-C and appended to a timeout error.
std::string rollout_goes_on_hint(const GlobalOptions& options) {
  return "hint: the rollout goes on — watch it with " + next_command(options, "status") + " or " +
         next_command(options, "events -f");
}

// What a person reads after "error: {reason}": the last lines the failed
// version logged, and where to go from there.
void explain_failure(CliError& failure, const GlobalOptions& options, const auth::Api& api, const std::string& project,
                     const std::string& app, std::int64_t version, logs::Nanos submitted) {
  const std::vector<std::string> lines = last_logged_lines(api, project, app, submitted);
  if (!lines.empty()) {
    failure.add_guidance("last lines logged by " + app + " during the deploy of v" + std::to_string(version) + ":");
    for (const std::string& line : lines) failure.add_guidance(line);
  }
  std::string next = "hint: " + next_command(options, "logs --since 15m") + " shows more; fix the cause and run " +
                     next_command(options, "deploy") + " again";
  // Rollback is offered only above v1, since v1 has no version before it.
  if (version > 1) next += ", or " + next_command(options, "rollback") + " to the version before";
  failure.add_guidance(std::move(next));
}

void deploy_app(const GlobalOptions& options, const std::optional<std::string>& image_override, bool detach,
                const std::string& timeout, const Output& out) {
  const app::ManifestReading reading = app::read_app_toml();
  const app::AppToml& manifest = reading.manifest;
  app::warn_undeclared_keys(reading.undeclared, out);
  app::note_ignored_app_flag(options, out, manifest.app, "app.toml deploys '" + manifest.app + "'");
  if (!detach) {
    if (const auto warning = timeout_warning(timeout)) out.note(*warning);
  }
  const std::string project = app::resolve_project(options, &manifest);
  const auth::Api api = auth::Api::connect(options);
  // A static site becomes an image by being pushed; that image wins over --image.
  const std::optional<std::string> image = manifest.kind == "static"
                                               ? std::optional(oci::push_static_artifact(api, project, manifest, out))
                                               : image_override;
  const Json body = app::deploy_spec(manifest, image);
  // The time is taken before the post, so the log query's `since` covers everything the new
  // version logs.
  const logs::Nanos submitted = logs::now_from_seconds(auth::now_secs());
  const Json answer = api.post(app::apps_path(project), body);

  const auto id = json_read::string_at(answer, "/metadata/id");
  if (!id) throw CliError::failure("deploy response missing id");
  // A missing version reads as 0, so the failure hint then offers no rollback.
  const std::int64_t version = json_read::int_at(answer, "/status/currentVersion", 0);
  out.event("→ deploying " + manifest.app + " v" + std::to_string(version) + " …",
            Json{{"app", manifest.app}, {"phase", "deploying"}, {"version", version}});
  // A detached deploy returns right after submission; the timeout warning above was skipped for
  // the same reason.
  if (detach) {
    out.note("hint: the rollout goes on in the background — follow it with " + next_command(options, "events -f") +
             " or check " + next_command(options, "status"));
    out.success(Json{{"app", manifest.app}, {"detached", true}, {"id", *id}, {"version", version}});
    return;
  }

  const auto deadline = deploy_deadline(std::chrono::steady_clock::now(), deploy_timeout(timeout));
  // The desired count comes from the manifest's scale and defaults to 1.
  const WaitDisplay display{.desired_replicas = manifest.scale.replicas.value_or(1),
                            .interrupted_hint = rollout_goes_on_hint(options)};
  const Json final_state = wait_for_converge(api, project, *id, deadline, out, display);
  const std::string phase = json_read::string_at(final_state, "/status/phase", "Unknown");
  const auto url = json_read::string_at(final_state, "/status/url");
  if (phase == "Running") {
    out.line("✓ " + manifest.app + " is Running." + (url ? " URL: " + *url : ""));
    out.success(Json{{"app", manifest.app},
                     {"id", *id},
                     {"phase", "Running"},
                     {"url", url ? Json(*url) : Json(nullptr)},
                     {"version", version}});
    return;
  }
  if (phase == "Failed") {
    CliError failure(Exit::DeployFailed, json_read::string_at(final_state, "/status/message", "deploy failed"));
    // The log lookup runs only for human output, so JSON callers get the error without the extra
    // request of up to 3 s.
    if (!out.json()) explain_failure(failure, options, api, project, manifest.app, version, submitted);
    throw failure;
  }
  // Reaching here means the deadline passed in a phase other than Running or Failed.
  CliError timed_out(Exit::Timeout, "app did not converge (last phase: " + phase + ")");
  timed_out.add_guidance(rollout_goes_on_hint(options));
  throw timed_out;
}

}  // namespace

void cmd_deploy(const GlobalOptions& options, const Output& out, const cmd::Deploy& args) {
  deploy_app(options, args.image, args.detach, args.timeout, out);
}

void cmd_launch(const GlobalOptions& options, const Output& out, const cmd::Launch& args) {
  // Launch writes the manifest through init first, then deploys with init's image as the override.
  app::cmd_init(options, out, args.init);
  deploy_app(options, args.init.image, args.detach, args.timeout, out);
}

}  // namespace tovak::deploy
