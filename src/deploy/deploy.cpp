#include "deploy/deploy.hpp"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "app/context.hpp"
#include "app/manifest.hpp"
#include "app/manifest_commands.hpp"
#include "app/spec.hpp"
#include "core/cli_error.hpp"
#include "core/environment.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "oci/static_artifact.hpp"

namespace tovak::deploy {

namespace {

constexpr std::chrono::seconds kPollPause{2};
constexpr std::chrono::seconds kFallbackTimeout{300};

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

// One line on standard error, redrawn in place while a deploy waits, for
// people at a terminal. It never reaches standard output or a pipe, and is
// wiped before any other line is printed.
class ProgressIndicator {
 public:
  explicit ProgressIndicator(const Output& out)
      : enabled_(!out.json() && progress_line_enabled(progress_environment(), ::isatty(STDERR_FILENO) == 1)),
        started_(std::chrono::steady_clock::now()) {}
  ProgressIndicator(const ProgressIndicator&) = delete;
  ProgressIndicator& operator=(const ProgressIndicator&) = delete;
  ~ProgressIndicator() { clear(); }

  void set_phase(std::string phase) { phase_ = std::move(phase); }

  void clear() {
    if (!enabled_ || !drawn_) return;
    std::cerr << "\r\x1b[2K" << std::flush;
    drawn_ = false;
  }

  // Waits, redrawing the line a few times a second.
  void wait(std::chrono::steady_clock::duration pause) {
    if (!enabled_) {
      std::this_thread::sleep_for(pause);
      return;
    }
    const auto until = std::chrono::steady_clock::now() + pause;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      draw();
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kRedraw));
    }
  }

 private:
  static constexpr std::chrono::milliseconds kRedraw{125};

  void draw() {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
    std::cerr << "\r\x1b[2K" << progress_text(phase_, elapsed, frame_++) << std::flush;
    drawn_ = true;
  }

  bool enabled_;
  bool drawn_ = false;
  unsigned frame_ = 0;
  std::string phase_ = "Submitted";
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

std::string convergence_line(const Json& app_object) {
  const AppStatus status = read_status(app_object);
  std::string line = status.phase + " (" + std::to_string(status.ready) + " ready)";
  if (!status.message.empty()) line += " — " + status.message;
  return line;
}

std::chrono::seconds deploy_timeout(const std::string& text) {
  const auto seconds = app::parse_duration_secs(text);
  if (!seconds) return kFallbackTimeout;
  return std::chrono::seconds(std::max<std::int64_t>(*seconds, 1));
}

std::chrono::steady_clock::time_point deploy_deadline(std::chrono::steady_clock::time_point now,
                                                      std::chrono::seconds timeout) {
  const auto latest = std::chrono::steady_clock::time_point::max();
  // Compared in whole seconds, which cannot overflow, before converting.
  if (timeout >= std::chrono::duration_cast<std::chrono::seconds>(latest - now)) return latest;
  return now + timeout;
}

ProgressEnvironment progress_environment() { return {env_text("NO_COLOR"), env_text("TERM"), env_text("CI")}; }

bool progress_line_enabled(const ProgressEnvironment& env, bool stderr_is_terminal) {
  const auto set = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  return stderr_is_terminal && set(env.term) && *env.term != "dumb" && !set(env.no_color) && !set(env.ci);
}

std::string progress_text(const std::string& phase, std::chrono::seconds elapsed, unsigned frame) {
  static constexpr const char* kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  return std::string(kSpinner[frame % std::size(kSpinner)]) + " " + terminal_safe(phase) + " · " +
         std::to_string(elapsed.count()) + "s";
}

Json wait_for_converge(const auth::Api& api, const std::string& project, const std::string& app_id,
                       std::chrono::steady_clock::time_point deadline, const Output& out) {
  ProgressIndicator indicator(out);
  std::string last;
  for (;;) {
    Json app_object = api.get(app::app_base(project, app_id));
    const AppStatus status = read_status(app_object);
    const std::string line = convergence_line(app_object);
    if (line != last) {
      indicator.clear();
      out.event("  " + line,
                Json{{"message", status.message}, {"phase", status.phase}, {"replicasReady", status.ready}});
      last = line;
    }
    if (status.phase == "Running" || status.phase == "Failed") return app_object;
    if (std::chrono::steady_clock::now() >= deadline) return app_object;
    indicator.set_phase(status.phase);
    indicator.wait(kPollPause);
  }
}

namespace {

void deploy_app(const GlobalOptions& options, const std::optional<std::string>& image_override, bool detach,
                const std::string& timeout, const Output& out) {
  const app::AppToml manifest = app::load_app_toml();
  const std::string project = app::resolve_project(options, &manifest);
  const auth::Api api = auth::Api::connect(options);
  // A static site becomes an image by being pushed; that image wins over --image.
  const std::optional<std::string> image = manifest.kind == "static"
                                               ? std::optional(oci::push_static_artifact(api, project, manifest, out))
                                               : image_override;
  const Json body = app::deploy_spec(manifest, image);
  const Json answer = api.post(app::apps_path(project), body);

  const auto id = json_read::id_at(answer, "/metadata/id");
  if (!id) throw CliError::failure("deploy response missing id");
  const std::int64_t version = json_read::int_at(answer, "/status/currentVersion", 0);
  out.event("→ deploying " + manifest.app + " v" + std::to_string(version) + " …",
            Json{{"app", manifest.app}, {"phase", "deploying"}, {"version", version}});
  if (detach) {
    out.success(Json{{"app", manifest.app}, {"detached", true}, {"id", *id}, {"version", version}});
    return;
  }

  const auto deadline = deploy_deadline(std::chrono::steady_clock::now(), deploy_timeout(timeout));
  const Json final_state = wait_for_converge(api, project, *id, deadline, out);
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
    throw CliError(Exit::DeployFailed, json_read::string_at(final_state, "/status/message", "deploy failed"));
  }
  throw CliError(Exit::Timeout, "app did not converge (last phase: " + phase + ")");
}

}  // namespace

void cmd_deploy(const GlobalOptions& options, const Output& out, const cmd::Deploy& args) {
  deploy_app(options, args.image, args.detach, args.timeout, out);
}

void cmd_launch(const GlobalOptions& options, const Output& out, const cmd::Launch& args) {
  app::cmd_init(options, out, args.init);
  deploy_app(options, args.init.image, args.detach, args.timeout, out);
}

}  // namespace tovak::deploy
