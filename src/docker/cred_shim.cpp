#include "docker/cred_shim.hpp"

#include <system_error>

namespace tovak::docker {

namespace fs = std::filesystem;

ShimResult ensure_cred_shim() {
  std::error_code error;
  // The resolved image, not argv[0]: a link on PATH must not get the shim.
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return error.message();
  if (!executable.has_parent_path()) return std::string("cannot locate the tovak binary directory");
  const fs::path link = executable.parent_path() / kShimName;
  if (auto failure = install_cred_shim(executable, link)) return std::move(*failure);
  return link;
}

std::optional<std::string> install_cred_shim(const fs::path& executable, const fs::path& link) {
  std::error_code error;
  // symlink_status, so a dangling link is found and replaced too. A failed
  // removal shows up as the creation's error.
  if (fs::exists(fs::symlink_status(link, error))) fs::remove(link, error);
  const fs::path target = executable.has_filename() ? executable.filename() : fs::path("tovak");
  fs::create_symlink(target, link, error);
  if (error) return error.message();
  return std::nullopt;
}

}  // namespace tovak::docker
