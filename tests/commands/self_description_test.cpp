// docs, skill and completions as a user runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>

#include "support/file_text.hpp"
#include "support/tovak_sandbox.hpp"

namespace tovak {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::read_text;
using ::testing::StartsWith;
using testing::TovakSandbox;
using testing::write_text;

const fs::path kSourceDir = TOVAK_SOURCE_DIR;

// tests/data/<name>; TOVAK_ACCEPT_GOLDEN=1 rewrites it with `actual` for a
// deliberate change (review the diff).
std::string golden(const std::string& name, const std::string& actual) {
  const fs::path file = kSourceDir / "tests" / "data" / name;
  const char* accept = std::getenv("TOVAK_ACCEPT_GOLDEN");
  if (accept != nullptr && std::string_view(accept) == "1") write_text(file, actual);
  return read_text(file);
}

std::string envelope(const std::string& command, const json& data) {
  return json{{"command", command}, {"data", data}, {"ok", true}}.dump() + "\n";
}

TEST(Docs, HumanModePrintsThePrettyReferenceAndFullAddsTheRootHelp) {
  TovakSandbox sandbox;
  const auto plain = sandbox.run({"docs"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, golden("docs_reference.json", plain.out));
  EXPECT_EQ(plain.err, "");

  const auto help = sandbox.run({"--help"});
  ASSERT_THAT(help.out, HasSubstr("configure-docker"));
  const auto full = sandbox.run({"docs", "--full"});
  ASSERT_EQ(full.exit_code, 0) << full.err;
  EXPECT_EQ(full.out, plain.out + help.out);
}

TEST(Docs, JsonModePrintsOnlyTheEnvelope) {
  TovakSandbox sandbox;
  const std::string expected = envelope("docs", json::parse(read_text(kSourceDir / "tests/data/docs_reference.json")));
  for (const auto& args : {std::vector<std::string>{"docs", "--json"}, {"--json", "docs", "--full"}}) {
    const auto result = sandbox.run(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
  }
}

class SkillTest : public ::testing::Test {
 protected:
  const std::string document = read_text(kSourceDir / "src" / "cli" / "skill.md");
  TovakSandbox sandbox;
};

TEST_F(SkillTest, PrintsTheBuiltInDocumentWithOneFinalNewline) {
  ASSERT_FALSE(document.empty());
  std::string trimmed = document;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();

  // --dir only matters with --install.
  const auto result = sandbox.run({"skill", "--dir", "unused"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, trimmed + "\n");
  EXPECT_FALSE(fs::exists(sandbox.work() / "unused"));

  const auto machine = sandbox.run({"skill", "--json"});
  ASSERT_EQ(machine.exit_code, 0) << machine.err;
  EXPECT_EQ(machine.out, envelope("skill", {{"action", "print"}, {"bytes", document.size()}, {"name", "tovak"}}));
}

TEST_F(SkillTest, InstallWritesSkillMdIntoTheChosenDirectory) {
  const fs::path home = sandbox.work() / "home-dir";
  const fs::path profile = sandbox.work() / "profile-dir";
  const fs::path explicit_dir = sandbox.work() / "a" / "b";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;  // on top of a sandbox without HOME
    std::vector<std::string> args;
    fs::path expected_file;
  };
  const Case cases[] = {
      {"--dir, created with its parents",
       {{"HOME", home.string()}},
       {"--dir", explicit_dir.string()},
       explicit_dir / "SKILL.md"},
      {"HOME",
       {{"HOME", home.string()}, {"USERPROFILE", profile.string()}},
       {},
       home / ".claude" / "skills" / "tovak" / "SKILL.md"},
      {"USERPROFILE without HOME",
       {{"USERPROFILE", profile.string()}},
       {},
       profile / ".claude" / "skills" / "tovak" / "SKILL.md"},
  };
  for (const auto& [name, env, args, expected_file] : cases) {
    SCOPED_TRACE(name);
    sandbox.env().erase("HOME");
    for (const auto& [key, value] : env) sandbox.env()[key] = value;
    std::vector<std::string> command{"skill", "--install"};
    command.insert(command.end(), args.begin(), args.end());

    const auto human = sandbox.run(command);
    ASSERT_EQ(human.exit_code, 0) << human.err;
    EXPECT_EQ(human.out, "tovak: installed Claude Code skill -> " + expected_file.string() + "\n");
    EXPECT_EQ(read_text(expected_file), document);

    // A second run replaces whatever is there, byte for byte.
    write_text(expected_file, "stale skill, longer than nothing");
    command.push_back("--json");
    const auto machine = sandbox.run(command);
    ASSERT_EQ(machine.exit_code, 0) << machine.err;
    EXPECT_EQ(machine.out,
              envelope("skill", {{"action", "install"}, {"name", "tovak"}, {"path", expected_file.string()}}));
    EXPECT_EQ(read_text(expected_file), document);
    sandbox.env().erase("USERPROFILE");
  }
}

TEST_F(SkillTest, InstallFailures) {
  const fs::path plain_file = sandbox.work() / "plain-file";
  write_text(plain_file, "x");
  const fs::path occupied = sandbox.work() / "occupied";
  fs::create_directories(occupied / "SKILL.md");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "cannot locate home dir — set HOME or pass --dir"},
      {{"--dir", (plain_file / "skills").string()},
       "cannot create " + (plain_file / "skills").string() + ": Not a directory"},
      {{"--dir", occupied.string()}, "cannot write " + (occupied / "SKILL.md").string() + ": Is a directory"},
  };
  sandbox.env().erase("HOME");
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    std::vector<std::string> command{"skill", "--install"};
    command.insert(command.end(), args.begin(), args.end());
    const auto result = sandbox.run(command);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "error: " + message + "\n");
  }
}

TEST(Completions, EachShellGetsItsScriptAndJsonModeAddsTheEnvelope) {
  struct Case {
    std::string shell;
    std::string marker;  // what makes the script register itself with that shell
    std::string name;    // as the envelope spells it
  };
  const Case cases[] = {
      {"bash", "complete -F _tovak", "Bash"},
      {"elvish", "set edit:completion:arg-completer[tovak]", "Elvish"},
      {"fish", "complete -c tovak", "Fish"},
      {"powershell", "Register-ArgumentCompleter -Native -CommandName 'tovak'", "PowerShell"},
      {"zsh", "compdef _tovak tovak", "Zsh"},
  };
  TovakSandbox sandbox;
  for (const auto& [shell, marker, name] : cases) {
    SCOPED_TRACE(shell);
    const auto human = sandbox.run({"completions", shell});
    ASSERT_EQ(human.exit_code, 0) << human.err;
    EXPECT_THAT(human.out, HasSubstr(marker));
    EXPECT_THAT(human.out, Not(HasSubstr("\"command\"")));
    EXPECT_EQ(human.err, "");

    const auto machine = sandbox.run({"completions", shell, "--json"});
    ASSERT_EQ(machine.exit_code, 0) << machine.err;
    EXPECT_EQ(machine.out, human.out + envelope("completions", {{"shell", name}}));
  }
  EXPECT_THAT(sandbox.run({"completions", "zsh"}).out, StartsWith("#compdef tovak\n"));

  const auto unknown = sandbox.run({"completions", "tcsh", "--json"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_THAT(unknown.err, Not(StartsWith("{")));
}

}  // namespace
}  // namespace tovak
