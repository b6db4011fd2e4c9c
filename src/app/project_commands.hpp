// `projects use` and `projects list`, and `doctor`.
#pragma once

#include <string>
#include <variant>

#include "core/global_options.hpp"
#include "core/output.hpp"

// The arguments of the commands below, as the grammar fills them; the command
// table in cli/commands.cpp gives each its name.
namespace tovak {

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

namespace cmd {
struct Projects {
  ProjectsCmd cmd;
  bool operator==(const Projects&) const = default;
};
struct Doctor {
  bool operator==(const Doctor&) const = default;
};
}  // namespace cmd

}  // namespace tovak

namespace tovak::app {

void cmd_projects(const GlobalOptions& options, const Output& out, const cmd::Projects& args);
void cmd_doctor(const GlobalOptions& options, const Output& out, const cmd::Doctor& args);

}  // namespace tovak::app
