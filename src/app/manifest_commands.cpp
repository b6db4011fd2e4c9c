/*
 * Implements the commands that act on app.toml itself. `init` names the app from --name or the
 * working directory, builds a record with init_record, renders it through the put_line, put_header
 * and put_present helpers, and refuses to overwrite an existing file. `validate` reads the
 * manifest together with its ignored keys, resolves a project, prints warnings, then reports
 * lint_problems, throwing one Usage error that joins them all. `diff` loads the manifest, finds
 * the app's id through the API, and compares image and replicas with the platform's desired state,
 * giving both text lines and JSON.
 */
#include "app/manifest_commands.hpp"

#include <ostream>
#include <system_error>

#include "app/context.hpp"
#include "auth/api.hpp"
#include "core/cli_error.hpp"
#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tovak::app {

namespace {

// Each element is quoted through toml_string and the elements are joined by ", ", so {"a", "b"}
// gives ["a", "b"] and an empty vector gives [].
std::string toml_array(const std::vector<std::string>& values) {
  std::string array = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) array += ", ";
    array += toml_string(values[i]);
  }
  array += ']';
  return array;
}

void put_header(std::string& text, std::string_view table) {
  // The leading newline is the blank line before every header that render_app_toml promises; a
  // dotted name such as "http.checks" is written as given, not through toml_key.
  text += "\n[";
  text += table;
  text += "]\n";
}

// One "key = value" line; `value` is already TOML.
void put_line(std::string& text, std::string_view key, std::string_view value) {
  text += toml_key(key);
  text += " = ";
  text += value;
  text += '\n';
}

// An absent member writes nothing at all, so the rendered file leaves it out and it loads back as
// absent rather than empty.
void put_present(std::string& text, std::string_view key, const std::optional<std::string>& value) {
  if (value) put_line(text, key, toml_string(*value));
}

void put_present(std::string& text, std::string_view key, const std::optional<std::int64_t>& value) {
  if (value) put_line(text, key, std::to_string(*value));
}

void put_present(std::string& text, std::string_view key, const std::optional<std::vector<std::string>>& value) {
  if (value) put_line(text, key, toml_array(*value));
}

// Whitespace alone counts as missing, so an image of "  " is reported as required.
bool is_blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }

std::optional<std::filesystem::path> working_directory() {
  // The error_code overload keeps a failing current_path from throwing; init then falls back to
  // the name "app".
  std::error_code unknown;
  std::filesystem::path directory = std::filesystem::current_path(unknown);
  if (unknown) return std::nullopt;
  return directory;
}

}  // namespace

std::string init_app_name(const std::optional<std::string>& name_flag,
                          const std::optional<std::filesystem::path>& working_dir) {
  // Even an empty --name is returned as given; lint_problems reports it later as a missing `app`.
  if (name_flag) return *name_flag;
  if (working_dir) {
    // The root directory has an empty filename, which is why it falls through to "app".
    const std::string last_component = working_dir->filename().string();
    if (!last_component.empty()) return sanitize_utf8(last_component);
  }
  return "app";
}

AppToml init_record(const cmd::Init& args, std::string name) {
  AppToml record;
  record.app = std::move(name);
  record.kind = args.kind;
  record.deploy.image = args.image;
  // Only a web app gets a port, 8080 unless --port is given; other kinds leave it absent, so no
  // [http] header is rendered.
  if (args.kind == "web") record.http.port = args.port.value_or(8080);
  record.scale.replicas = 1;
  return record;
}

std::string render_app_toml(const AppToml& manifest) {
  std::string text;
  // Top-level keys must come before the first header, or TOML would place them inside that table.
  put_line(text, "app", toml_string(manifest.app));
  put_present(text, "project", manifest.project);
  put_line(text, "kind", toml_string(manifest.kind));

  put_header(text, "deploy");
  put_present(text, "image", manifest.deploy.image);

  // [http] holds only the [http.checks] sub-table when there is no port, and
  // a table whose only members are sub-tables gets no header of its own.
  if (manifest.http.port) {
    put_header(text, "http");
    put_present(text, "port", manifest.http.port);
  }
  // The [http.checks] header is written even when all three checks are absent; an empty table
  // still loads back to the same record.
  put_header(text, "http.checks");
  put_present(text, "path", manifest.http.checks.path);
  put_present(text, "interval", manifest.http.checks.interval);
  put_present(text, "timeout", manifest.http.checks.timeout);

  put_header(text, "env");
  // Variables come out in the std::map's key order, and each name goes through toml_key, so one
  // that cannot stand bare is quoted.
  for (const auto& [name, value] : manifest.env) put_line(text, name, toml_string(value));

  put_header(text, "scale");
  put_present(text, "replicas", manifest.scale.replicas);
  put_present(text, "size", manifest.scale.size);

  put_header(text, "network");
  put_present(text, "network", manifest.network.network);
  put_present(text, "security_groups", manifest.network.security_groups);

  put_header(text, "cron");
  put_present(text, "schedule", manifest.cron.schedule);
  put_present(text, "command", manifest.cron.command);

  put_header(text, "static");
  put_present(text, "dir", manifest.static_site.dir);
  // spa is a plain bool, not optional, so it is always written, false included.
  put_line(text, "spa", manifest.static_site.spa ? "true" : "false");
  put_present(text, "not_found", manifest.static_site.not_found);
  put_present(text, "immutable", manifest.static_site.immutable);
  return text;
}

