#include "support/installed_tovak.hpp"

#include <system_error>

namespace tovak::testing {

namespace fs = std::filesystem;

InstalledTovak::InstalledTovak() : bin_dir_(root_.path() / "bin"), executable_(bin_dir_ / "tovak") {
  fs::create_directory(bin_dir_);
  // A hard link costs nothing; a copy works across file systems.
  std::error_code error;
  fs::create_hard_link(tovak_binary(), executable_, error);
  if (error) fs::copy_file(tovak_binary(), executable_);
}

ProcessResult InstalledTovak::run(TovakSandbox& sandbox, const std::vector<std::string>& args) const {
  return run_tovak(executable_, args, {.cwd = sandbox.work(), .env = sandbox.env()});
}

}  // namespace tovak::testing
