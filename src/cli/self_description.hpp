// The program describing itself: `docs`, `skill` and `completions`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/completions.hpp"
#include "core/global_options.hpp"
#include "core/json.hpp"
#include "core/output.hpp"

// The arguments of the commands below, as the grammar fills them; the command
// table in cli/commands.cpp gives each its name.
namespace tovak::cmd {

struct Docs {
  bool full = false;
  bool operator==(const Docs&) const = default;
};
struct Completions {
  cli::Shell shell = cli::Shell::Bash;
  bool operator==(const Completions&) const = default;
};
struct Skill {
  bool install = false;
  std::optional<std::string> dir;
  bool operator==(const Skill&) const = default;
};

}  // namespace tovak::cmd

namespace tovak::cli {

void cmd_docs(const GlobalOptions& options, const Output& out, const cmd::Docs& args);
void cmd_skill(const GlobalOptions& options, const Output& out, const cmd::Skill& args);
void cmd_completions(const GlobalOptions& options, const Output& out, const cmd::Completions& args);

// The machine-readable reference `docs` prints: commands, exit codes, manifest schema.
Json reference_document();

// The agent skill, byte for byte as compiled in from skill.md.
std::string_view skill_document();

}  // namespace tovak::cli
