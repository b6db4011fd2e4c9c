// Which project and which app a command acts on: flags, then the manifest,
// then the saved per-user default project.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/manifest.hpp"
#include "auth/api.hpp"
#include "core/global_options.hpp"

namespace tovak::app {

// $HOME/.config/tovak/context.json, or nothing without a usable HOME.
std::optional<std::filesystem::path> context_path();

// The saved default project, or nothing when the file is missing or malformed.
std::optional<std::string> saved_project();

// --project, else the manifest's project, else the saved one. The first
// present source wins even when blank, and blank fails (Usage).
std::string resolve_project(const GlobalOptions& options, const AppToml* manifest);

// -a/--app, else the manifest's app. Blank or none fails (Usage).
std::string resolve_app(const GlobalOptions& options, const AppToml* manifest);

// The id of the first app in the project whose /spec/name equals `name`.
// Throws CliError (NotFound, or whatever the request raised).
std::string app_id_by_name(const auth::Api& api, std::string_view project, std::string_view name);

// "/v1/projects/{project}/apps" and "/v1/projects/{project}/apps/{id}", each
// segment percent-encoded so no name or id can redirect a request.
std::string apps_path(std::string_view project);
std::string app_base(std::string_view project, std::string_view app_id);

// The app a command acts on, resolved in the fixed order: manifest
// (optional), project, app name, login, id lookup.
struct AppTarget {
  std::optional<AppToml> manifest;
  std::string project;
  std::string app;
  auth::Api api;
  std::string id;
  std::string base;  // app_base(project, id)
};
AppTarget resolve_app_target(const GlobalOptions& options);

}  // namespace tovak::app
