// The parsed command line: the global flags and exactly one command with its
// own arguments. Plain data, filled by the grammar (cli/) and read by the
// command implementations of every subsystem; two parses compare equal when
// they mean the same thing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovak {

namespace logs_cmd {
// The number of buckets for logs stats, 60 unless given.
struct Stats {
  std::uint64_t buckets = 60;
  bool operator==(const Stats&) const = default;
};
// The statement text is kept exactly as the grammar received it.
struct Sql {
  std::string statement;
  bool operator==(const Sql&) const = default;
};
}  // namespace logs_cmd
using LogsCmd = std::variant<logs_cmd::Stats, logs_cmd::Sql>;

namespace secrets_cmd {
struct List {
  bool operator==(const List&) const = default;
};
// Each pair is one entry as typed. stage appears on set, unset and import but not on list.
struct Set {
  std::vector<std::string> pairs;
  bool stage = false;
  bool operator==(const Set&) const = default;
};
struct Unset {
  std::string key;
  bool stage = false;
  bool operator==(const Unset&) const = default;
};
struct Import {
  bool stage = false;
  bool operator==(const Import&) const = default;
};
}  // namespace secrets_cmd
using SecretsCmd = std::variant<secrets_cmd::List, secrets_cmd::Set, secrets_cmd::Unset, secrets_cmd::Import>;

namespace domains_cmd {
struct List {
  bool operator==(const List&) const = default;
};
struct Add {
  std::string host;
  bool operator==(const Add&) const = default;
};
struct Remove {
  std::string host;
  bool operator==(const Remove&) const = default;
};
struct Check {
  std::string host;
  bool operator==(const Check&) const = default;
};
}  // namespace domains_cmd
using DomainsCmd = std::variant<domains_cmd::List, domains_cmd::Add, domains_cmd::Remove, domains_cmd::Check>;

