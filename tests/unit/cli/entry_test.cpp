/*
 * Checks that the Docker credential-helper mode is chosen from argv[0]'s file stem alone.
 * Directories and one extension are ignored, while a double extension, an extra character, a
 * matching directory name or an empty argument do not count.
 */
#include "cli/entry.hpp"

#include <gtest/gtest.h>

namespace tovak::cli {
namespace {

TEST(CredentialHelperDetection, ComparesTheFileStemOfArgvZero) {
  const std::pair<const char*, bool> cases[] = {
      {"docker-credential-tovak", true},
      {"/usr/local/bin/docker-credential-tovak", true},
      {"./docker-credential-tovak.sh", true},
      {"docker-credential-tovak.exe", true},
      {"docker-credential-tovak.tar.gz", false},
      {"docker-credential-tovakx", false},
      {"tovak", false},
      {"/opt/docker-credential-tovak/tovak", false},
      {"..", false},
      {"", false},
  };
  for (const auto& [argv0, expected] : cases) EXPECT_EQ(invoked_as_cred_helper(argv0), expected) << argv0;
}

}  // namespace
}  // namespace tovak::cli
