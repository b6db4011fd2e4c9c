// app.toml: the record it becomes, and the one loader every command uses.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovak::app {

struct DeployTable {
  std::optional<std::string> image;
  bool operator==(const DeployTable&) const = default;
};

struct HttpChecks {
  std::optional<std::string> path;
  std::optional<std::string> interval;
  std::optional<std::string> timeout;
  bool operator==(const HttpChecks&) const = default;
};

struct HttpTable {
  std::optional<std::int64_t> port;
  HttpChecks checks;
  bool operator==(const HttpTable&) const = default;
};

struct ScaleTable {
  std::optional<std::int64_t> replicas;
  std::optional<std::string> size;
  bool operator==(const ScaleTable&) const = default;
};

struct NetworkTable {
  std::optional<std::string> network;
  std::optional<std::vector<std::string>> security_groups;
  bool operator==(const NetworkTable&) const = default;
};

struct CronTable {
  std::optional<std::string> schedule;
  std::optional<std::vector<std::string>> command;
  bool operator==(const CronTable&) const = default;
};

struct StaticTable {
  std::optional<std::string> dir;
  bool spa = false;
  std::optional<std::string> not_found;
  std::optional<std::vector<std::string>> immutable;
  bool operator==(const StaticTable&) const = default;
};

// Members in declaration order, which is also the order `init` writes them.
struct AppToml {
  std::string app;
  std::optional<std::string> project;
  std::string kind = "web";
  DeployTable deploy;
  HttpTable http;
  std::map<std::string, std::string> env;
  ScaleTable scale;
  NetworkTable network;
  CronTable cron;
  StaticTable static_site;  // the [static] table
  bool operator==(const AppToml&) const = default;
};

// "app.toml", relative to the working directory; no search upwards.
const char* app_toml_path();

std::string kind_default();

// The documented workload kinds, offered to a person typing `--kind`. The
// client gives meaning to web, cron and static; any other text, worker
// included, is sent to the platform unchanged.
inline constexpr std::array<std::string_view, 4> WORKLOAD_KINDS{"web", "worker", "cron", "static"};

// Throws CliError: NotFound when the file cannot be read as UTF-8 text,
// Usage ("invalid app.toml: …") when it is not a valid manifest.
AppToml load_app_toml();

// The manifest in `text`, which must be UTF-8. Throws CliError (Usage) as
// load_app_toml does.
AppToml parse_app_toml(std::string_view text);

// A key of the file that the record does not declare (ignored when loading),
// as a dotted path, with the declared key of the same table nearest to it
// when it looks like a slip of the keyboard.
struct UndeclaredKey {
  std::string path;
  std::optional<std::string> nearest;
  bool operator==(const UndeclaredKey&) const = default;
};

struct ManifestReading {
  AppToml manifest;
  std::vector<UndeclaredKey> undeclared;  // in key order
};

// load_app_toml and parse_app_toml, also telling which keys were ignored.
ManifestReading read_app_toml();
ManifestReading read_manifest(std::string_view text);

// "unknown key deploy.imgae — did you mean deploy.image?"
std::string undeclared_key_warning(const UndeclaredKey& key);

// A TOML basic string (quoted) and a TOML key (bare when it can be, else
// quoted), as `init` writes them and as messages name keys. Control
// characters, C1 included, are escaped: every character else stands as
// itself, so non-ASCII names stay readable and the text is safe to print.
std::string toml_string(std::string_view text);
std::string toml_key(std::string_view key);

// For commands where the manifest is optional: any failure means no manifest.
std::optional<AppToml> load_optional_app_toml();

}  // namespace tovak::app
