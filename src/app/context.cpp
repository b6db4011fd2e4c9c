/*
 * Works out which project and app a command targets and builds the request paths for it.
 * resolve_app_target chains the other functions: it loads the manifest if one is readable, picks
 * the project and the app name, logs in, looks up the app's id by name, and returns everything
 * with the base path that app requests are built on. Only the project has a third source, the
 * saved context file.
 */
#include "app/context.hpp"

#include "core/cli_error.hpp"
#include "core/environment.hpp"
#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tovak::app {

std::optional<std::filesystem::path> context_path() {
  const auto home = env_text("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".config" / "tovak" / "context.json";
}

std::optional<std::string> saved_project() {
  const auto file = context_path();
  if (!file) return std::nullopt;
  const auto text = read_text_file(*file);
  if (!text) return std::nullopt;
  const JsonParse parsed = parse_json(*text);
  // A file that is unreadable, fails to parse, or is not a JSON object counts as no saved project,
  // never as an error.
  if (!parsed.value || !parsed.value->is_object()) return std::nullopt;
  return json_read::string_at(*parsed.value, "/project");
}

std::string resolve_project(const GlobalOptions& options, const AppToml* manifest) {
  std::optional<std::string> candidate = options.project;
  if (!candidate && manifest != nullptr) candidate = manifest->project;
  if (!candidate) candidate = saved_project();
  if (!candidate || trim(*candidate).empty()) {
    throw CliError::usage("no project — pass --project, set it in app.toml, or `tovak projects use <p>`");
  }
  return *candidate;
}

std::string resolve_app(const GlobalOptions& options, const AppToml* manifest) {
  std::optional<std::string> candidate = options.app;
  if (!candidate && manifest != nullptr) candidate = manifest->app;
  if (!candidate || trim(*candidate).empty()) {
    throw CliError::usage("no app — pass -a/--app or run inside a directory with an app.toml");
  }
  return *candidate;
}

std::string apps_path(std::string_view project) { return "/v1/projects/" + urlencode(project) + "/apps"; }

std::string app_base(std::string_view project, std::string_view app_id) {
  return apps_path(project) + "/" + urlencode(app_id);
}

std::string app_id_by_name(const auth::Api& api, std::string_view project, std::string_view name) {
  const Json apps = api.get(apps_path(project));
  // The empty pointer reads the whole answer as the array of apps.
  for (const Json& candidate : json_read::array_at(apps, "")) {
    if (json_read::string_at(candidate, "/spec/name") != name) continue;
    if (auto id = json_read::id_at(candidate, "/metadata/id")) return std::move(*id);
    break;  // the first app of that name decides, even without an id
  }
  throw CliError::not_found("app '" + std::string(name) + "' not found in project " + std::string(project));
}

AppTarget resolve_app_target(const GlobalOptions& options) {
  std::optional<AppToml> manifest = load_optional_app_toml();
  // `loaded` points into `manifest`, which is only moved into the result after its last use, so
  // moving it sooner would leave the resolvers reading a moved-from manifest.
  const AppToml* loaded = manifest ? &*manifest : nullptr;
  std::string project = resolve_project(options, loaded);
  std::string app = resolve_app(options, loaded);
  // Login comes after both names are resolved, so a missing project or app fails before any
  // network call.
  auth::Api api = auth::Api::connect(options);
  std::string id = app_id_by_name(api, project, app);
  std::string base = app_base(project, id);
  return AppTarget{std::move(manifest), std::move(project), std::move(app),
                   std::move(api),      std::move(id),      std::move(base)};
}

}  // namespace tovak::app
