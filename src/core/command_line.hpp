// The parsed command line: the global flags and exactly one command with its
// own arguments. Plain data, filled by the grammar (cli/) and read by the
// command implementations of every subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovak {

namespace logs_cmd {
struct Stats {
  std::uint64_t buckets = 60;
};
struct Sql {
  std::string statement;
};
}  // namespace logs_cmd
using LogsCmd = std::variant<logs_cmd::Stats, logs_cmd::Sql>;

namespace secrets_cmd {
struct List {};
struct Set {
  std::vector<std::string> pairs;
  bool stage = false;
};
struct Unset {
  std::string key;
  bool stage = false;
};
struct Import {
  bool stage = false;
};
}  // namespace secrets_cmd
using SecretsCmd = std::variant<secrets_cmd::List, secrets_cmd::Set, secrets_cmd::Unset, secrets_cmd::Import>;

namespace domains_cmd {
struct List {};
struct Add {
  std::string host;
};
struct Remove {
  std::string host;
};
struct Check {
  std::string host;
};
}  // namespace domains_cmd
using DomainsCmd = std::variant<domains_cmd::List, domains_cmd::Add, domains_cmd::Remove, domains_cmd::Check>;

namespace projects_cmd {
struct Use {
  std::string project;
};
struct List {};
}  // namespace projects_cmd
using ProjectsCmd = std::variant<projects_cmd::Use, projects_cmd::List>;

namespace pg_cmd {
struct Create {
  std::string name;
  std::string offering = "postgres";
  std::string plan = "dev";
  std::optional<std::string> network;
  std::vector<std::string> security_group;
  std::optional<std::string> topology;
  std::optional<std::string> persistence;
  std::optional<std::string> fsync;
  bool auto_failover = false;
  std::optional<std::uint64_t> failover_after;
  bool detach = false;
};
struct Failover {
  std::string name;
  std::string state;
  std::optional<std::uint64_t> after;
};
struct List {};
struct Uri {
  std::string name;
};
struct Attach {
  std::string name;
};
struct Destroy {
  std::string name;
  bool yes = false;
};
}  // namespace pg_cmd
using PgCmd = std::variant<pg_cmd::Create, pg_cmd::Failover, pg_cmd::List, pg_cmd::Uri, pg_cmd::Attach, pg_cmd::Destroy>;

enum class Shell { Bash, Elvish, Fish, PowerShell, Zsh };

// One record per command. `kName` is the command word, which is also the
// `command` of every envelope the command prints.
namespace cmd {
struct Login {
  static constexpr std::string_view kName = "login";
  std::optional<std::string> email;
  bool no_browser = false;
};
struct Logout {
  static constexpr std::string_view kName = "logout";
};
struct Whoami {
  static constexpr std::string_view kName = "whoami";
};
struct ConfigureDocker {
  static constexpr std::string_view kName = "configure-docker";
  std::string registry;
};
struct Init {
  static constexpr std::string_view kName = "init";
  std::optional<std::string> name;
  std::optional<std::string> image;
  std::optional<std::int64_t> port;
  std::string kind = "web";
};
struct Launch {
  static constexpr std::string_view kName = "launch";
  Init init;
  bool detach = false;
  std::string timeout = "5m";
};
struct Deploy {
  static constexpr std::string_view kName = "deploy";
  std::optional<std::string> image;
  bool detach = false;
  std::string timeout = "5m";
};
struct Status {
  static constexpr std::string_view kName = "status";
};
struct Logs {
  static constexpr std::string_view kName = "logs";
  std::optional<LogsCmd> cmd;
  bool follow = false;
  bool no_follow = false;
  std::optional<std::string> since, until, level, source, stream, process, instance, q, context;
  bool all = false;
  std::optional<std::string> resource;
  bool platform = false;
  std::optional<std::string> node, component;
  std::int64_t limit = 200;
  std::optional<std::string> cursor;
  bool schema = false;
  bool no_color = false;
  bool utc = false;
};
struct Open {
  static constexpr std::string_view kName = "open";
};
struct Releases {
  static constexpr std::string_view kName = "releases";
};
struct Rollback {
  static constexpr std::string_view kName = "rollback";
  std::optional<std::int64_t> to;
};
struct Destroy {
  static constexpr std::string_view kName = "destroy";
  bool yes = false;
};
struct Validate {
  static constexpr std::string_view kName = "validate";
};
struct Diff {
  static constexpr std::string_view kName = "diff";
};
struct Events {
  static constexpr std::string_view kName = "events";
  bool follow = false;
};
struct Doctor {
  static constexpr std::string_view kName = "doctor";
};
struct Docs {
  static constexpr std::string_view kName = "docs";
  bool full = false;
};
struct Sizes {
  static constexpr std::string_view kName = "sizes";
};
struct Scale {
  static constexpr std::string_view kName = "scale";
  std::optional<std::int64_t> replicas;
  std::optional<std::string> size;
};
struct Run {
  static constexpr std::string_view kName = "run";
  std::optional<std::string> image;
  std::vector<std::string> command;
};
struct Runs {
  static constexpr std::string_view kName = "runs";
};
struct Secrets {
  static constexpr std::string_view kName = "secrets";
  SecretsCmd cmd;
};
struct Domains {
  static constexpr std::string_view kName = "domains";
  DomainsCmd cmd;
};
struct Projects {
  static constexpr std::string_view kName = "projects";
  ProjectsCmd cmd;
};
struct Pg {
  static constexpr std::string_view kName = "pg";
  PgCmd cmd;
};
struct Completions {
  static constexpr std::string_view kName = "completions";
  Shell shell = Shell::Bash;
};
struct Skill {
  static constexpr std::string_view kName = "skill";
  bool install = false;
  std::optional<std::string> dir;
};
struct CredentialHelper {
  static constexpr std::string_view kName = "credential-helper";
  std::string verb;
};
}  // namespace cmd

// In grammar order, which is also the order of the command list in help.
using Cmd = std::variant<cmd::Login, cmd::Logout, cmd::Whoami, cmd::ConfigureDocker, cmd::Init, cmd::Launch,
                         cmd::Deploy, cmd::Status, cmd::Logs, cmd::Open, cmd::Releases, cmd::Rollback, cmd::Destroy,
                         cmd::Validate, cmd::Diff, cmd::Events, cmd::Doctor, cmd::Docs, cmd::Sizes, cmd::Scale,
                         cmd::Run, cmd::Runs, cmd::Secrets, cmd::Domains, cmd::Projects, cmd::Pg, cmd::Completions,
                         cmd::Skill, cmd::CredentialHelper>;

struct Cli {
  bool json = false;
  std::optional<std::string> api;
  std::optional<std::string> project;
  std::optional<std::string> app;
  Cmd cmd;
};

// The envelope name: the top-level command word; subcommands and the `db`
// alias do not change it.
inline std::string_view command_name(const Cmd& command) {
  return std::visit([](const auto& args) { return std::decay_t<decltype(args)>::kName; }, command);
}

}  // namespace tovak
