/*
 * Implements `projects`, `doctor`, and the steps they share with the API. `projects use` saves the
 * chosen project as the default in the context file, while `projects list` fetches every
 * organisation and then each one's projects. `doctor` runs its checks in a fixed order:
 * credentials, API reachability, the manifest app's status, and DNS for its https host. Each check
 * needs the ones before it, so a failed login or a missing manifest or app ends the list early.
 */
#include "app/project_commands.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <optional>
#include <vector>

#include "app/context.hpp"
#include "core/cli_error.hpp"
#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tovak::app {

namespace {

void use_project(const Output& out, const std::string& project) {
  const auto file = context_path();
  // context_path is empty without HOME, so there is nowhere to save the default.
  if (!file) throw CliError::failure("HOME not set");
  const Json context{{"project", project}};
  try {
    write_text_file(*file, pretty_json(context));
  } catch (const IoError& failure) {
    throw CliError::failure(failure.what());
  }
  out.line("✓ Default project set to " + project + ".");
  out.success(context);
}

void list_projects(const GlobalOptions& options, const Output& out) {
  const auth::Api api = auth::Api::connect(options);
  const Json orgs = api.get("/v1/orgs");
  Json projects = Json::array();
  // An empty pointer reads the answer's root array; organisations without /metadata/id are skipped
  // rather than failing the listing.
  for (const Json& org : json_read::array_at(orgs, "")) {
    const auto org_id = json_read::id_at(org, "/metadata/id");
    if (!org_id) continue;
    const Json answer = api.get("/v1/orgs/" + urlencode(*org_id) + "/projects");
    for (const Json& project : json_read::array_at(answer, "")) projects.push_back(project);
  }
  for (const Json& project : projects) {
    // Each project prints as /metadata/id, else /id, else "?".
    out.line(json_read::string_at(project, "/metadata/id").value_or(json_read::string_at(project, "/id", "?")));
  }
  out.success(projects);
}

}  // namespace

void cmd_projects(const GlobalOptions& options, const Output& out, const cmd::Projects& args) {
  if (const auto* use = std::get_if<projects_cmd::Use>(&args.cmd)) {
    use_project(out, use->project);
  } else {
    list_projects(options, out);
  }
}

}  // namespace tovak::app

namespace tovak::app {

namespace {

struct Check {
  std::string name;
  bool ok;
  std::string detail;
};

bool host_resolves(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Port "443" and stream sockets match the https connection the app would be reached on.
  const int status = ::getaddrinfo(host.c_str(), "443", &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  // True only when lookup succeeded and gave at least one address; the result list is always freed
  // first.
  return status == 0 && found != nullptr;
}

// The app check: the manifest's app on the platform, and where it is served.
// Any failure on the way only means there is nothing more to check.
std::optional<Json> manifest_app(const GlobalOptions& options, const auth::Api& api, const AppToml& manifest) {
  try {
    const std::string project = resolve_project(options, &manifest);
    const std::string id = app_id_by_name(api, project, manifest.app);
    return api.get(app_base(project, id));
  } catch (const CliError&) {
    return std::nullopt;
  }
}

std::vector<Check> run_checks(const GlobalOptions& options) {
  std::vector<Check> checks;
  std::optional<auth::Api> api;
  try {
    api = auth::Api::connect(options);
  } catch (const CliError& failure) {
    // Every later check needs a connected Api, so an auth failure ends the list with that one
    // failed entry.
    checks.push_back({"auth", false, failure.message()});
    return checks;
  }
  checks.push_back({"auth", true, "credentials resolved"});
  try {
    // The answer is discarded: the request only proves the API is reachable and accepts the
    // credentials, and the detail on success is the base address.
    api->get("/v1/openapi.json");
    checks.push_back({"api", true, api->base()});
  } catch (const CliError& failure) {
    checks.push_back({"api", false, failure.message()});
  }

  const auto manifest = load_optional_app_toml();
  // Without a readable manifest, doctor has nothing app-specific to check and stops quietly.
  if (!manifest) return checks;
  const auto app = manifest_app(options, *api, *manifest);
  if (!app) return checks;
  const std::string url = json_read::string_at(*app, "/status/url", "");
  checks.push_back({"app", true, manifest->app + " is " + json_read::string_at(*app, "/status/phase", "?")});

  constexpr std::string_view kHttps = "https://";
  if (url.rfind(kHttps, 0) == 0) {
    const std::string host = url.substr(kHttps.size());
    const bool resolves = host_resolves(host);
    checks.push_back({"dns", resolves, host + (resolves ? " resolves" : " does NOT resolve (cert cannot issue)")});
  }
  return checks;
}

}  // namespace

void cmd_doctor(const GlobalOptions& options, const Output& out, const cmd::Doctor&) {
  const std::vector<Check> checks = run_checks(options);
  bool all_ok = true;
  Json entries = Json::array();
  for (const Check& check : checks) {
    // One failed check makes ok false, yet the outcome is still reported through out.success with
    // every entry.
    all_ok = all_ok && check.ok;
    out.line(std::string(check.ok ? "✓" : "✗") + " " + check.name + ": " + check.detail);
    entries.push_back(Json{{"check", check.name}, {"detail", check.detail}, {"ok", check.ok}});
  }
  out.success(Json{{"checks", entries}, {"ok", all_ok}});
}

}  // namespace tovak::app
