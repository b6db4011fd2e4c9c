// The tovak binary in a directory of its own. configure-docker puts its
// helper link next to the running executable, so tests run this copy and
// the build directory never gets a link.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tovak_sandbox.hpp"

namespace tovak::testing {

class InstalledTovak {
 public:
  InstalledTovak();

  const std::filesystem::path& bin_dir() const { return bin_dir_; }
  const std::filesystem::path& executable() const { return executable_; }
  std::filesystem::path helper_link() const { return bin_dir_ / "docker-credential-tovak"; }

  // Runs this copy with the sandbox's environment and working directory.
  ProcessResult run(TovakSandbox& sandbox, const std::vector<std::string>& args) const;

 private:
  TempDir root_;
  std::filesystem::path bin_dir_;
  std::filesystem::path executable_;
};

}  // namespace tovak::testing
