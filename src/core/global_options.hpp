// The options every command accepts, before or after its command word. They
// are all a command's code needs of the command line besides its own record.
#pragma once

#include <optional>
#include <string>

namespace tovak {

struct GlobalOptions {
  bool json = false;
  std::optional<std::string> api;
  std::optional<std::string> project;
  std::optional<std::string> app;
  bool operator==(const GlobalOptions&) const = default;
};

}  // namespace tovak
