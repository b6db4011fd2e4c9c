/*
 * Tests run_process against /bin/sh and standard tools. It covers byte-exact capture, raw
 * arguments, argv[0], environment and directory isolation, descriptor isolation, concurrent
 * pumping of large streams, closing stdin and SIGPIPE, death by signal, timeout with a group kill,
 * and failure to start. Most cases go through sh, whose child gets only a PATH.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "support/temp_dir.hpp"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// run_process passes nothing else to the child, so tools such as tee and sleep are found only
// through this PATH.
ProcessOptions with_path() {
  ProcessOptions options;
  options.env = {{"PATH", "/usr/bin:/bin"}};
  return options;
}

ProcessResult sh(const std::string& script, const std::vector<std::string>& args = {},
                 const ProcessOptions& options = with_path()) {
  // The word after the script becomes $0, so the args land in $1 onward.
  std::vector<std::string> argv{"-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process("/bin/sh", argv, options);
}

TEST(RunProcess, CapturesBytesExactlyAndPassesArgumentsRaw) {
  const std::string raw_argument = "caf\xc3\xa9 \xff\xfe\n end";  // invalid UTF-8, blanks, newline
  const ProcessResult result = sh(R"(printf 'out\000\377'; printf '%s' "$1" >&2; exit 3)", {raw_argument});
  // The length is given explicitly because the literal holds a NUL that would otherwise end the
  // string.
  EXPECT_EQ(result.out, std::string("out\0\xff", 5));
  EXPECT_EQ(result.err, raw_argument);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.signal, 0);
  EXPECT_FALSE(result.timed_out);
}

TEST(RunProcess, Argv0IsTheProgramPathAsGiven) {
  const TempDir dir;
  const fs::path alias = dir.path() / "odd alias";
  fs::create_symlink("/bin/sh", alias);
  // Without a command name, `sh -c` sets $0 from argv[0].
  const ProcessResult result = run_process(alias, {"-c", R"(printf '%s' "$0")"}, with_path());
  EXPECT_EQ(result.out, alias.string());
}

TEST(RunProcess, ChildGetsOnlyTheGivenEnvironmentAndDirectory) {
  const TempDir dir;
  ProcessOptions options;
  options.cwd = dir.path();
  options.env = {{"ONLY", "this"}, {"EMPTY", ""}};
  // env prints the variables in the order they were passed, which the map sorted, so EMPTY comes
  // first.
  EXPECT_EQ(run_process("/usr/bin/env", {}, options).out, "EMPTY=\nONLY=this\n");
  EXPECT_EQ(run_process("/bin/pwd", {}, options).out, fs::canonical(dir.path()).string() + "\n");
}

TEST(RunProcess, ChildSeesNoOtherDescriptorOfOurs) {
  const int inheritable = fcntl(STDIN_FILENO, F_DUPFD, 100);  // F_DUPFD leaves close-on-exec off
  ASSERT_GE(inheritable, 100);
  // test ! -e exits 0 only when that descriptor number is absent from the child's /proc/self/fd.
  const ProcessResult result = sh(R"(test ! -e "/proc/self/fd/$1")", {std::to_string(inheritable)});
  close(inheritable);
  EXPECT_EQ(result.exit_code, 0) << "descriptor " << inheritable << " leaked into the child";
}

TEST(RunProcess, LargeInputAndBothOutputsNeverDeadlock) {
  std::string input;
  // Three megabytes, far more than a pipe holds. A runner that wrote all input before reading
  // would stall against tee blocked on a full stdout.
  for (int i = 0; i < 3 * 1024 * 1024; ++i) input += static_cast<char>(i * 7 % 256);
  ProcessOptions options = with_path();
  options.stdin_text = input;
  options.timeout = 60s;
  // tee copies stdin to stdout and, through /proc/self/fd/2, to stderr, so all three pipes are
  // busy at once.
  const ProcessResult result = sh("tee /proc/self/fd/2", {}, options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  // EXPECT_TRUE on == keeps a failure from printing megabytes of both strings.
  EXPECT_TRUE(result.out == input) << "stdout differs from the input (" << result.out.size() << " bytes)";
  EXPECT_TRUE(result.err == input) << "stderr differs from the input (" << result.err.size() << " bytes)";
}

TEST(RunProcess, StdinIsClosedWhenFedOrUnwanted) {
  ProcessOptions options = with_path();
  options.timeout = 30s;
  // With no stdin_text the write end closes at once, so cat sees EOF instead of running until the
  // timeout.
  const ProcessResult reader = sh("cat", {}, options);
  EXPECT_FALSE(reader.timed_out) << "an empty stdin was left open";
  EXPECT_EQ(reader.exit_code, 0);

  // A child that never reads must not take the test binary down with SIGPIPE.
  options.stdin_text = std::string(4 * 1024 * 1024, 'x');
  // The child closes stdin before reading, so our writes fail with EPIPE while the SIGPIPE they
  // raise stays blocked.
  const ProcessResult ignorer = sh("exec 0<&-; exit 7", {}, options);
  EXPECT_EQ(ignorer.exit_code, 7);
}

TEST(RunProcess, ReportsDeathBySignal) {
  // In sh, $$ is the shell's own pid, so the child signals itself.
  const ProcessResult result = sh("kill -TERM $$");
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_FALSE(result.timed_out);
}

TEST(RunProcess, TimeoutKillsTheChildAndWhatItStarted) {
  ProcessOptions options = with_path();
  options.timeout = 300ms;
  // The trailing `true` keeps sh from exec'ing sleep, so a grandchild holds
  // the pipes: killing only the child would leave us waiting ten minutes.
  const ProcessResult result = sh("printf started; sleep 600; true", {}, options);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(result.out, "started");
}

// The path is never searched, so the missing file makes spawning itself fail.
TEST(RunProcess, MissingProgramThrows) { EXPECT_THROW(run_process("/nonexistent/tovak", {}, {}), std::system_error); }

}  // namespace
}  // namespace tovak::testing
