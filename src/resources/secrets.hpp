// `tovak secrets`: the app's secret environment, kept by the platform as one
// project secret "app-{app}" whose whole map the client reads, changes and
// writes back.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "auth/api.hpp"
#include "core/global_options.hpp"
#include "core/output.hpp"

// The arguments of the commands below, as the grammar fills them; the command
// table in cli/commands.cpp gives each its name.
namespace tovak {

namespace secrets_cmd {
struct List {
  bool operator==(const List&) const = default;
};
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

namespace cmd {
struct Secrets {
  SecretsCmd cmd;
  bool operator==(const Secrets&) const = default;
};
}  // namespace cmd

}  // namespace tovak

namespace tovak::resources {

using SecretMap = std::map<std::string, std::string>;

void cmd_secrets(const GlobalOptions& options, const Output& out, const cmd::Secrets& args);

SecretMap current_secret_map(const auth::Api& api, const std::string& project, const std::string& secret_name);
void write_secret(const auth::Api& api, const std::string& project, const std::string& secret_name,
                  const SecretMap& map);
void finish_secret_change(const auth::Api& api, const std::string& project, const std::string& app, bool stage,
                          const Output& out, const std::string& what);

// KEY=VALUE lines of a .env file: blank lines, comments and lines without "="
// are skipped; keys and values are trimmed and values lose surrounding quotes.
std::vector<std::pair<std::string, std::string>> parse_env_lines(std::string_view text);

}  // namespace tovak::resources
