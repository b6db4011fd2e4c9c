// Process exit codes: the classification agents and CI branch on.
#pragma once

#include <string_view>

namespace tovak {

enum class Exit : int {
  Ok = 0,
  Failure = 1,
  Usage = 2,
  Auth = 3,
  NotFound = 4,
  Conflict = 5,
  DeployFailed = 6,
  Timeout = 7,
  Network = 8,
  Budget = 9,
};

// The `code` member of a failure envelope. Every variant has one; `Budget` is
// "budget_exhausted", the only slug that is not the variant in snake case.
std::string_view slug(Exit code);

constexpr int exit_status(Exit code) { return static_cast<int>(code); }

}  // namespace tovak
