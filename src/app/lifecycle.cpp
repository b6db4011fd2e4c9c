/*
 * Implements the commands that act on one existing app. Most start with resolve_app_target, send
 * one request under the app's base path, print human lines through out.line or out.text, and end
 * with out.success carrying the platform's JSON answer. cmd_destroy resolves the names itself so
 * it can confirm before logging in. cmd_events can poll repeatedly, and status_lines and
 * release_line format fields with fallbacks so missing data still prints.
 */
#include "app/lifecycle.hpp"

#include <unistd.h>

#include <set>

#include "app/context.hpp"
#include "auth/browser.hpp"
#include "core/cli_error.hpp"
#include "core/files.hpp"
#include "core/interrupt.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tovak::app {

namespace {

// Longer answers are read to their end but only this much is kept: no answer
// that long means yes.
constexpr std::size_t kMaxAnswerBytes = 4096;

}  // namespace

std::string status_lines(const std::string& app, const Json& app_object) {
  using json_read::int_at;
  using json_read::string_at;
  // Every line ends in a newline and the pop_back at the end drops only the last one; this first
  // line is always present, so the string is never empty there.
  std::string lines = "app:      " + app + "\n";
  lines += "phase:    " + string_at(app_object, "/status/phase", "?") + "\n";
  lines += "version:  v" + std::to_string(int_at(app_object, "/status/currentVersion", 0)) + "\n";
  // Ready over desired, e.g. replicasReady 2 and spec.replicas 3 print "replicas: 2/3"; a missing
  // field reads as 0.
  lines += "replicas: " + std::to_string(int_at(app_object, "/status/replicasReady", 0)) + "/" +
           std::to_string(int_at(app_object, "/spec/replicas", 0)) + "\n";
  if (const auto url = string_at(app_object, "/status/url")) lines += "url:      " + *url + "\n";
  if (const auto message = string_at(app_object, "/status/message")) lines += "message:  " + *message + "\n";
  lines.pop_back();
  return lines;
}

std::string release_line(const Json& deployment) {
  using json_read::string_at;
  // Appended piece by piece: GCC 12 at -O3 takes `"v" + <temporary string>`
  // for an overlapping copy (-Wrestrict, a false positive).
  std::string line = "v";
  // Version and outcome are padded to 3 and 10 so the rows of a listing line up; a missing version
  // prints v0 and a missing outcome "?".
  line += pad_end(std::to_string(json_read::int_at(deployment, "/version", 0)), 3);
  line += ' ';
  line += pad_end(string_at(deployment, "/outcome", "?"), 10);
  line += ' ';
  line += string_at(deployment, "/image", "");
  line += "  ";
  line += string_at(deployment, "/createdBy", "");
  return line;
}

void cmd_status(const GlobalOptions& options, const Output& out, const cmd::Status&) {
  const AppTarget target = resolve_app_target(options);
  const Json app_object = target.api.get(target.base);
  out.line(status_lines(target.app, app_object));
  out.success(app_object);
}

void cmd_open(const GlobalOptions& options, const Output& out, const cmd::Open&) {
  const AppTarget target = resolve_app_target(options);
  const Json app_object = target.api.get(target.base);
  const auto url = json_read::string_at(app_object, "/status/url");
  if (!url) throw CliError::not_found("the app has no URL yet");
  out.line(*url);
  // In JSON mode the URL is only reported and no browser starts, so the web-URL check applies only
  // when something would be opened.
  if (!out.json()) {
    // The opener would act on any URL: a local file, a program, an option.
    if (!is_web_url(*url)) {
      throw CliError::failure("refusing to open a URL that is not http:// or https:// — the platform answered '" +
                              *url + "'");
    }
    auth::open_browser(*url);
  }
  out.success(Json{{"url", *url}});
}

void cmd_releases(const GlobalOptions& options, const Output& out, const cmd::Releases&) {
  const AppTarget target = resolve_app_target(options);
  const Json deployments = target.api.get(target.base + "/deployments");
  for (const Json& deployment : json_read::array_at(deployments, "")) out.line(release_line(deployment));
  out.success(deployments);
}

