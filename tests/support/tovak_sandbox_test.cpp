/*
 * Checks that the built binary is executable and that a sandbox's environment holds only its
 * presets, even when the test process has a token set. It also checks that write_file truncates,
 * creates parent directories and refuses absolute paths.
 */
#include "support/tovak_sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/file_text.hpp"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;

TEST(TovakBinary, IsTheBuiltExecutable) { EXPECT_EQ(access(tovak_binary().c_str(), X_OK), 0) << tovak_binary(); }

TEST(TovakSandbox, NothingOfTheTestEnvironmentLeaksIn) {
  // The token is set only while the sandbox is constructed, which is when it would be copied in.
  setenv("TOVAK_API_TOKEN", "developer-token", 1);
  TovakSandbox sandbox;
  unsetenv("TOVAK_API_TOKEN");

  EXPECT_TRUE(fs::is_directory(sandbox.home()));
  EXPECT_TRUE(fs::is_directory(sandbox.work()));
  EXPECT_NE(sandbox.home(), sandbox.work());
  EXPECT_EQ(sandbox.env().at("HOME"), sandbox.home().string());
  EXPECT_THAT(sandbox.env(), ::testing::Not(::testing::Contains(::testing::Key("TOVAK_API_TOKEN"))));
}

TEST(TovakSandbox, WriteFileCreatesParentsAndStaysInsideWork) {
  const TovakSandbox sandbox;
  const std::string binary("a\0b\xff", 4);
  // Writing longer content first proves that the second write truncated the file rather than
  // overwriting only a prefix.
  sandbox.write_file("nested/dir/file.bin", "longer content first");
  sandbox.write_file("nested/dir/file.bin", binary);
  EXPECT_EQ(read_text(sandbox.work() / "nested/dir/file.bin"), binary);

  EXPECT_THROW(sandbox.write_file(sandbox.home() / "escaped", "x"), std::invalid_argument);
  EXPECT_FALSE(fs::exists(sandbox.home() / "escaped"));
}

}  // namespace
}  // namespace tovak::testing
