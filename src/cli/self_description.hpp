// The program describing itself: `docs`, `skill` and `completions`.
#pragma once

#include <string_view>

#include "core/command_line.hpp"
#include "core/json.hpp"
#include "core/output.hpp"

namespace tovak::cli {

void cmd_docs(const Output& out, const cmd::Docs& args);
void cmd_skill(const Output& out, const cmd::Skill& args);
void cmd_completions(const Output& out, const cmd::Completions& args);

// The machine-readable reference `docs` prints: commands, exit codes, manifest schema.
Json reference_document();

// The agent skill, byte for byte as compiled in from skill.md.
std::string_view skill_document();

}  // namespace tovak::cli
