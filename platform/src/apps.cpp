/*
 * Manages the lifecycle of apps stored in the database. Request handlers validate specs and write
 * app and deployment rows, and `reconcile_apps` then moves each app forward by one phase per call:
 * Pending → Pulling → Starting → Running, with Scaling and Terminating as side paths. Apps that
 * `runs_itself` accepts are skipped by that simulated stepping and are returned by `engine_apps`
 * instead; their state is driven from outside through `set_phase`, `set_ready`, `set_serving`,
 * `record_event` and `delete_app`. Phase changes go through `enter`, which saves the row and
 * narrates both an event and a log line. Each deployment row stays 'rolling' until
 * `finish_deployment` marks it succeeded, failed or superseded.
 */
#include "apps.hpp"

#include <algorithm>
#include <set>

#include "crypto.hpp"
#include "hosts.hpp"
#include "logs.hpp"
#include "site_store.hpp"
#include "store.hpp"

namespace platform {

namespace {

// Upper bound checked by `replicas_of`. Zero replicas is allowed and reads as "scaled to zero".
constexpr std::int64_t kMaxReplicas = 20;
// The column order must match the positional indexes 0–10 in `read_app` and the INSERT in
// `deploy_app`. `engine_apps` appends `serving_version` after these, so it is read as index 11.
constexpr const char* kAppColumns =
    "id, project_id, name, spec, current_version, phase, phase_since, replicas_ready, message, created_at, updated_at";

// In-memory copy of one apps row. `start_deployment`, `enter` and the step functions change it,
// and `save_state` writes it back. The id, project, name and created_at fields are never written
// back.
struct AppRecord {
  std::string id;
  std::string project;
  std::string name;
  Json spec;
  std::int64_t version = 0;
  std::string phase;
  std::int64_t phase_since = 0;
  std::int64_t ready = 0;
  std::string message;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // A missing `replicas` counts as 1 and a missing `kind` as "web". These are the same defaults
  // `validate_spec` and `replicas_of` apply.
  std::int64_t replicas() const { return spec.value("replicas", std::int64_t{1}); }
  std::string image() const { return spec.value("image", ""); }
  std::string kind() const { return spec.value("kind", "web"); }
  // The version is part of the pod name, so each deployment logs under new pod names. For example,
  // name "api" at version 3 with ordinal 0 gives "pod-api-v3-0".
  std::string pod(std::int64_t ordinal) const {
    return "pod-" + name + "-v" + std::to_string(version) + "-" + std::to_string(ordinal);
  }
};

// Fields are filled by position in `kAppColumns` order, and the stored spec text is parsed back
// into JSON.
AppRecord read_app(const Statement& row) {
  return AppRecord{row.text(0),    row.text(1),    row.text(2), Json::parse(row.text(3)), row.integer(4), row.text(5),
                   row.integer(6), row.integer(7), row.text(8), row.integer(9),           row.integer(10)};
}

// Matches on both project and id, so an id that belongs to another project yields nullopt.
std::optional<AppRecord> find_app(const Database& db, const std::string& project, const std::string& app_id) {
  Statement row = db.prepare(std::string("SELECT ") + kAppColumns + " FROM apps WHERE project_id = ? AND id = ?");
  row.bind(1, project).bind(2, app_id);
  if (!row.step()) return std::nullopt;
  return read_app(row);
}

// Checks the project before looking up the app, so a missing project is reported ahead of the
// app's 404.
AppRecord require_app(const Database& db, const std::string& project, const std::string& app_id) {
  require_project(db, project);
  auto app = find_app(db, project, app_id);
  if (!app) throw ApiError(404, "app '" + app_id + "' not found in project " + project);
  return std::move(*app);
}

// Has no project scope. The engine callbacks below use it because they receive only an app id.
AppRecord require_app_by_id(const Database& db, const std::string& app_id) {
  Statement row = db.prepare(std::string("SELECT ") + kAppColumns + " FROM apps WHERE id = ?");
  row.bind(1, app_id);
  if (!row.step()) throw ApiError(404, "app '" + app_id + "' not found");
  return read_app(row);
}

// Only web and static apps get a `url` in their status.
bool serves_http(const AppRecord& app) { return app.kind() == "web" || app.kind() == "static"; }

// `lastTransitionAt` comes from `phase_since`, the moment the current phase or message was last
// set.
Json app_json(const AppRecord& app, const Settings& settings) {
  Json status{{"phase", app.phase},
              {"currentVersion", app.version},
              {"replicasReady", app.ready},
              {"message", app.message},
              {"lastTransitionAt", rfc3339(app.phase_since)}};
  if (serves_http(app)) status["url"] = app_url(settings, app.project, app.name);
  return Json{{"metadata",
               {{"id", app.id},
                {"project", app.project},
                {"createdAt", rfc3339(app.created_at)},
                {"updatedAt", rfc3339(app.updated_at)}}},
              {"spec", app.spec},
              {"status", status}};
}

// Writes every mutable field at once, so callers set `updated_at` and the other fields on the
// record before calling.
void save_state(const Database& db, const AppRecord& app) {
  db.prepare(
        "UPDATE apps SET spec = ?, current_version = ?, phase = ?, phase_since = ?, replicas_ready = ?, "
        "message = ?, updated_at = ? WHERE id = ?")
      .bind(1, app.spec.dump())
      .bind(2, app.version)
      .bind(3, app.phase)
      .bind(4, app.phase_since)
      .bind(5, app.ready)
      .bind(6, app.message)
      .bind(7, app.updated_at)
      .bind(8, app.id)
      .run();
}

// Records an event in the app's timeline and the same line in the log
// store, as the reconciler's narration.
void narrate(const Database& db, const AppRecord& app, const std::string& kind, const std::string& message,
             std::int64_t now, const std::string& level = "event") {
  // Reads the app's latest event time, which is NULL when the app has no events yet.
  Statement last = db.prepare("SELECT max(at) FROM events WHERE app_id = ?");
  last.bind(1, app.id).step();
  // The client tells events apart by time and kind: keep times distinct.
  const std::int64_t at = last.is_null(0) ? now : std::max(now, last.integer(0) + 1);
  db.prepare("INSERT INTO events(app_id, at, kind, message, version) VALUES(?, ?, ?, ?, ?)")
      .bind(1, app.id)
      .bind(2, at)
      .bind(3, kind)
      .bind(4, message)
      .bind(5, app.version)
      .run();
  // The row is tagged with the project, app name and app id so that logs can be filtered per app.
  LogRow row =
      platform_row(at, "reconciler", level, kind + ": " + message, Json{{"version", app.version}, {"kind", kind}});
  row.project = app.project;
  row.app = app.name;
  row.resource = app.id;
  append_log(db, row);
}

// What the app's own process prints.
void container_line(const Database& db, const AppRecord& app, std::int64_t ordinal, const std::string& stream,
                    const std::string& level, const std::string& message, std::int64_t now) {
  // Logs under the pod name built from the current version and the ordinal.
  append_log(db, container_row(now, app.project, app.name, app.pod(ordinal),
                               app.kind() == "static" ? "static" : app.kind(), ordinal, stream, level, message));
}

// Looks up the project secret named "app-<name>" and returns only its key names; the values are
// not read. The result is empty when no such secret exists.
std::vector<std::string> secret_keys(const Database& db, const std::string& project, const std::string& app_name) {
  Statement secret = db.prepare("SELECT data FROM secrets WHERE project_id = ? AND name = ?");
  secret.bind(1, project).bind(2, "app-" + app_name);
  std::vector<std::string> keys;
  if (secret.step()) {
    const Json data = Json::parse(secret.text(0));
    for (const auto& [key, value] : data.items()) keys.push_back(key);
  }
  return keys;
}

// Returns 1 when `replicas` is absent. A non-integer, or a value outside 0–20, is rejected with
// 422; for example, 21 gives "replicas must be between 0 and 20, got 21".
std::int64_t replicas_of(const Json& spec) {
  if (!spec.contains("replicas")) return 1;
  if (!spec["replicas"].is_number_integer()) throw ApiError(422, "`replicas` must be an integer");
  const auto replicas = spec["replicas"].get<std::int64_t>();
  if (replicas < 0 || replicas > kMaxReplicas) {
    throw ApiError(
        422, "replicas must be between 0 and " + std::to_string(kMaxReplicas) + ", got " + std::to_string(replicas));
  }
  return replicas;
}

// Checks name, image, kind, replicas, httpPort and env in that order and throws 422 at the first
// problem. It returns nothing when the spec passes.
void validate_spec(const Json& spec) {
  const std::string name = spec.value("name", "");
  if (!is_dns_label(name)) {
    throw ApiError(422,
                   "app name '" + name + "' must be a DNS label: lower-case letters, digits and dashes, at most 63");
  }
  // `image` must be present, be a string and be non-empty.
  if (!spec.contains("image") || !spec["image"].is_string() || spec["image"].get<std::string>().empty()) {
    throw ApiError(422, "`image` is required");
  }
  const std::string kind = spec.value("kind", "web");
  if (kind != "web" && kind != "worker" && kind != "cron" && kind != "static") {
    throw ApiError(422, "unknown kind '" + kind + "' — use web, worker, cron or static");
  }
  replicas_of(spec);
  // `httpPort` is optional for worker, cron and static apps but required for web apps. When
  // present, it must be an integer from 1 to 65535.
  if (spec.contains("httpPort")) {
    const Json& port = spec["httpPort"];
    if (!port.is_number_integer() || port.get<std::int64_t>() < 1 || port.get<std::int64_t>() > 65535) {
      throw ApiError(422, "httpPort must be a TCP port (1-65535)");
    }
  } else if (kind == "web") {
    throw ApiError(422, "a web app needs httpPort");
  }
  // Each env key must pass `is_env_name`, and each value must be a string; numbers and booleans
  // are rejected.
  if (spec.contains("env")) {
    if (!spec["env"].is_object()) throw ApiError(422, "`env` must be an object of strings");
    for (const auto& [key, value] : spec["env"].items()) {
      if (!is_env_name(key))
        throw ApiError(422, "env name '" + key + "' is not an environment variable name (letters, digits, _)");
      if (!value.is_string()) throw ApiError(422, "env " + key + " must be a string");
    }
  }
}

// Starts a new version of `app` from `spec`: the previous rollout, if still
// going, is superseded, and every replica restarts in place.
void start_deployment(const Database& db, AppRecord& app, const Json& spec, const std::string& account,
                      std::optional<std::int64_t> rollback_of, std::int64_t now) {
  // Marks every rolling deployment of the app as superseded before inserting the new one as
  // 'rolling', so the new version ends up as the app's only rolling deployment.
  db.prepare("UPDATE deployments SET outcome = 'superseded' WHERE app_id = ? AND outcome = 'rolling'")
      .bind(1, app.id)
      .run();
  // New apps are inserted at version 0, so their first deployment becomes v1.
  app.version += 1;
  app.spec = spec;
  app.phase = "Pending";
  app.phase_since = now;
  // Resetting `ready` to 0 makes every replica start again under the new version's pod names.
  app.ready = 0;
  app.message = "scheduling " + std::to_string(app.replicas()) + " replica(s)";
  app.updated_at = now;
  // Saves the secret key names as they are at deploy time. They are stored as a JSON array in the
  // deployment row and shown by `list_deployments`.
  const Json keys = secret_keys(db, app.project, app.name);
  db.prepare(
        "INSERT INTO deployments(app_id, version, spec, created_by, created_at, outcome, rollback_of, secret_keys) "
        "VALUES(?, ?, ?, ?, ?, 'rolling', ?, ?)")
      .bind(1, app.id)
      .bind(2, app.version)
      .bind(3, spec.dump())
      .bind(4, account)
      .bind(5, now)
      .bind(6, rollback_of)
      .bind(7, keys.dump())
      .run();
  // Persists the new version and Pending phase before narrating, so the event is recorded under
  // the new version.
  save_state(db, app);
  // For a rollback the message reads, for example, "v6 rolls back to the snapshot of v3";
  // otherwise it names the version, the image and the account.
  narrate(db, app, "DeploymentCreated",
          rollback_of
              ? "v" + std::to_string(app.version) + " rolls back to the snapshot of v" + std::to_string(*rollback_of)
              : "v" + std::to_string(app.version) + " of " + app.image() + " by " + account,
          now);
}

// Only touches the current version's row while it is still 'rolling'. A deployment that already
// finished or was superseded keeps its outcome, so repeated calls change nothing.
void finish_deployment(const Database& db, const AppRecord& app, const std::string& outcome) {
  db.prepare("UPDATE deployments SET outcome = ? WHERE app_id = ? AND version = ? AND outcome = 'rolling'")
      .bind(1, outcome)
      .bind(2, app.id)
      .bind(3, app.version)
      .run();
}

// Sets the phase and message, stamps `phase_since` and `updated_at` with now, saves, and narrates
// with the phase as the event kind. Resetting `phase_since` means `reconcile_apps` picks the app
// up again only after one more `settings.step`.
void enter(const Database& db, AppRecord& app, std::string phase, std::string message, std::int64_t now,
           const std::string& level = "event") {
  app.phase = std::move(phase);
  app.message = std::move(message);
  app.phase_since = now;
  app.updated_at = now;
  save_state(db, app);
  narrate(db, app, app.phase, app.message, now, level);
}

// For example, ready 2 with 3 replicas gives "2/3 replicas ready".
std::string ready_message(const AppRecord& app) {
  if (app.replicas() == 0) return "scaled to zero";
  return std::to_string(app.ready) + "/" + std::to_string(app.replicas()) + " replicas ready";
}

// Starts one replica per call. The ordinal is the current ready count, so replicas come up as 0,
// 1, 2 and so on. When the spec has no `httpPort`, "8080" appears in the listening line.
void start_replica(const Database& db, AppRecord& app, std::int64_t now) {
  const std::int64_t ordinal = app.ready;
  const auto keys = secret_keys(db, app.project, app.name);
  if (!keys.empty()) {
    std::string names;
    for (const auto& key : keys) names += (names.empty() ? "" : ", ") + key;
    container_line(db, app, ordinal, "stdout", "info",
                   "loaded " + std::to_string(keys.size()) + " secret(s) from app-" + app.name + ": " + names, now);
  }
  const std::string port = app.spec.contains("httpPort") ? app.spec["httpPort"].dump() : "8080";
  container_line(db, app, ordinal, "stdout", "info",
                 app.kind() == "worker" ? "worker started, waiting for jobs" : "listening on :" + port, now);
  app.ready += 1;
}

// Advances the app by one phase per call. Pending moves straight to Pulling. Pulling waits for
// this app's entry in `pulls`; with no verdict for the app id, nothing changes on this call.
void step_app(const Database& db, const Settings& settings, AppRecord& app, std::int64_t now, const PullVerdicts& pulls,
              std::vector<std::filesystem::path>& unused_sites) {
  if (app.phase == "Pending") {
    enter(db, app, "Pulling", "pulling " + app.image(), now);
  } else if (app.phase == "Pulling") {
    const auto verdict = pulls.find(app.id);
    if (verdict == pulls.end()) return;
    // A failed pull ends the rollout: the app enters Failed and the deployment is marked failed.
    if (verdict->second.failure) {
      enter(db, app, "Failed", *verdict->second.failure, now, "error");
      finish_deployment(db, app, "failed");
      return;
    }
    // When the verdict carries an unpacked site, it is recorded against this version before the
    // app moves to Starting.
    if (const auto& site = verdict->second.site) {
      record_site(db, app.id, app.version, *site);
      narrate(db, app, "SiteUnpacked",
              std::to_string(site->file_digests.size()) + " file(s), " + std::to_string(site->bytes) + " bytes", now);
    }
    enter(db, app, "Starting", "starting " + std::to_string(app.replicas()) + " replica(s)", now);
  } else if (app.phase == "Starting" || app.phase == "Scaling") {
    // The image check runs only in Starting, so scaling an app that is already running never fails
    // on its image.
    if (app.phase == "Starting" && image_cannot_run(app.image())) {
      container_line(db, app, 0, "stderr", "error", "fatal: cannot start: exec format error", now);
      enter(db, app, "Failed", "container exited with code 1 (CrashLoopBackOff) — " + app.image() + " cannot run", now,
            "error");
      finish_deployment(db, app, "failed");
      return;
    }
    // Moves `ready` one step toward `replicas` on each call. For example, with 3 replicas and
    // ready 0, the third call reaches 3 and enters Running; scaling from 3 to 1 drops to 2 first
    // and then reaches 1. If `ready` already equals `replicas`, the app enters Running at once.
    if (app.ready < app.replicas())
      start_replica(db, app, now);
    else if (app.ready > app.replicas())
      app.ready -= 1;
    if (app.ready == app.replicas()) {
      enter(db, app, "Running", ready_message(app), now);
      finish_deployment(db, app, "succeeded");
      // Once running, site records of other versions are dropped, and the paths returned for them
      // are added to `unused_sites` for the caller.
      const auto others = keep_only_site_version(db, settings.data_dir, app.id, app.version);
      unused_sites.insert(unused_sites.end(), others.begin(), others.end());
    } else {
      app.message = ready_message(app);
      app.phase_since = now;
      app.updated_at = now;
      save_state(db, app);
    }
  } else if (app.phase == "Terminating") {
    // The event is narrated and the site path collected before the app row is deleted; event rows
    // for the app are not deleted here.
    narrate(db, app, "Destroyed", "pods, ingress and domains removed", now);
    unused_sites.push_back(app_sites(settings.data_dir, app.id));
    db.prepare("DELETE FROM apps WHERE id = ?").bind(1, app.id).run();
  }
}

void step_runs(const Database& db, const Settings& settings, std::int64_t now, const RunsItself& runs_itself) {
  // Runs created at or before two step intervals ago are finished. For example, with a 1 s step
  // and now at 10 s, runs created at 8 s or earlier finish.
  const std::int64_t due = now - 2 * std::chrono::duration_cast<std::chrono::nanoseconds>(settings.step).count();
  for (const RunView& run : running_runs(db)) {
    if (runs_itself(run.app_spec) || run.created_at > due) continue;
    // A run exits with 1 if its image cannot run or its command starts with "false", and with 0
    // otherwise.
    const bool fails = image_cannot_run(run.image) || (!run.command.empty() && run.command[0] == "false");
    finish_run(db, run, fails ? 1 : 0, now);
  }
}

// The part of an image reference between the registry host and the tag or
// digest, and the tag ("" for a digest reference).
std::pair<std::string, std::string> repository_and_tag(std::string_view image) {
  // Cuts off anything after '@'. A colon counts as a tag separator only when there is no digest
  // and no '/' follows it, so a registry port stays in the name. For example, "reg:5000/web:1.2"
  // gives ("reg:5000/web", "1.2"), and "reg:5000/web" gives ("reg:5000/web", ""). With a digest,
  // the tag is always empty, even for "web:1@…".
  const std::size_t at = image.find('@');
  std::string_view name = image.substr(0, at);
  std::string tag;
  const std::size_t colon = name.rfind(':');
  if (at == std::string_view::npos && colon != std::string_view::npos &&
      name.find('/', colon) == std::string_view::npos) {
    tag = std::string(name.substr(colon + 1));
    name = name.substr(0, colon);
  }
  return {std::string(name), tag};
}

}  // namespace

// Returns true when the lower-cased repository contains "fail" anywhere, or when the tag is
// exactly "broken". The tag check is case-sensitive; for example, "Org/FailFast:1" and
// "app:broken" both match.
bool image_cannot_run(std::string_view image) {
  auto [repository, tag] = repository_and_tag(image);
  std::transform(repository.begin(), repository.end(), repository.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return repository.find("fail") != std::string::npos || tag == "broken";
}

// Returns all apps of the project, oldest first.
Json list_apps(const Database& db, const Settings& settings, const std::string& project) {
  require_project(db, project);
  Statement rows =
      db.prepare(std::string("SELECT ") + kAppColumns + " FROM apps WHERE project_id = ? ORDER BY created_at");
  rows.bind(1, project);
  Json apps = Json::array();
  while (rows.step()) apps.push_back(app_json(read_app(rows), settings));
  return apps;
}

Json get_app(const Database& db, const Settings& settings, const std::string& project, const std::string& app_id) {
  return app_json(require_app(db, project, app_id), settings);
}

// Creates or updates an app by its name. An existing app keeps its id and is refused with 409
// while Terminating. A new app is inserted at version 0 in Pending, and `start_deployment` then
// makes it v1. Returns 200 for an existing app and 201 for a new one.
std::pair<int, Json> deploy_app(const Database& db, const Settings& settings, const std::string& project,
                                const std::string& account, const Json& body) {
  require_project(db, project);
  const Json& spec = spec_of(body);
  validate_spec(spec);
  const std::string name = spec["name"].get<std::string>();
  const std::int64_t now = now_ns();
  Statement existing =
      db.prepare(std::string("SELECT ") + kAppColumns + " FROM apps WHERE project_id = ? AND name = ?");
  existing.bind(1, project).bind(2, name);
  const bool found = existing.step();
  AppRecord app;
  if (found) {
    app = read_app(existing);
    if (app.phase == "Terminating") {
      throw ApiError(409, "app '" + name + "' is being destroyed — wait for the teardown to finish, then deploy again");
    }
  } else {
    // These starting values match the literals in the INSERT below.
    app = AppRecord{random_id("app"), project, name, spec, 0, "Pending", now, 0, "", now, now};
    db.prepare(std::string("INSERT INTO apps(") + kAppColumns + ") VALUES(?, ?, ?, ?, 0, 'Pending', ?, 0, '', ?, ?)")
        .bind(1, app.id)
        .bind(2, project)
        .bind(3, name)
        .bind(4, spec.dump())
        .bind(5, now)
        .bind(6, now)
        .bind(7, now)
        .run();
  }
  // An existing app restarts from Pending in whatever phase it was in, including Running or
  // Failed.
  start_deployment(db, app, spec, account, std::nullopt, now);
  return {found ? 200 : 201, app_json(app, settings)};
}

// Returns deployments newest first. `rollbackOf` is present only when the deployment was a
// rollback.
Json list_deployments(const Database& db, const std::string& project, const std::string& app_id) {
  require_app(db, project, app_id);
  Statement rows = db.prepare(
      "SELECT version, spec, created_by, created_at, outcome, rollback_of, secret_keys FROM deployments "
      "WHERE app_id = ? ORDER BY version DESC");
  rows.bind(1, app_id);
  Json deployments = Json::array();
  while (rows.step()) {
    const Json spec = Json::parse(rows.text(1));
    Json deployment{{"version", rows.integer(0)},
                    {"image", spec.value("image", "")},
                    {"createdBy", rows.text(2)},
                    {"createdAt", rfc3339(rows.integer(3))},
                    {"outcome", rows.text(4)},
                    {"secretKeys", Json::parse(rows.text(6))},
                    {"spec", spec}};
    if (const auto from = rows.optional_integer(5)) deployment["rollbackOf"] = *from;
    deployments.push_back(std::move(deployment));
  }
  return deployments;
}

// Without `toVersion`, picks the newest succeeded deployment other than the current one. With
// `toVersion`, takes that version whatever its outcome. Either way the target's spec is redeployed
// as a new version; for example, current v5 with last success v3 starts v6 using v3's spec.
Json rollback_app(const Database& db, const Settings& settings, const std::string& project, const std::string& app_id,
                  const std::string& account, const Json& body) {
  AppRecord app = require_app(db, project, app_id);
  if (app.phase == "Terminating") throw ApiError(409, "app '" + app.name + "' is being destroyed");
  // A missing or null `toVersion` selects the automatic choice.
  const Json& wanted = spec_of(body).contains("toVersion") ? spec_of(body)["toVersion"] : Json(nullptr);
  Statement target = db.prepare(
      wanted.is_null()
          ? "SELECT version, spec FROM deployments WHERE app_id = ? AND outcome = 'succeeded' AND version <> ? "
            "ORDER BY version DESC LIMIT 1"
          : "SELECT version, spec FROM deployments WHERE app_id = ? AND version = ? AND version <> ?");
  target.bind(1, app_id);
  if (wanted.is_null()) {
    target.bind(2, app.version);
  } else {
    if (!wanted.is_number_integer()) throw ApiError(422, "`toVersion` must be an integer or null");
    if (wanted.get<std::int64_t>() == app.version) {
      throw ApiError(409, "v" + std::to_string(app.version) + " is already the current version");
    }
    target.bind(2, wanted.get<std::int64_t>()).bind(3, app.version);
  }
  // No automatic target gives 409, while an explicit version that does not exist gives 404.
  if (!target.step()) {
    if (wanted.is_null()) throw ApiError(409, "no earlier successful release of '" + app.name + "' to roll back to");
    throw ApiError(404, "app '" + app.name + "' has no version " + wanted.dump());
  }
  const std::int64_t from = target.integer(0);
  const Json spec = Json::parse(target.text(1));
  start_deployment(db, app, spec, account, from, now_ns());
  return app_json(app, settings);
}

// Changes the spec in place without creating a new version or deployment row. `cpuMillis` and
// `memoryMb` are copied only when `size` is also given.
Json scale_app(const Database& db, const Settings& settings, const std::string& project, const std::string& app_id,
               const Json& body) {
  AppRecord app = require_app(db, project, app_id);
  if (app.phase == "Terminating") throw ApiError(409, "app '" + app.name + "' is being destroyed");
  const Json& patch = spec_of(body);
  if (!patch.contains("replicas") && !patch.contains("size"))
    throw ApiError(422, "nothing to scale: give replicas or size");
  std::string change;
  if (patch.contains("replicas")) {
    const std::int64_t replicas = replicas_of(patch);
    change = "replicas " + std::to_string(app.replicas()) + " → " + std::to_string(replicas);
    app.spec["replicas"] = replicas;
  }
  if (patch.contains("size")) {
    if (!patch["size"].is_string()) throw ApiError(422, "`size` must be a string");
    app.spec["size"] = patch["size"];
    for (const char* resource : {"cpuMillis", "memoryMb"}) {
      if (patch.contains(resource)) app.spec[resource] = patch[resource];
    }
    // For example, the change text can read "replicas 2 → 4, size large".
    change += (change.empty() ? "" : ", ") + std::string("size ") + patch["size"].get<std::string>();
  }
  const std::int64_t now = now_ns();
  app.updated_at = now;
  save_state(db, app);
  narrate(db, app, "Scaled", change, now);
  // Only a Running app moves to Scaling. Pending, Pulling, Starting and Scaling apps converge to
  // the new count in their own steps, and a Failed app stays Failed.
  if (app.phase == "Running")
    enter(db, app, "Scaling", "scaling to " + std::to_string(app.replicas()) + " replica(s)", now);
  return app_json(app, settings);
}

// Calling this again on an app that is already Terminating changes nothing and returns its current
// view. Removal happens later, in `step_app` or in `delete_app`.
Json destroy_app(const Database& db, const Settings& settings, const std::string& project, const std::string& app_id) {
  AppRecord app = require_app(db, project, app_id);
  if (app.phase != "Terminating") {
    finish_deployment(db, app, "superseded");
    enter(db, app, "Terminating", "tearing down pods, ingress and domains", now_ns());
  }
  return app_json(app, settings);
}

Json list_events(const Database& db, const std::string& project, const std::string& app_id) {
  require_app(db, project, app_id);
  // Sorted by time and then by id; `narrate` keeps the times distinct for each app.
  Statement rows = db.prepare("SELECT at, kind, message, version FROM events WHERE app_id = ? ORDER BY at, id");
  rows.bind(1, app_id);
  Json events = Json::array();
  while (rows.step()) {
    events.push_back(Json{{"at", rows.integer(0)},
                          {"time", rfc3339(rows.integer(0))},
                          {"kind", rows.text(1)},
                          {"message", rows.text(2)},
                          {"version", rows.integer(3)}});
  }
  return events;
}

// Starts a one-off run as 'Running'. An empty command means the image's default command, and the
// image defaults to the app's own image. The run is finished later, either by `step_runs` or
// through `finish_run`.
Json start_run(const Database& db, const std::string& project, const std::string& app_id, const std::string& account,
               const Json& body) {
  const AppRecord app = require_app(db, project, app_id);
  const Json& spec = spec_of(body);
  Json command = spec.value("command", Json::array());
  if (!command.is_array() ||
      !std::all_of(command.begin(), command.end(), [](const Json& word) { return word.is_string(); })) {
    throw ApiError(422, "`command` must be an array of strings");
  }
  if (spec.contains("image") && (!spec["image"].is_string() || spec["image"].get<std::string>().empty())) {
    throw ApiError(422, "`image` must be a non-empty string");
  }
  const std::string image = spec.value("image", app.image());
  const std::string id = random_id("run", 4);
  const std::string name = app.name + "-" + id;
  const std::int64_t now = now_ns();
  db.prepare(
        "INSERT INTO runs(id, app_id, name, image, command, status, created_by, created_at) "
        "VALUES(?, ?, ?, ?, ?, 'Running', ?, ?)")
      .bind(1, id)
      .bind(2, app_id)
      .bind(3, name)
      .bind(4, image)
      .bind(5, command.dump())
      .bind(6, account)
      .bind(7, now)
      .run();
  // For example, ["rake", "db:migrate"] logs "$ rake db:migrate".
  std::string line = "$";
  for (const Json& word : command) line += " " + word.get<std::string>();
  append_log(db, container_row(now, project, app.name, name, "run", 0, "stdout", "info",
                               command.empty() ? "$ (the image's default command)" : line));
  narrate(db, app, "RunStarted", name + " on " + image, now);
  return Json{{"metadata", {{"id", id}}}, {"name", name},         {"status", "Running"},      {"image", image},
              {"command", command},       {"createdBy", account}, {"createdAt", rfc3339(now)}};
}

// Returns runs newest first. `exitCode` and `finishedAt` appear only after a run has finished.
Json list_runs(const Database& db, const std::string& project, const std::string& app_id) {
  require_app(db, project, app_id);
  Statement rows = db.prepare(
      "SELECT id, name, image, command, status, exit_code, created_by, created_at, finished_at FROM runs "
      "WHERE app_id = ? ORDER BY created_at DESC");
  rows.bind(1, app_id);
  Json runs = Json::array();
  while (rows.step()) {
    Json run{{"metadata", {{"id", rows.text(0)}}},   {"name", rows.text(1)},   {"image", rows.text(2)},
             {"command", Json::parse(rows.text(3))}, {"status", rows.text(4)}, {"createdBy", rows.text(6)},
             {"createdAt", rfc3339(rows.integer(7))}};
    if (const auto code = rows.optional_integer(5)) run["exitCode"] = *code;
    if (const auto finished = rows.optional_integer(8)) run["finishedAt"] = rfc3339(*finished);
    runs.push_back(std::move(run));
  }
  return runs;
}

std::map<std::string, PullJob> pulls_due(const Database& db, const Settings& settings, std::int64_t now,
                                         const RunsItself& runs_itself) {
  // Selects apps that have been in Pulling for at least one step and that `runs_itself` does not
  // accept. The result maps each app id to its image and version; the app id is also the key
  // `step_app` looks up in `pulls`.
  Statement rows =
      db.prepare("SELECT id, spec, current_version FROM apps WHERE phase = 'Pulling' AND phase_since <= ?");
  rows.bind(1, now - std::chrono::duration_cast<std::chrono::nanoseconds>(settings.step).count());
  std::map<std::string, PullJob> due;
  while (rows.step()) {
    const Json spec = Json::parse(rows.text(1));
    if (!runs_itself(spec)) due[rows.text(0)] = PullJob{spec.value("image", ""), rows.integer(2)};
  }
  return due;
}

std::vector<std::filesystem::path> reconcile_apps(const Database& db, const Settings& settings, std::int64_t now,
                                                  const PullVerdicts& pulls, const RunsItself& runs_itself) {
  // Running and Failed apps are skipped, and `phase_since` must be at least one step old, so an
  // app moves at most one phase per step interval. All due rows are read before any app is
  // changed.
  Statement rows = db.prepare(std::string("SELECT ") + kAppColumns +
                              " FROM apps WHERE phase NOT IN ('Running', 'Failed') AND phase_since <= ?");
  rows.bind(1, now - std::chrono::duration_cast<std::chrono::nanoseconds>(settings.step).count());
  std::vector<AppRecord> due;
  while (rows.step()) {
    AppRecord app = read_app(rows);
    if (!runs_itself(app.spec)) due.push_back(std::move(app));
  }
  std::vector<std::filesystem::path> unused_sites;
  // The returned paths collect site directories that no version uses any more.
  for (AppRecord& app : due) step_app(db, settings, app, now, pulls, unused_sites);
  step_runs(db, settings, now, runs_itself);
  return unused_sites;
}

std::vector<AppView> engine_apps(const Database& db, const RunsItself& runs_itself) {
  // The opposite set to `reconcile_apps`: apps that `runs_itself` accepts, in every phase, with
  // `serving_version` read as column 11.
  Statement rows = db.prepare(std::string("SELECT ") + kAppColumns + ", serving_version FROM apps ORDER BY created_at");
  std::vector<AppView> apps;
  while (rows.step()) {
    AppRecord app = read_app(rows);
    if (!runs_itself(app.spec)) continue;
    apps.push_back(AppView{app.id, app.project, app.name, app.spec, app.version, rows.integer(11), app.phase,
                           app.phase_since, app.ready});
  }
  return apps;
}

// Running marks the current deployment as succeeded and Failed marks it as failed. Any other phase
// leaves it rolling.
void set_phase(const Database& db, const std::string& app_id, const std::string& phase, const std::string& message,
               std::int64_t now, const std::string& level) {
  AppRecord app = require_app_by_id(db, app_id);
  enter(db, app, phase, message, now, level);
  if (phase == "Running") finish_deployment(db, app, "succeeded");
  if (phase == "Failed") finish_deployment(db, app, "failed");
}

void record_event(const Database& db, const std::string& app_id, const std::string& kind, const std::string& message,
                  std::int64_t now, const std::string& level) {
  narrate(db, require_app_by_id(db, app_id), kind, message, now, level);
}

void set_ready(const Database& db, const std::string& app_id, std::int64_t ready, std::int64_t now) {
  AppRecord app = require_app_by_id(db, app_id);
  // Does nothing when the count is unchanged, so `updated_at` is left as it was.
  if (app.ready == ready) return;
  app.ready = ready;
  // A Failed app keeps its failure message instead of getting a replica count.
  app.message = app.phase == "Failed" ? app.message : ready_message(app);
  app.updated_at = now;
  save_state(db, app);
}

void set_serving(const Database& db, const std::string& app_id, std::int64_t version) {
  // `serving_version` is written only here, and `AppRecord` does not carry it.
  db.prepare("UPDATE apps SET serving_version = ? WHERE id = ?").bind(1, version).bind(2, app_id).run();
}

// Throws 404 through `require_app_by_id` if the app is already gone. Otherwise it narrates first
// and then deletes the row.
void delete_app(const Database& db, const std::string& app_id, std::int64_t now) {
  narrate(db, require_app_by_id(db, app_id), "Destroyed", "containers, ingress and domains removed", now);
  db.prepare("DELETE FROM apps WHERE id = ?").bind(1, app_id).run();
}

// Returns nullopt when the app has no deployment with that version.
std::optional<Json> deployment_spec(const Database& db, const std::string& app_id, std::int64_t version) {
  Statement row = db.prepare("SELECT spec FROM deployments WHERE app_id = ? AND version = ?");
  row.bind(1, app_id).bind(2, version);
  if (!row.step()) return std::nullopt;
  return Json::parse(row.text(0));
}

// Merges the spec's string env values, then the app secret's string values, which override env
// keys with the same name, and then PORT from `httpPort`, which overrides both. Non-string values
// are skipped. Because of `std::map`, the result is sorted by name; for example, env PORT="1" with
// httpPort 3000 yields PORT=3000.
std::vector<std::pair<std::string, std::string>> app_environment(const Database& db, const std::string& project,
                                                                 const std::string& app_name, const Json& spec) {
  std::map<std::string, std::string> variables;
  if (spec.contains("env") && spec["env"].is_object()) {
    for (const auto& [key, value] : spec["env"].items())
      if (value.is_string()) variables[key] = value.get<std::string>();
  }
  Statement secret = db.prepare("SELECT data FROM secrets WHERE project_id = ? AND name = ?");
  secret.bind(1, project).bind(2, "app-" + app_name);
  if (secret.step()) {
    const Json data = Json::parse(secret.text(0));
    for (const auto& [key, value] : data.items())
      if (value.is_string()) variables[key] = value.get<std::string>();
  }
  if (spec.contains("httpPort") && spec["httpPort"].is_number_integer())
    variables["PORT"] = std::to_string(spec["httpPort"].get<std::int64_t>());
  return {variables.begin(), variables.end()};
}

std::vector<RunView> running_runs(const Database& db) {
  // The inner join leaves out runs whose app row no longer exists. Rows are returned oldest first.
  Statement rows = db.prepare(
      "SELECT runs.id, runs.app_id, apps.project_id, apps.name, runs.name, runs.image, runs.command, apps.spec, "
      "runs.created_at FROM runs JOIN apps ON apps.id = runs.app_id WHERE runs.status = 'Running' "
      "ORDER BY runs.created_at");
  std::vector<RunView> runs;
  while (rows.step()) {
    runs.push_back(RunView{rows.text(0), rows.text(1), rows.text(2), rows.text(3), rows.text(4), rows.text(5),
                           Json::parse(rows.text(6)), Json::parse(rows.text(7)), rows.integer(8)});
  }
  return runs;
}

// A nonzero code marks the run Failed and logs to stderr at error level. A reason, when given,
// follows a colon; for example, code 1 with reason "timeout" logs "exited with code 1: timeout".
void finish_run(const Database& db, const RunView& run, std::int64_t exit_code, std::int64_t now,
                const std::string& reason) {
  const bool failed = exit_code != 0;
  db.prepare("UPDATE runs SET status = ?, exit_code = ?, finished_at = ? WHERE id = ?")
      .bind(1, failed ? "Failed" : "Succeeded")
      .bind(2, exit_code)
      .bind(3, now)
      .bind(4, run.id)
      .run();
  append_log(db, container_row(now, run.project, run.app, run.name, "run", 0, failed ? "stderr" : "stdout",
                               failed ? "error" : "info",
                               "exited with code " + std::to_string(exit_code) + (reason.empty() ? "" : ": " + reason),
                               Json{{"exit_code", exit_code}}));
}

}  // namespace platform
