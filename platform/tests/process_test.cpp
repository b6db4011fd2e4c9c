/*
 * Runs real programs through run_process to check argument passing, added environment, separate
 * stdout and stderr, exit codes, the time limit, the output cap and a program that cannot start.
 */
#include "process.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Process, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
  // Each argument after the script name becomes one positional word, so a space, $(id) and ;
  // arrive untouched and are never run by a shell.
  const ProcessResult result =
      run_process({"sh", "-c", "printf '%s|' \"$@\"; printf 'e:%s' \"$EXTRA\" >&2; exit 3", "sh", "a b", "$(id)", ";x"},
                  {{{"EXTRA", "on"}}});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out, "a b|$(id)|;x|");
  EXPECT_EQ(result.err, "e:on");
  EXPECT_FALSE(result.timed_out);
}

TEST(Process, AProgramPastItsTimeIsKilledAndItsOutputBounded) {
  const ProcessResult slow = run_process({"sleep", "10"}, {{}, std::chrono::milliseconds(100)});
  EXPECT_TRUE(slow.timed_out);
  // A killed program reports 128 plus the signal number, here 9, as a shell would.
  EXPECT_EQ(slow.exit_code, 128 + 9);
  const ProcessResult loud = run_process({"head", "-c", "100000", "/dev/zero"}, {{}, std::chrono::seconds(10), 1000});
  // Of the 100000 bytes written, only 1000 are kept.
  EXPECT_EQ(loud.out.size(), 1000u);
  // A program that cannot start throws rather than returning an exit code.
  EXPECT_THROW(run_process({"/nonexistent/program"}), std::system_error);
}

}  // namespace
}  // namespace platform