std::vector<std::string> lint_problems(const AppToml& manifest) {
  std::vector<std::string> problems;
  // The checks run in this order, which is the order validate prints them and joins them.
  if (trim(manifest.app).empty()) problems.emplace_back("`app` is required");
  if (is_blank(manifest.deploy.image)) problems.emplace_back("[deploy].image is required (or pass --image at deploy)");
  if (manifest.kind == "web" && !manifest.http.port) problems.emplace_back("[http].port is required for a web app");
  if (manifest.kind == "cron" && is_blank(manifest.cron.schedule)) {
    problems.emplace_back("[cron].schedule is required for a cron app");
  }
  return problems;
}

std::vector<FieldDifference> manifest_differences(const AppToml& manifest, const Json& server_app) {
  std::vector<FieldDifference> differences;
  // Values are compared as Json, so a string image never equals a missing one on the server, which
  // reads as "".
  const auto compare = [&](std::string field, Json local, Json server) {
    if (local != server) differences.push_back({std::move(field), std::move(local), std::move(server)});
  };
  // Without a local image the next deploy has to be given one, so there is
  // nothing to compare it with yet.
  const std::string local_image = manifest.deploy.image.value_or("");
  if (!local_image.empty()) compare("image", local_image, json_read::string_at(server_app, "/spec/image", ""));
  // Missing replicas count as 1 locally but as 0 on the server, so a manifest without replicas
  // against a server app without them shows local=1 server=0.
  compare("replicas", manifest.scale.replicas.value_or(1), json_read::int_at(server_app, "/spec/replicas", 0));
  return differences;
}

std::string difference_line(const FieldDifference& difference) {
  return "~ " + difference.field + ": local=" + compact_json(difference.local) +
         " server=" + compact_json(difference.server);
}

Json diff_data(const std::vector<FieldDifference>& differences) {
  Json diffs = Json::array();
  for (const FieldDifference& difference : differences) {
    diffs.push_back(Json{{"field", difference.field}, {"local", difference.local}, {"server", difference.server}});
  }
  // inSync is true exactly when the list is empty.
  return Json{{"diffs", std::move(diffs)}, {"inSync", differences.empty()}};
}

void cmd_init(const GlobalOptions&, const Output& out, const cmd::Init& args) {
  const std::string path = app_toml_path();
  // Only an entry that certainly exists blocks init; nothing is written in that case.
  std::error_code unknown;  // an entry whose existence cannot be determined counts as absent
  if (std::filesystem::exists(path, unknown)) {
    throw CliError(Exit::Conflict, "app.toml already exists (edit it, or delete it to re-init)");
  }

  const AppToml record = init_record(args, init_app_name(args.name, working_directory()));
  try {
    write_text_file(path, render_app_toml(record));
  } catch (const IoError& failure) {
    // Write failures become a general failure whose message keeps the IoError text after "cannot
    // write app.toml: ".
    throw CliError::failure("cannot write app.toml: " + std::string(failure.what()));
  }

  out.line("✓ Wrote " + path + " for app '" + record.app + "'.");
  out.success(Json{{"app", record.app}, {"file", path}, {"kind", record.kind}});
}

void cmd_validate(const GlobalOptions& options, const Output& out, const cmd::Validate&) {
  // A missing or malformed file throws here, before any lint or project check runs.
  const ManifestReading reading = read_app_toml();
  const AppToml& manifest = reading.manifest;
  const std::vector<std::string> problems = lint_problems(manifest);
  // A manifest passes only when some project can be resolved for it, and a
  // missing project is reported before any lint problem.
  resolve_project(options, &manifest);
  // Ignored keys do not make the file invalid; they are usually typos.
  warn_undeclared_keys(reading.undeclared, out);
  Json warnings = Json::array();
  // The same warnings go into the JSON answer, but only on success; the thrown usage error carries
  // the lint problems alone.
  for (const UndeclaredKey& key : reading.undeclared) warnings.push_back(undeclared_key_warning(key));
  if (problems.empty()) {
    out.line("✓ app.toml is valid.");
    Json data{{"valid", true}};
    if (!warnings.empty()) data["warnings"] = std::move(warnings);
    out.success(data);
    return;
  }
  // Problems are joined with "; ", e.g. "`app` is required; [http].port is required for a web
  // app".
  std::string joined;
  for (const std::string& problem : problems) {
    out.line("✗ " + problem);
    if (!joined.empty()) joined += "; ";
    joined += problem;
  }
  throw CliError::usage(joined);
}

void warn_undeclared_keys(const std::vector<UndeclaredKey>& keys, const Output& out) {
  for (const UndeclaredKey& key : keys) out.note("warning: " + undeclared_key_warning(key));
}

void note_ignored_app_flag(const GlobalOptions& options, const Output& out, const std::string& manifest_app,
                           std::string_view outcome) {
  // Nothing is said when -a is absent or already names the manifest's app.
  if (!options.app || *options.app == manifest_app) return;
  out.note("note: -a is ignored by " + out.command() + "; " + std::string(outcome));
}

void cmd_diff(const GlobalOptions& options, const Output& out, const cmd::Diff&) {
  const AppToml manifest = load_app_toml();
  note_ignored_app_flag(options, out, manifest.app, "it compares app.toml's app '" + manifest.app + "'");
  const std::string project = resolve_project(options, &manifest);
  const auth::Api api = auth::Api::connect(options);
  // The manifest's own app, not -a: the comparison is about this file.
  const std::string id = app_id_by_name(api, project, manifest.app);
  // The app's base path answers with its desired state, whose /spec holds the image and replicas
  // being compared.
  const auto differences = manifest_differences(manifest, api.get(app_base(project, id)));

  // A matching manifest prints the success line; otherwise each difference gets its own line, and
  // the JSON answer is given in both cases.
  if (differences.empty()) out.line("✓ app.toml matches the server's desired state.");
  for (const FieldDifference& difference : differences) out.line(difference_line(difference));
  out.success(diff_data(differences));
}

}  // namespace tovak::app
