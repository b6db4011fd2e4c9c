// Apps: create-or-update with a deployment per request, the deployment
// history, rollback, scale, destroy, one-off runs, and the reconciler that
// moves each of them through its phases and narrates as it goes.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "database.hpp"
#include "site_layer.hpp"

namespace platform {

Json list_apps(const Database& db, const Settings& settings, const std::string& project);
Json get_app(const Database& db, const Settings& settings, const std::string& project, const std::string& app_id);
// The status code (201 for a new app, 200 for a new version) and the app.
std::pair<int, Json> deploy_app(const Database& db, const Settings& settings, const std::string& project,
                                const std::string& account, const Json& body);
Json list_deployments(const Database& db, const std::string& project, const std::string& app_id);
Json rollback_app(const Database& db, const Settings& settings, const std::string& project, const std::string& app_id,
                  const std::string& account, const Json& body);
Json scale_app(const Database& db, const Settings& settings, const std::string& project, const std::string& app_id,
               const Json& body);
Json destroy_app(const Database& db, const Settings& settings, const std::string& project, const std::string& app_id);
Json list_events(const Database& db, const std::string& project, const std::string& app_id);
Json start_run(const Database& db, const std::string& project, const std::string& app_id, const std::string& account,
               const Json& body);
Json list_runs(const Database& db, const std::string& project, const std::string& app_id);

// An image the platform pretends cannot run: its repository name contains
// "fail", or its tag is "broken".
bool image_cannot_run(std::string_view image);

// Whether the engine runs an app of this spec itself; the reconciler
// narrates every other app and its runs.
using RunsItself = std::function<bool(const Json& spec)>;

struct PullJob {
  std::string image;
  std::int64_t version = 0;
};
// Apps whose image pull is due now, by app id: the image to look for and the
// version pulling it, whose site folder a static site is unpacked into.
std::map<std::string, PullJob> pulls_due(const Database& db, const Settings& settings, std::int64_t now,
                                         const RunsItself& runs_itself);
// A verdict always belongs to the app's current version: only the reconciler
// moves an app into Pulling, and a deploy made while the pull ran leaves the
// app Pending, a phase that reads no verdict.
struct PullVerdict {
  // Why the image cannot be pulled; absent when it can.
  std::optional<std::string> failure;
  // The files of a static site, already in the deployment's site folder.
  std::optional<UnpackedSite> site;
};
using PullVerdicts = std::map<std::string, PullVerdict>;
// One step of every app and run whose current phase has lasted long enough.
// Returns the site folders nothing refers to any more, to be set aside once
// the transaction is committed.
std::vector<std::filesystem::path> reconcile_apps(const Database& db, const Settings& settings, std::int64_t now,
                                                  const PullVerdicts& pulls, const RunsItself& runs_itself);

// What an engine that runs apps reads and writes of them.
struct AppView {
  std::string id;
  std::string project;
  std::string name;
  Json spec;
  std::int64_t version = 0;
  // The version whose replicas answer the app's URL; 0 before the first.
  std::int64_t serving = 0;
  std::string phase;
  std::int64_t phase_since = 0;
  std::int64_t ready = 0;
};
std::vector<AppView> engine_apps(const Database& db, const RunsItself& runs_itself);
// Moves the app into `phase` with an event; Running and Failed also settle
// the deployment's outcome.
void set_phase(const Database& db, const std::string& app_id, const std::string& phase, const std::string& message,
               std::int64_t now, const std::string& level = "event");
// An event of the app's timeline, also a row of its logs.
void record_event(const Database& db, const std::string& app_id, const std::string& kind, const std::string& message,
                  std::int64_t now, const std::string& level = "event");
void set_ready(const Database& db, const std::string& app_id, std::int64_t ready, std::int64_t now);
void set_serving(const Database& db, const std::string& app_id, std::int64_t version);
// The end of a teardown: the app's row goes, with an event.
void delete_app(const Database& db, const std::string& app_id, std::int64_t now);
std::optional<Json> deployment_spec(const Database& db, const std::string& app_id, std::int64_t version);
// A replica's environment: the spec's `env`, then the app's secrets, then
// PORT for an app with an HTTP port.
std::vector<std::pair<std::string, std::string>> app_environment(const Database& db, const std::string& project,
                                                                 const std::string& app_name, const Json& spec);

struct RunView {
  std::string id;
  std::string app_id;
  std::string project;
  std::string app;
  std::string name;
  std::string image;
  Json command;
  Json app_spec;
  std::int64_t created_at = 0;
};
std::vector<RunView> running_runs(const Database& db);
// Records the run's end: Succeeded for 0, Failed otherwise, with a log row
// carrying the exit code and the reason, if any.
void finish_run(const Database& db, const RunView& run, std::int64_t exit_code, std::int64_t now,
                const std::string& reason = {});

}  // namespace platform
