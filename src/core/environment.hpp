// Reading the process environment. Values that are not valid UTF-8 count as
// unset, as the client treats every variable as text.
#pragma once

#include <optional>
#include <string>

namespace tovak {

std::optional<std::string> env_text(const char* name);

// Set at all, whatever the value (an empty value counts).
bool env_present(const char* name);

}  // namespace tovak
