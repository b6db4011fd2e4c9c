// `tovak domains`: the app's custom host names and their DNS and certificate state.
#pragma once

#include <string>
#include <variant>

#include "core/global_options.hpp"
#include "core/json.hpp"
#include "core/output.hpp"

// The arguments of the commands below, as the grammar fills them; the command
// table in cli/commands.cpp gives each its name.
namespace tovak {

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

namespace cmd {
struct Domains {
  DomainsCmd cmd;
  bool operator==(const Domains&) const = default;
};
}  // namespace cmd

}  // namespace tovak

namespace tovak::resources {

void cmd_domains(const GlobalOptions& options, const Output& out, const cmd::Domains& args);

// "{hostname}[ (default)]  dns={state} cert={requested|none}"
std::string domain_line(const Json& domain);

}  // namespace tovak::resources