void cmd_rollback(const GlobalOptions& options, const Output& out, const cmd::Rollback& args) {
  const AppTarget target = resolve_app_target(options);
  // Without --to the body carries an explicit null for toVersion rather than leaving the key out.
  const Json body{{"spec", {{"toVersion", args.to ? Json(*args.to) : Json(nullptr)}}}};
  const Json answer = target.api.post(target.base + "/rollback", body);
  // The version printed is the one the answer reports, not the one that was asked for.
  out.line("✓ Rolled back " + target.app + " to v" +
           std::to_string(json_read::int_at(answer, "/status/currentVersion", 0)) + ".");
  out.success(answer);
}

std::string prompt(const Output& out, const std::string& question) {
  out.text(question);
  try {
    // At most kMaxAnswerBytes of the line are kept and surrounding whitespace is trimmed, so " y "
    // counts as yes; a read failure becomes a Failure error.
    return std::string(trim(read_line_from(STDIN_FILENO, kMaxAnswerBytes)));
  } catch (const IoError& failure) {
    throw CliError::failure(std::string("cannot read standard input: ") + failure.what());
  }
}

void cmd_destroy(const GlobalOptions& options, const Output& out, const cmd::Destroy& args) {
  // The confirmation comes before any login or request.
  const auto manifest = load_optional_app_toml();
  const AppToml* loaded = manifest ? &*manifest : nullptr;
  const std::string project = resolve_project(options, loaded);
  const std::string app = resolve_app(options, loaded);
  if (!args.yes) {
    // JSON mode never prompts: without --yes it fails as Usage.
    if (out.json()) throw CliError::usage("refusing to destroy without --yes in --json mode");
    const std::string answer =
        prompt(out, "Destroy app '" + app + "'? This deletes its pods, ingress, and domains. [y/N]: ");
    const std::string lowered = ascii_lower(answer);
    // Only "y" or "yes" in any letter case goes ahead; an empty answer aborts.
    if (lowered != "y" && lowered != "yes") {
      throw CliError::usage("aborted");
    }
  }
  const auth::Api api = auth::Api::connect(options);
  // The id is looked up only after confirmation, so nothing is deleted unless the named app
  // exists.
  const std::string id = app_id_by_name(api, project, app);
  api.del(app_base(project, id));
  out.line("✓ Destroying " + app + " (teardown is level-triggered).");
  out.success(Json{{"app", app}, {"destroying", true}});
}

void cmd_events(const GlobalOptions& options, const Output& out, const cmd::Events& args) {
  const AppTarget target = resolve_app_target(options);
  // Interrupt handling is set up only when following, so that sleep_or_interrupt can handle an
  // interrupt during the wait between polls.
  if (args.follow) catch_interrupts();
  // Each poll fetches the full list again, and `seen` outlives the polls, so only events not
  // printed before are shown.
  std::set<std::string> seen;
  for (;;) {
    const Json events = target.api.get(target.base + "/events");
    for (const Json& event : json_read::array_at(events, "")) {
      const std::string kind = json_read::string_at(event, "/kind", "");
      // The key is "at-kind", e.g. at 42 with kind Started gives "42-Started", so two events with
      // the same time and kind print only once.
      const std::string key = std::to_string(json_read::int_at(event, "/at", 0)) + "-" + kind;
      if (!seen.insert(key).second) continue;
      if (out.json()) {
        out.out() << compact_json(event) << '\n';
      } else {
        out.text(kind + "  " + json_read::string_at(event, "/message", "") + "\n");
      }
    }
    // Flushed each round so followed output appears before the two-second wait.
    out.out().flush();
    if (!args.follow) break;
    sleep_or_interrupt(std::chrono::seconds(2));
  }
  // The count is the number of distinct keys seen over all polls.
  out.success(Json{{"app", target.app}, {"count", seen.size()}});
}

}  // namespace tovak::app
