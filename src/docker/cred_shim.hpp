// The `docker-credential-tovak` link docker runs to reach our helper: placed
// next to the running executable so it is on PATH wherever tovak is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace tovak::docker {

inline constexpr const char* kShimName = "docker-credential-tovak";

// The link path, or the reason it could not be made.
using ShimResult = std::variant<std::filesystem::path, std::string>;

// Re-creates the link beside the running executable.
ShimResult ensure_cred_shim();

// Replaces whatever is at `link` by a link to the executable's file name,
// relative, so it resolves through the same directory and follows a renamed
// binary on the next run. Returns the system's error text on failure.
std::optional<std::string> install_cred_shim(const std::filesystem::path& executable,
                                             const std::filesystem::path& link);

}  // namespace tovak::docker
