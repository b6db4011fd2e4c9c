// The entry as users meet it: the real binary, its streams and exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "core/text.hpp"
#include "support/tovak_sandbox.hpp"

namespace tovak {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TovakSandbox;

// With no arguments at all the run is a usage error: exit 2, the usage text on standard error, and
// nothing on standard output that a caller could take for a result.
TEST(Entry, BareInvocationPrintsHelpAsAnError) {
  TovakSandbox sandbox;
  const auto result = sandbox.run({});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, HasSubstr("Usage: tovak"));
}

// Output the user asked for is not an error, so it goes to standard output with exit 0. `help
// logs` must print the logs command's own help, which the --no-follow flag shows.
TEST(Entry, VersionAndHelpPrintOnStandardOutput) {
  TovakSandbox sandbox;
  const auto version = sandbox.run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "tovak 0.2.0\n");
  EXPECT_EQ(version.err, "");

  const auto help = sandbox.run({"help", "logs"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("--no-follow"));
  EXPECT_EQ(help.err, "");
}

// The binary on a terminal of its own: `script` gives it one, after `setup`.
testing::ProcessResult run_on_terminal(TovakSandbox& sandbox, const std::string& setup, const std::string& arguments) {
  testing::ProcessOptions options;
  options.cwd = sandbox.work();
  options.env = sandbox.env();
  // script -q -e -c runs the shell line on a fresh pseudo-terminal, returns the child's exit code
  // and sends its transcript to /dev/null. `exec` replaces the shell with the binary after `setup`
  // has run on that same terminal, and the single quotes keep a path with spaces whole.
  auto result = testing::run_process(
      "/usr/bin/script", {"-qec", setup + "exec '" + testing::tovak_binary().string() + "' " + arguments, "/dev/null"},
      options);
  // The terminal writes each newline as CR LF, so every CR is dropped to let the text be compared
  // with piped output.
  std::erase(result.out, '\r');
  return result;
}

// Returns the widest line in characters as tovak::char_count counts them, not in bytes. A last
// line without a newline still counts, and empty text gives 0.
std::size_t longest_line(const std::string& text) {
  std::size_t longest = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, tovak::char_count(line));
  return longest;
}

TEST(Entry, HelpIsWrappedToTheTerminalAndOnlyThere) {
  TovakSandbox sandbox;
  const std::string piped = sandbox.run({"logs", "--help"}).out;
  // Checks the premise first: if the unwrapped help had no line over 100 characters, the narrow
  // checks below would prove nothing.
  ASSERT_GT(longest_line(piped), 100u);
  sandbox.env()["COLUMNS"] = "60";
  // COLUMNS alone does not wrap piped output; with COLUMNS=60 the text stays identical to the
  // unwrapped run.
  EXPECT_EQ(sandbox.run({"logs", "--help"}).out, piped);

  // COLUMNS is still 60 here, so on a terminal the help must fit in 60 columns and still keep the
  // usage line whole.
  const auto narrow = run_on_terminal(sandbox, "", "logs --help");
  ASSERT_EQ(narrow.exit_code, 0) << narrow.out << narrow.err;
  EXPECT_LE(longest_line(narrow.out), 60u) << narrow.out;
  EXPECT_THAT(narrow.out, HasSubstr("Usage: tovak logs [OPTIONS] [SUBCOMMAND]\n"));

  // Without COLUMNS, the terminal's own size.
  sandbox.env().erase("COLUMNS");
  // stty sets the pseudo-terminal to 90 columns before tovak starts. The lower bound of 80 shows
  // that the width of 90 was used, not any width of 80 or less.
  const auto sized = run_on_terminal(sandbox, "stty cols 90; ", "logs --help");
  ASSERT_EQ(sized.exit_code, 0) << sized.out << sized.err;
  EXPECT_LE(longest_line(sized.out), 90u) << sized.out;
  EXPECT_GT(longest_line(sized.out), 80u) << sized.out;
}

// Even with --json somewhere on the line, a command line the parser rejects exits 2 with plain
// text on standard error and no envelope. The cases are an unknown flag, two contradicting flags,
// secrets with nothing after it, and the lone byte 0xFF, which is not valid UTF-8, as an option
// value.
TEST(Entry, ParserErrorsAreNeverEnvelopes) {
  TovakSandbox sandbox;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--json", "deploy", "--bogus"},
                                             {"logs", "--follow", "--no-follow", "--json"},
                                             {"secrets", "--json"},
                                             {"status", "-a", "\xFF", "--json"}}) {
    const auto result = sandbox.run(args);
    // args[1] labels a failing case; every case has at least two words.
    EXPECT_EQ(result.exit_code, 2) << args[1];
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, ::testing::Not(HasSubstr("\"ok\":false")));
    EXPECT_FALSE(result.err.empty());
  }
}

TEST(Entry, FailuresCarryTheCommandNameAndTheirExitCode) {
  TovakSandbox sandbox;
  // The db command names itself pg in the envelope's command field. Only a non-zero exit is
  // required here.
  const auto json = sandbox.run({"db", "list", "--json"});
  EXPECT_NE(json.exit_code, 0);
  EXPECT_EQ(json.out, "");
  EXPECT_THAT(json.err, StartsWith("{\"command\":\"pg\",\"error\":{\"code\":\""));

  // -a names an app, but no project comes from a flag, app.toml or a saved choice. That is a usage
  // error with exit 2, and the message lists the three ways out.
  const auto human = sandbox.run({"-a", "web", "status"});
  EXPECT_EQ(human.exit_code, 2);
  EXPECT_EQ(human.out, "");
  EXPECT_EQ(human.err, "error: no project — pass --project, set it in app.toml, or `tovak projects use <p>`\n");

  // Under --json the same failure becomes one envelope on standard error with code usage and the
  // human message without its `error: ` prefix.
  const auto machine = sandbox.run({"status", "-a", "web", "--json"});
  EXPECT_EQ(machine.exit_code, 2);
  EXPECT_EQ(
      machine.err,
      "{\"command\":\"status\",\"error\":{\"code\":\"usage\",\"message\":\"no project — pass --project, set it in "
      "app.toml, or `tovak projects use <p>`\"},\"ok\":false}\n");
}

TEST(Entry, TheHelperLinkBypassesTheGrammar) {
  TovakSandbox sandbox;
  // Reference run through the hidden command; each link must reproduce its exit code and standard
  // output exactly.
  const auto by_name = sandbox.run({"credential-helper", "get"}, "registry.example\n");
  // Both the bare helper name and the same name ending in .sh are recognised when the binary is
  // started through a symlink.
  for (const char* link_name : {"docker-credential-tovak", "docker-credential-tovak.sh"}) {
    const std::filesystem::path link = sandbox.home() / link_name;
    std::filesystem::create_symlink(testing::tovak_binary(), link);
    testing::ProcessOptions options;
    options.cwd = sandbox.work();
    options.env = sandbox.env();
    options.stdin_text = "registry.example\n";
    // Passed after the verb, --json goes to the helper and not to the main parser, so standard
    // error must not point at --help.
    const auto via_link = testing::run_process(link, {"get", "--json"}, options);
    EXPECT_EQ(via_link.exit_code, by_name.exit_code) << link_name;
    EXPECT_EQ(via_link.out, by_name.out) << link_name;
    EXPECT_THAT(via_link.err, ::testing::Not(HasSubstr("--help"))) << link_name;
  }
}

}  // namespace
}  // namespace tovak
