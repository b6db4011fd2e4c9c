// `tovak secrets`: the app's secret environment, kept by the platform as one
// project secret "app-{app}" whose whole map the client reads, changes and
// writes back.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/api.hpp"
#include "core/command_line.hpp"
#include "core/output.hpp"

namespace tovak::resources {

using SecretMap = std::map<std::string, std::string>;

void cmd_secrets(const Cli& cli, const Output& out, const cmd::Secrets& args);

SecretMap current_secret_map(const auth::Api& api, const std::string& project, const std::string& secret_name);
void write_secret(const auth::Api& api, const std::string& project, const std::string& secret_name,
                  const SecretMap& map);
void finish_secret_change(const auth::Api& api, const std::string& project, const std::string& app, bool stage,
                          const Output& out, const std::string& what);

// KEY=VALUE lines of a .env file: blank lines, comments and lines without "="
// are skipped; keys and values are trimmed and values lose surrounding quotes.
std::vector<std::pair<std::string, std::string>> parse_env_lines(std::string_view text);

}  // namespace tovak::resources
