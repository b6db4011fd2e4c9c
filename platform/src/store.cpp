#include "store.hpp"

#include "common.hpp"
#include "crypto.hpp"

namespace platform {

namespace {

// The schema as a list of steps, oldest first: step N brings a database
// from version N-1 to N (PRAGMA user_version). A data folder of an older
// platform runs the steps it lacks on start; a step is never edited once
// released, a change is a new step. The first step creates the tables only
// where they are missing, because data folders from before the versioning
// hold them already at version 0.
struct Migration {
  // Text naming the step in the error raised when its SQL fails.
  const char* purpose;
  // One or more statements, all run by a single exec inside the step's transaction.
  const char* sql;
};

// Tables that refer to apps(id) use ON DELETE CASCADE, so deleting an app row also removes its
// deployments, site files, events, runs and domains. Tables that refer to projects, networks or
// service_instances are declared differently: only service_endpoints cascades, and only from its
// instance.
constexpr const char* kInitialSchema = R"sql(
CREATE TABLE IF NOT EXISTS projects(
  id TEXT PRIMARY KEY, org_id TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS networks(
  id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES projects(id), name TEXT NOT NULL,
  is_default INTEGER NOT NULL, cidr TEXT NOT NULL, UNIQUE(project_id, name));
CREATE TABLE IF NOT EXISTS refresh_tokens(
  hash TEXT PRIMARY KEY, account TEXT NOT NULL, created_at INTEGER NOT NULL, revoked_at INTEGER);
CREATE TABLE IF NOT EXISTS pairings(
  id TEXT PRIMARY KEY, secret_hash TEXT NOT NULL, login_hint TEXT, created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL, approved_account TEXT, claims INTEGER NOT NULL DEFAULT 0,
  redeemed INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS apps(
  id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES projects(id), name TEXT NOT NULL,
  spec TEXT NOT NULL, current_version INTEGER NOT NULL, phase TEXT NOT NULL, phase_since INTEGER NOT NULL,
  replicas_ready INTEGER NOT NULL DEFAULT 0, message TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, UNIQUE(project_id, name));
CREATE TABLE IF NOT EXISTS deployments(
  app_id TEXT NOT NULL REFERENCES apps(id) ON DELETE CASCADE, version INTEGER NOT NULL, spec TEXT NOT NULL,
  created_by TEXT NOT NULL, created_at INTEGER NOT NULL, outcome TEXT NOT NULL, rollback_of INTEGER,
  secret_keys TEXT NOT NULL DEFAULT '[]', PRIMARY KEY(app_id, version));
CREATE TABLE IF NOT EXISTS site_files(
  app_id TEXT NOT NULL REFERENCES apps(id) ON DELETE CASCADE, version INTEGER NOT NULL, path TEXT NOT NULL,
  sha256 TEXT NOT NULL, PRIMARY KEY(app_id, version, path));
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY, app_id TEXT NOT NULL REFERENCES apps(id) ON DELETE CASCADE, at INTEGER NOT NULL,
  kind TEXT NOT NULL, message TEXT NOT NULL, version INTEGER);
CREATE TABLE IF NOT EXISTS runs(
  id TEXT PRIMARY KEY, app_id TEXT NOT NULL REFERENCES apps(id) ON DELETE CASCADE, name TEXT NOT NULL,
  image TEXT NOT NULL, command TEXT NOT NULL, status TEXT NOT NULL, exit_code INTEGER, created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL, finished_at INTEGER);
CREATE TABLE IF NOT EXISTS secrets(
  id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES projects(id), name TEXT NOT NULL, data TEXT NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, UNIQUE(project_id, name));
CREATE TABLE IF NOT EXISTS domains(
  id TEXT PRIMARY KEY, app_id TEXT NOT NULL REFERENCES apps(id) ON DELETE CASCADE, hostname TEXT NOT NULL UNIQUE,
  dns_state TEXT NOT NULL, certificate TEXT, checked_at INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS service_instances(
  id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES projects(id), name TEXT NOT NULL,
  offering TEXT NOT NULL, plan TEXT NOT NULL, params TEXT NOT NULL, phase TEXT NOT NULL,
  phase_since INTEGER NOT NULL, status_message TEXT, created_at INTEGER NOT NULL, UNIQUE(project_id, name));
CREATE TABLE IF NOT EXISTS service_endpoints(
  id TEXT PRIMARY KEY, instance_id TEXT NOT NULL REFERENCES service_instances(id) ON DELETE CASCADE,
  project_id TEXT NOT NULL, network_id TEXT NOT NULL REFERENCES networks(id), security_groups TEXT NOT NULL,
  vip TEXT NOT NULL UNIQUE, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS log_rows(
  id INTEGER PRIMARY KEY, created_at INTEGER NOT NULL, ts_origin INTEGER, ts_observed INTEGER NOT NULL,
  project_id TEXT, app TEXT, resource_id TEXT, level TEXT NOT NULL, severity INTEGER NOT NULL, source TEXT,
  stream TEXT, process TEXT, instance INTEGER, component TEXT, node_id TEXT, message TEXT NOT NULL,
  attributes TEXT, trace_id TEXT, span_id TEXT, audit INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS log_rows_by_app ON log_rows(project_id, app, created_at);
CREATE INDEX IF NOT EXISTS log_rows_by_time ON log_rows(created_at);
CREATE TABLE IF NOT EXISTS log_budget(
  account TEXT NOT NULL, hour INTEGER NOT NULL, spent INTEGER NOT NULL, PRIMARY KEY(account, hour));
)sql";

// A step's position is its version: entry 0 brings a database to version 1 and entry 1 to version
// 2. A database already at 1 runs only the second entry.
constexpr Migration kMigrations[] = {
    {"initial schema", kInitialSchema},
    {"the version an app's URL is served by, while a newer one starts beside it",
     "ALTER TABLE apps ADD COLUMN serving_version INTEGER NOT NULL DEFAULT 0;"},
};

// Every project is in the one organisation of a local platform.
constexpr std::string_view kOrg = "local";

// user_version is 0 in a new SQLite file, so a fresh database runs every step.
int schema_version(const Database& db) {
  Statement version = db.prepare("PRAGMA user_version");
  version.step();
  return static_cast<int>(version.integer(0));
}

}  // namespace

// The number of steps is the version. With the two steps above, this returns 2.
int latest_schema_version() { return static_cast<int>(std::size(kMigrations)); }

void migrate(const Database& db) {
  // For example, a new file reads 0 and runs steps 1 and 2, a file at 1 runs step 2, and a file at
  // 2 runs nothing.
  const int found = schema_version(db);
  // A newer schema is refused before any step runs, so this code writes nothing to the file.
  if (found > latest_schema_version()) {
    throw DatabaseError("the data folder was written by a newer tovak-platform (schema " + std::to_string(found) +
                        ", this one knows " + std::to_string(latest_schema_version()) +
                        ") — use that version or another --data-dir");
  }
  for (int version = found + 1; version <= latest_schema_version(); ++version) {
    const Migration& step = kMigrations[version - 1];
    // Each step shares one transaction with its version bump. If the step throws, commit is never
    // reached, so earlier steps stay committed and this one is not marked as done.
    Transaction transaction(db);
    try {
      db.exec(step.sql);
    } catch (const DatabaseError& failure) {
      throw DatabaseError("cannot upgrade the data folder to schema " + std::to_string(version) + " (" + step.purpose +
                          "): " + failure.what());
    }
    // Written only after the step succeeded and inside the same transaction, so a committed step
    // always carries its version number.
    db.exec("PRAGMA user_version = " + std::to_string(version));
    transaction.commit();
  }
}

// migrate runs before the hook is installed, so rows changed during an upgrade are not counted in
// app_changes_.
Store::Store(const std::filesystem::path& file) : file_(file), db_(file) {
  migrate(db_);
  db_.on_row_change([this](std::string_view table) {
    // Only changes to apps rows are counted. Changes to deployments or any other table leave the
    // count alone.
    if (table == "apps") ++app_changes_;
  });
}

void ensure_project(const Database& db, std::string_view project) {
  // The name is checked before any query, so an invalid name gets 422 whether or not a project of
  // that name exists.
  if (!is_dns_label(project))
    throw ApiError(422, "a project name is a DNS label: lower-case letters, digits and dashes");
  // An existing project returns here untouched, so repeated calls create nothing more.
  if (db.prepare("SELECT 1 FROM projects WHERE id = ?").bind(1, project).step()) return;
  const std::int64_t now = now_ns();
  db.prepare("INSERT INTO projects(id, org_id, created_at) VALUES(?, ?, ?)")
      .bind(1, project)
      .bind(2, kOrg)
      .bind(3, now)
      .run();
  // Every new project gets a default network named 'paas' with the same fixed CIDR.
  // UNIQUE(project_id, name) allows one such network per project.
  db.prepare("INSERT INTO networks(id, project_id, name, is_default, cidr) VALUES(?, ?, 'paas', 1, ?)")
      .bind(1, random_id("net"))
      .bind(2, project)
      .bind(3, "10.88.0.0/24")
      .run();
}

// The name is returned unchanged, because ensure_project stores a project's name as its id.
std::string require_project(const Database& db, std::string_view project) {
  if (!db.prepare("SELECT 1 FROM projects WHERE id = ?").bind(1, project).step()) {
    throw ApiError(404, "project '" + std::string(project) + "' not found");
  }
  return std::string(project);
}

}  // namespace platform
