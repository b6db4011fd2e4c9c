/*
 * Reads environment variables through getenv; env_text yields nothing for unset or non-UTF-8
 * values, while env_present only checks presence.
 */
#include "core/environment.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace tovak {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace tovak
