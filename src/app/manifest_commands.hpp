// The commands that work on app.toml itself: init writes it, validate lints
// it, diff compares it with the platform's desired state for the app.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/manifest.hpp"
#include "core/global_options.hpp"
#include "core/json.hpp"
#include "core/output.hpp"

// The arguments of the commands below, as the grammar fills them; the command
// table in cli/commands.cpp gives each its name.
namespace tovak::cmd {

struct Init {
  std::optional<std::string> name;
  std::optional<std::string> image;
  std::optional<std::int64_t> port;
  std::string kind = "web";
  bool operator==(const Init&) const = default;
};
struct Validate {
  bool operator==(const Validate&) const = default;
};
struct Diff {
  bool operator==(const Diff&) const = default;
};

}  // namespace tovak::cmd

namespace tovak::app {

void cmd_init(const GlobalOptions& options, const Output& out, const cmd::Init& args);
void cmd_validate(const GlobalOptions& options, const Output& out, const cmd::Validate& args);
void cmd_diff(const GlobalOptions& options, const Output& out, const cmd::Diff& args);

// --name when given (even empty), else the last component of the working
// directory with invalid UTF-8 replaced, else "app" (no working directory,
// or the root).
std::string init_app_name(const std::optional<std::string>& name_flag,
                          const std::optional<std::filesystem::path>& working_dir);

// The manifest init writes for these flags and that name.
AppToml init_record(const cmd::Init& args, std::string name);

// The manifest as TOML text that loads back into the same record (its strings
// being UTF-8): members in declaration order, absent ones left out, a blank
// line before every table header.
std::string render_app_toml(const AppToml& manifest);

// "warning: unknown key …" on standard error, in human mode, for each key
// the loader ignored: such a key is usually a slip (`replica` for `replicas`)
// that would otherwise go unnoticed.
void warn_undeclared_keys(const std::vector<UndeclaredKey>& keys, const Output& out);

// deploy, launch and diff act on app.toml's own app whatever -a says; when
// -a names another one, people hear so: "note: -a is ignored by deploy; " and
// the outcome ("app.toml deploys 'web'").
void note_ignored_app_flag(const GlobalOptions& options, const Output& out, const std::string& manifest_app,
                           std::string_view outcome);

// The lint problems of a manifest, in the order they are reported.
std::vector<std::string> lint_problems(const AppToml& manifest);

struct FieldDifference {
  std::string field;
  Json local;   // from the manifest
  Json server;  // from the platform's desired state
};

// The fields where the manifest and the app as the platform answered it
// disagree, image before replicas.
std::vector<FieldDifference> manifest_differences(const AppToml& manifest, const Json& server_app);

// "~ {field}: local={local} server={server}", both values as compact JSON.
std::string difference_line(const FieldDifference& difference);

// {"diffs": [{"field", "local", "server"}…], "inSync": no differences}.
Json diff_data(const std::vector<FieldDifference>& differences);

}  // namespace tovak::app