namespace projects_cmd {
struct Use {
  std::string project;
  bool operator==(const Use&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
}  // namespace projects_cmd
using ProjectsCmd = std::variant<projects_cmd::Use, projects_cmd::List>;

namespace pg_cmd {
// offering and plan default to "postgres" and "dev". The optional fields stay unset unless their
// flag is given, so "not given" can be told apart from any value.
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
  bool operator==(const Create&) const = default;
};
// after is optional, so an absent duration differs from zero.
struct Failover {
  std::string name;
  std::string state;
  std::optional<std::uint64_t> after;
  bool operator==(const Failover&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
struct Uri {
  std::string name;
  bool operator==(const Uri&) const = default;
};
struct Attach {
  std::string name;
  bool operator==(const Attach&) const = default;
};
struct Destroy {
  std::string name;
  bool yes = false;
  bool operator==(const Destroy&) const = default;
};
}  // namespace pg_cmd
using PgCmd = std::variant<pg_cmd::Create, pg_cmd::Failover, pg_cmd::List, pg_cmd::Uri, pg_cmd::Attach, pg_cmd::Destroy>;

// Bash is the default in Completions.
enum class Shell { Bash, Elvish, Fish, PowerShell, Zsh };

// One record per command. `kName` is the command word, which is also the
// `command` of every envelope the command prints.
namespace cmd {
// email is optional, and no_browser defaults to false.
struct Login {
  static constexpr std::string_view kName = "login";
  std::optional<std::string> email;
  bool no_browser = false;
  bool operator==(const Login&) const = default;
};
struct Logout {
  static constexpr std::string_view kName = "logout";
  bool operator==(const Logout&) const = default;
};
struct Whoami {
  static constexpr std::string_view kName = "whoami";
  bool operator==(const Whoami&) const = default;
};
struct ConfigureDocker {
  static constexpr std::string_view kName = "configure-docker";
  std::string registry;
  bool operator==(const ConfigureDocker&) const = default;
};
struct Init {
  static constexpr std::string_view kName = "init";
  std::optional<std::string> name;
  std::optional<std::string> image;
  std::optional<std::int64_t> port;
  std::string kind = "web";
  bool operator==(const Init&) const = default;
};
// Launch embeds a whole Init, so launch carries init's fields plus its own detach and timeout.
struct Launch {
  static constexpr std::string_view kName = "launch";
  Init init;
  bool detach = false;
  // The timeout stays unparsed text, "5m" by default, here and in Deploy.
  std::string timeout = "5m";
  bool operator==(const Launch&) const = default;
};
struct Deploy {
  static constexpr std::string_view kName = "deploy";
  std::optional<std::string> image;
  bool detach = false;
  std::string timeout = "5m";
  bool operator==(const Deploy&) const = default;
};
struct Status {
  static constexpr std::string_view kName = "status";
  bool operator==(const Status&) const = default;
};
struct Logs {
  static constexpr std::string_view kName = "logs";
  // An empty cmd means no logs subcommand was given. Otherwise it holds stats or sql.
  std::optional<LogsCmd> cmd;
  bool follow = false;
  // follow and no_follow are separate flags, so the parse records each one the user gave rather
  // than one merged choice.
  bool no_follow = false;
  std::optional<std::string> since, until, level, source, stream, process, instance, q, context;
  bool all = false;
  std::optional<std::string> resource;
  bool platform = false;
  std::optional<std::string> node, component;
  // 200 entries unless a limit is given.
  std::int64_t limit = 200;
  std::optional<std::string> cursor;
  bool schema = false;
  bool no_color = false;
  bool utc = false;
  bool operator==(const Logs&) const = default;
};
struct Open {
  static constexpr std::string_view kName = "open";
  bool operator==(const Open&) const = default;
};
struct Releases {
  static constexpr std::string_view kName = "releases";
  bool operator==(const Releases&) const = default;
};
struct Rollback {
  static constexpr std::string_view kName = "rollback";
  // An unset to means no target release was named.
  std::optional<std::int64_t> to;
  bool operator==(const Rollback&) const = default;
};
struct Destroy {
  static constexpr std::string_view kName = "destroy";
  bool yes = false;
  bool operator==(const Destroy&) const = default;
};
struct Validate {
  static constexpr std::string_view kName = "validate";
  bool operator==(const Validate&) const = default;
};
struct Diff {
  static constexpr std::string_view kName = "diff";
  bool operator==(const Diff&) const = default;
};
struct Events {
  static constexpr std::string_view kName = "events";
  bool follow = false;
  bool operator==(const Events&) const = default;
};
struct Doctor {
  static constexpr std::string_view kName = "doctor";
  bool operator==(const Doctor&) const = default;
};
struct Docs {
  static constexpr std::string_view kName = "docs";
  bool full = false;
  bool operator==(const Docs&) const = default;
};
struct Sizes {
  static constexpr std::string_view kName = "sizes";
  bool operator==(const Sizes&) const = default;
};
struct Scale {
  static constexpr std::string_view kName = "scale";
  std::optional<std::int64_t> replicas;
  std::optional<std::string> size;
  bool operator==(const Scale&) const = default;
};
struct Run {
  static constexpr std::string_view kName = "run";
  std::optional<std::string> image;
  // The words of the command to run, in order.
  std::vector<std::string> command;
  bool operator==(const Run&) const = default;
};
struct Runs {
  static constexpr std::string_view kName = "runs";
  bool operator==(const Runs&) const = default;
};
struct Secrets {
  static constexpr std::string_view kName = "secrets";
  // This variant is not optional. A value-initialized Secrets holds its first alternative, List,
  // and Domains, Projects and Pg likewise hold List, Use and Create.
  SecretsCmd cmd;
  bool operator==(const Secrets&) const = default;
};
struct Domains {
  static constexpr std::string_view kName = "domains";
  DomainsCmd cmd;
  bool operator==(const Domains&) const = default;
};
struct Projects {
  static constexpr std::string_view kName = "projects";
  ProjectsCmd cmd;
  bool operator==(const Projects&) const = default;
};
struct Pg {
  static constexpr std::string_view kName = "pg";
  PgCmd cmd;
  bool operator==(const Pg&) const = default;
};
struct Completions {
  static constexpr std::string_view kName = "completions";
  Shell shell = Shell::Bash;
  bool operator==(const Completions&) const = default;
};
struct Skill {
  static constexpr std::string_view kName = "skill";
  bool install = false;
  std::optional<std::string> dir;
  bool operator==(const Skill&) const = default;
};
struct CredentialHelper {
  static constexpr std::string_view kName = "credential-helper";
  // The verb is a plain string that the grammar fills.
  std::string verb;
  bool operator==(const CredentialHelper&) const = default;
};
}  // namespace cmd

// In grammar order, which is also the order of the command list in help.
using Cmd = std::variant<cmd::Login, cmd::Logout, cmd::Whoami, cmd::ConfigureDocker, cmd::Init, cmd::Launch,
                         cmd::Deploy, cmd::Status, cmd::Logs, cmd::Open, cmd::Releases, cmd::Rollback, cmd::Destroy,
                         cmd::Validate, cmd::Diff, cmd::Events, cmd::Doctor, cmd::Docs, cmd::Sizes, cmd::Scale,
                         cmd::Run, cmd::Runs, cmd::Secrets, cmd::Domains, cmd::Projects, cmd::Pg, cmd::Completions,
                         cmd::Skill, cmd::CredentialHelper>;

// The global flags and the chosen command. An unset api, project or app means the flag was absent.
// A default-constructed Cli holds cmd::Login, the first alternative of Cmd.
struct Cli {
  bool json = false;
  std::optional<std::string> api;
  std::optional<std::string> project;
  std::optional<std::string> app;
  Cmd cmd;
  bool operator==(const Cli&) const = default;
};

// The envelope name: the top-level command word; subcommands and the `db`
// alias do not change it.
inline std::string_view command_name(const Cmd& command) {
  // The visitor reads the static kName of whichever alternative is active, so every alternative of
  // Cmd must define kName. Pg reached through its db alias or through any pg subcommand still
  // yields "pg".
  return std::visit([](const auto& args) { return std::decay_t<decltype(args)>::kName; }, command);
}

}  // namespace tovak
