// Commands the client tells a person to run next ("follow it with
// `tovak events -f`").
#pragma once

#include <string>
#include <string_view>

#include "core/global_options.hpp"

namespace tovak {

// "`tovak status --project shop`": `words` after "tovak", then the --project
// and --api this run was given, and its -a/--app when `with_app`, so the
// command acts on what this run acted on. The words are used as given: a
// value from outside goes through shell_word first.
std::string next_command(const GlobalOptions& options, std::string_view words, bool with_app = false);

}  // namespace tovak
