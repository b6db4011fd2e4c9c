// The completion scripts, run by the shells they are for: each shell sources
// its script and completes the same command lines. PowerShell is not in
// Debian, so its script is checked by reading it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "cli/commands.hpp"
#include "cli/completions.hpp"
#include "support/file_text.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tovak::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::TempDir;
using testing::write_text;

struct Candidate {
  std::string name;
  std::string description;  // as far as the shell shows one
};

// A command line typed up to the cursor: the words, the last one being
// completed ("" right after a space).
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream stream(line);
  for (std::string word; stream >> word;) words.push_back(word);
  if (line.ends_with(' ')) words.emplace_back();
  return words;
}

// Completes every line in one run of the shell. Each adapter returns what the
// script offered; the prefix filtering some shells leave to their editor is
// done here, as the editor would.
using ShellAdapter = std::function<std::vector<std::vector<Candidate>>(
    const std::string& script, const std::vector<std::string>& lines, const fs::path& dir)>;

std::string single_quoted(const std::string& word) { return "'" + word + "'"; }

std::vector<std::vector<Candidate>> parse_sections(const std::string& output, std::size_t expected_sections) {
  std::vector<std::vector<Candidate>> sections;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) {
    if (line == "==") {
      sections.emplace_back();
    } else if (!line.empty() && !sections.empty()) {
      const auto tab = line.find('\t');
      sections.back().push_back({line.substr(0, tab), tab == std::string::npos ? std::string() : line.substr(tab + 1)});
    }
  }
  EXPECT_EQ(sections.size(), expected_sections) << output;
  return sections;
}

// Runs in an empty directory of `dir`, so file-name completion finds nothing,
// and with `dir` as home, so no shell reads or writes a real user's configuration.
testing::ProcessResult run_shell(const std::string& shell, const std::vector<std::string>& args, const fs::path& dir) {
  fs::create_directories(dir / "cwd");
  return testing::run_process(shell, args,
                              {.cwd = dir / "cwd",
                               .env = {{"HOME", dir.string()},
                                       {"PATH", "/usr/bin:/bin"},
                                       {"LANG", "C.UTF-8"},
                                       {"XDG_CONFIG_HOME", (dir / "config").string()},
                                       {"XDG_DATA_HOME", (dir / "data").string()}}});
}

// bash splits the line at `=` too (it is in COMP_WORDBREAKS): "--level=w"
// reaches the script as "--level", "=", "w", and what it offers replaces
// only the text after the `=`.
std::vector<std::string> bash_words(const std::string& line) {
  std::vector<std::string> words;
  for (const auto& word : words_of(line)) {
    std::string part;
    for (const char c : word) {
      if (c != '=') {
        part += c;
        continue;
      }
      if (!part.empty()) words.push_back(part);
      part.clear();
      words.emplace_back("=");
    }
    if (!part.empty() || word.empty()) words.push_back(part);
  }
  return words;
}

std::vector<std::vector<Candidate>> complete_in_bash(const std::string& script, const std::vector<std::string>& lines,
                                                     const fs::path& dir) {
  write_text(dir / "completion.bash", script);
  std::string driver = "source " + single_quoted((dir / "completion.bash").string()) + "\n";
  for (const auto& line : lines) {
    const auto words = bash_words(line);
    driver += "COMP_WORDS=(";
    for (const auto& word : words) driver += single_quoted(word) + " ";
    driver += "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; _" + words.front() +
              "; echo ==; printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  }
  const auto result = run_shell("/bin/bash", {"--norc", "--noprofile", "-c", driver}, dir);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  auto sections = parse_sections(result.out, lines.size());
  for (std::size_t i = 0; i < sections.size() && i < lines.size(); ++i) {
    const std::string current = words_of(lines[i]).back();
    const std::string kept = current.substr(0, current.rfind('=') + 1);
    for (auto& candidate : sections[i]) candidate.name = kept + candidate.name;
  }
  return sections;
}

// Outside a completion widget the completion system's functions are stubs
// that print what the script hands them. What they offer is inserted after
// IPREFIX, the part of the word `compset` set aside; file names are those of
// the working directory.
std::vector<std::vector<Candidate>> complete_in_zsh(const std::string& script, const std::vector<std::string>& lines,
                                                    const fs::path& dir) {
  write_text(dir / "completion.zsh", script);
  std::string driver = R"(compdef() { : }
compset() {
  [[ $1 == -P && $2 == 1 && $3 == '*=' && $PREFIX == *=* ]] || return 1
  IPREFIX+=${PREFIX%%=*}=
  PREFIX=${PREFIX#*=}
}
_files() {
  local file
  if [[ $1 == -/ ]]; then
    for file in *(N/); do print -r -- "$IPREFIX$file"; done
  else
    for file in *(N); do print -r -- "$IPREFIX$file"; done
  fi
}
compadd() { [[ $1 == -a ]] && for word in "${(@P)2}"; do print -r -- "$IPREFIX$word"; done }
_describe() {
  local entry
  for entry in "${(@P)${@[-1]}}"; do
    if [[ $entry == *:* ]]; then
      print -r -- "$IPREFIX${entry%%:*}"$'\t'"${entry#*:}"
    else
      print -r -- "$IPREFIX$entry"
    fi
  done
}
source )" + single_quoted((dir / "completion.zsh").string()) +
                       "\n";
  for (const auto& line : lines) {
    const auto words = words_of(line);
    driver += "words=(";
    for (const auto& word : words) driver += single_quoted(word) + " ";
    driver += "); CURRENT=" + std::to_string(words.size()) +
              "; PREFIX=${words[CURRENT]}; IPREFIX=''; print -r -- '=='; _" + words.front() + "\n";
  }
  const auto result = run_shell("/usr/bin/zsh", {"-f", "-c", driver}, dir);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  return parse_sections(result.out, lines.size());
}

std::vector<std::vector<Candidate>> complete_in_fish(const std::string& script, const std::vector<std::string>& lines,
                                                     const fs::path& dir) {
  write_text(dir / "completion.fish", script);
  std::string driver = "source " + single_quoted((dir / "completion.fish").string()) + "\n";
  for (const auto& line : lines) driver += "echo ==; complete -C " + single_quoted(line) + "\n";
  const auto result = run_shell("/usr/bin/fish", {"--no-config", "-c", driver}, dir);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  return parse_sections(result.out, lines.size());
}

// The editor module exists only in an interactive elvish; a stand-in module
// of the same name records the candidates instead.
std::vector<std::vector<Candidate>> complete_in_elvish(const std::string& script, const std::vector<std::string>& lines,
                                                       const fs::path& dir) {
  write_text(dir / "edit.elv",
             "var completion: = (ns [&arg-completer=[&]])\n"
             "fn complex-candidate {|stem &display=''| put [&stem=$stem &display=$display] }\n"
             "fn complete-filename {|prefix| put *[nomatch-ok] | each {|file| complex-candidate $file } }\n");
  std::string driver = "use ./edit\n" + script;
  for (const auto& line : lines) {
    const auto words = words_of(line);
    driver += "echo ==\nfor candidate [($edit:completion:arg-completer[" + words.front() + "]";
    for (const auto& word : words) driver += " " + single_quoted(word);
    driver += ")] { echo $candidate[stem]\"\\t\"$candidate[display] }\n";
  }
  write_text(dir / "driver.elv", driver);
  const std::string driver_file = (dir / "driver.elv").string();
  const auto compiled = run_shell("/usr/bin/elvish", {"-norc", "-compileonly", driver_file}, dir);
  EXPECT_EQ(compiled.exit_code, 0) << compiled.out << compiled.err;
  const auto result = run_shell("/usr/bin/elvish", {"-norc", driver_file}, dir);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  auto sections = parse_sections(result.out, lines.size());
  // Elvish shows "name help" as the display text.
  for (auto& section : sections) {
    for (auto& candidate : section) {
      const std::string shown_name = candidate.name + " ";
      candidate.description =
          candidate.description.starts_with(shown_name) ? candidate.description.substr(shown_name.size()) : "";
    }
  }
  return sections;
}

struct ShellUnderTest {
  std::string name;
  Shell shell;
  ShellAdapter complete;
  bool shows_descriptions;
};

void PrintTo(const ShellUnderTest& shell, std::ostream* out) { *out << shell.name; }

const std::vector<ShellUnderTest>& shells() {
  static const std::vector<ShellUnderTest> kShells = {
      {"bash", Shell::Bash, complete_in_bash, false},
      {"zsh", Shell::Zsh, complete_in_zsh, true},
      {"fish", Shell::Fish, complete_in_fish, true},
      {"elvish", Shell::Elvish, complete_in_elvish, true},
  };
  return kShells;
}

std::vector<std::string> offered(const std::vector<Candidate>& candidates, const std::string& line) {
  const std::string current = words_of(line).back();
  std::vector<std::string> names;
  for (const auto& candidate : candidates) {
    // A shell may mark a directory with its "/".
    std::string name = candidate.name;
    if (name.ends_with('/')) name.pop_back();
    if (name.starts_with(current)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

class CompletionScript : public ::testing::TestWithParam<ShellUnderTest> {};

TEST_P(CompletionScript, CompletesTheGrammar) {
  const ShellUnderTest& shell = GetParam();
  struct Case {
    std::string line;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"tovak de", {"deploy", "destroy"}},
      // The `db` alias and the hidden credential helper are never offered.
      {"tovak d", {"deploy", "destroy", "diff", "docs", "doctor", "domains"}},
      {"tovak cre", {}},
      {"tovak logs --fo", {"--follow"}},
      {"tovak logs -", {}},  // filled in below: every option of logs
      // A global flag before the command takes no value.
      {"tovak --json de", {"deploy", "destroy"}},
      // Option values are skipped, not taken for commands.
      {"tovak logs --since 2h --le", {"--level"}},
      {"tovak --project stats logs st", {"stats"}},
      {"tovak pg create --security-group sg-1 --de", {"--detach"}},
      // The alias is understood once typed.
      {"tovak db ", {"attach", "create", "destroy", "failover", "list", "uri"}},
      {"tovak completions ", {"bash", "elvish", "fish", "powershell", "zsh"}},
      {"tovak completions zsh ", {}},
      // Where no file can be meant nothing is offered, though the directory has files.
      {"tovak logs --since ", {}},
      {"tovak rollback --to ", {}},
      {"tovak deploy --image ", {}},
      {"tovak secrets unset ", {}},
      {"tovak projects use ", {}},
      {"tovak secrets set KEY=", {}},
      // Where one can: after `--`, the command of `run`, a directory for --dir.
      {"tovak run -- de", {}},
      {"tovak run -- ", {"app.toml", "notes.txt", "site"}},
      {"tovak run ", {"app.toml", "notes.txt", "site"}},
      {"tovak run --image x ./manage.py no", {"notes.txt"}},
      {"tovak skill --dir ", {"site"}},
      // The app app.toml names.
      {"tovak -a ", {"shop"}},
      {"tovak status --app ", {"shop"}},
      // `help` offers the commands, then their subcommands.
      {"tovak help de", {"deploy", "destroy"}},
      {"tovak help pg ", {"attach", "create", "destroy", "failover", "list", "uri"}},
      {"tovak help pg create ", {}},
      // A value attached with `=`, and the words after one.
      {"tovak logs --level=w", {"--level=warn", "--level=warn+"}},
      {"tovak logs --stream=", {"--stream=stderr", "--stream=stdout"}},
      {"tovak --app=s", {"--app=shop"}},
      {"tovak logs --since=2h st", {"stats"}},
      // Values from a known set are offered, without being enforced.
      {"tovak logs --level ",
       {"debug", "debug+", "error", "error+", "fatal", "fatal+", "info", "info+", "trace", "trace+", "warn", "warn+"}},
      {"tovak logs --level wa", {"warn", "warn+"}},
      {"tovak logs --source ", {"app", "console", "container", "kernel"}},
      {"tovak logs --stream std", {"stderr", "stdout"}},
      {"tovak init --kind ", {"cron", "static", "web", "worker"}},
      {"tovak launch --kind w", {"web", "worker"}},
      {"tovak scale --size small", {"small-1", "small-2"}},
      {"tovak db create x --offering ", {"postgres", "valkey"}},
      {"tovak pg create x --topology ", {"replica", "single"}},
      {"tovak pg create x --persistence aof", {"aof", "aof+snapshot"}},
      {"tovak pg create x --fsync ", {"always", "everysec", "no"}},
      // The state is the second argument of failover; the name is free.
      {"tovak pg failover ", {}},
      {"tovak db failover db1 ", {"off", "on"}},
      {"tovak pg failover db1 on ", {}},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);

  TempDir dir;
  const fs::path cwd = dir.path() / "cwd";
  write_text(cwd / "app.toml", "# the app\napp = \"shop\"\n\n[deploy]\napp = \"not-this-one\"\n");
  write_text(cwd / "notes.txt", "");
  fs::create_directories(cwd / "site");
  const auto results = shell.complete(completion_script(grammar_completion_tree(), shell.shell), lines, dir.path());
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    const auto names = offered(results[i], cases[i].line);
    if (cases[i].line == "tovak logs -") {
      EXPECT_THAT(names, Contains("-f"));
      EXPECT_THAT(names, Contains("--no-follow"));
      EXPECT_THAT(names, Contains("--json"));
      EXPECT_THAT(names, Not(Contains("--buckets")));  // belongs to `logs stats`
    } else {
      EXPECT_EQ(names, cases[i].expected);
    }
  }
  if (shell.shows_descriptions) {
    const auto described = [&](const std::string& line) {
      const auto at = std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return c.line == line; });
      return results[static_cast<std::size_t>(at - cases.begin())];
    };
    EXPECT_THAT(described("tovak de"),
                Contains(::testing::Field(&Candidate::description, "Destroy the app (level-triggered teardown)")));
    // Each value with its own meaning, not the option's help.
    const std::vector<Candidate> levels = described("tovak logs --level ");
    EXPECT_THAT(levels, Contains(::testing::AllOf(::testing::Field(&Candidate::name, "warn+"),
                                                  ::testing::Field(&Candidate::description, "warn and above"))));
    EXPECT_THAT(
        levels,
        Not(Contains(::testing::Field(&Candidate::description, "Exact level (`error`) or a minimum (`warn+`)"))));
    EXPECT_THAT(described("tovak logs --fo"),
                Contains(::testing::Field(&Candidate::description,
                                          "Follow the tail. The default when no time flag is given (`fly logs` "
                                          "muscle memory)")));
  }
}

// bash falls back to file names wherever a script offers nothing, unless it
// is registered without -o default; the script offers them itself where a
// file is meant.
TEST(BashCompletion, IsRegisteredWithoutAFallbackToFileNames) {
  TempDir dir;
  write_text(dir.path() / "completion.bash", completion_script(grammar_completion_tree(), Shell::Bash));
  const auto result =
      run_shell("/bin/bash",
                {"--norc", "--noprofile", "-c",
                 "source " + single_quoted((dir.path() / "completion.bash").string()) + " && complete -p tovak"},
                dir.path());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "complete -F _tovak tovak\n");
}

// Help texts are free text: quotes, expansions and brackets must reach the
// user as text and never run.
const std::string kHostileHelp =
    "it's \"quoted\" $(touch injected) `touch injected` ${HOME} \\ back\\slash [x]:y {z}; a | b & c ‘curly’ # not";

CompletionCommand hostile_tree() {
  const CompletionValues listed{ValueSource::listed, {{"fast", kHostileHelp}, {"slow", ""}}};
  CompletionCommand root{"prog", {}, "", {}, {}, {}};
  root.options.push_back({{"-v", "--verbose"}, false, {}, kHostileHelp});
  root.options.push_back({{"--mode"}, true, listed, kHostileHelp});
  root.subcommands.push_back({"hostile",
                              {"alias"},
                              kHostileHelp,
                              {{{"--flag"}, false, {}, kHostileHelp}},
                              {{{ValueSource::listed, {{"one", ""}, {"two", kHostileHelp}}}}},
                              {}});
  return root;
}

TEST_P(CompletionScript, KeepsFreeTextInert) {
  const ShellUnderTest& shell = GetParam();
  const std::vector<std::string> lines = {"prog ho",      "prog al",       "prog alias --f",
                                          "prog --mode ", "prog hostile ", "prog --"};
  TempDir dir;
  const auto results = shell.complete(completion_script(hostile_tree(), shell.shell), lines, dir.path());
  ASSERT_EQ(results.size(), lines.size());
  EXPECT_THAT(offered(results[0], lines[0]), ElementsAre("hostile"));
  EXPECT_THAT(offered(results[1], lines[1]), IsEmpty());
  EXPECT_THAT(offered(results[2], lines[2]), ElementsAre("--flag"));
  EXPECT_THAT(offered(results[3], lines[3]), ElementsAre("fast", "slow"));
  EXPECT_THAT(offered(results[4], lines[4]), ElementsAre("one", "two"));
  EXPECT_THAT(offered(results[5], lines[5]), ElementsAre("--mode", "--verbose"));
  if (shell.shows_descriptions) {
    ASSERT_THAT(results[0], Not(IsEmpty()));
    EXPECT_EQ(results[0].front().description, kHostileHelp);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "injected"));
}

TEST_P(CompletionScript, PassesTheShellsOwnSyntaxCheck) {
  const ShellUnderTest& shell = GetParam();
  static const std::map<std::string, std::vector<std::string>> kCheck = {
      {"bash", {"/bin/bash", "-n"}},
      {"zsh", {"/usr/bin/zsh", "-n"}},
      {"fish", {"/usr/bin/fish", "--no-execute"}},
      {"elvish", {"/usr/bin/elvish", "-norc", "-compileonly"}},
  };
  // Elvish cannot compile a reference to its editor outside an interactive shell.
  const std::string prelude = shell.name == "elvish" ? "use ./edit\n" : "";
  TempDir dir;
  write_text(dir.path() / "edit.elv", "var completion: = (ns [&arg-completer=[&]])\n");
  for (const auto& tree : {grammar_completion_tree(), hostile_tree()}) {
    write_text(dir.path() / "script", prelude + completion_script(tree, shell.shell));
    auto command = kCheck.at(shell.name);
    const std::string program = command.front();
    command.erase(command.begin());
    command.push_back((dir.path() / "script").string());
    const auto result = run_shell(program, command, dir.path());
    EXPECT_EQ(result.exit_code, 0) << tree.name << ":\n" << result.out << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, CompletionScript, ::testing::ValuesIn(shells()),
                         [](const ::testing::TestParamInfo<ShellUnderTest>& shell) { return shell.param.name; });

// PowerShell's single-quoted strings end at ' and at the typographic quotes
// U+2018 to U+201B; a doubled one stands for itself. This reads the script as
// PowerShell would far enough to find every string and check the brackets.
struct PowerShellReading {
  std::vector<std::string> strings;
  std::string problem;  // empty when the script reads cleanly
};

std::size_t single_quote_at(const std::string& text, std::size_t i) {
  if (text[i] == '\'') return 1;
  if (text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < text.size() && text[i + 2] >= '\x98' && text[i + 2] <= '\x9B') {
    return 3;
  }
  return 0;
}

PowerShellReading read_powershell(const std::string& text) {
  PowerShellReading reading;
  std::string open_brackets;
  static const std::map<char, char> kClosing = {{')', '('}, {']', '['}, {'}', '{'}};
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (const std::size_t quote = single_quote_at(text, i)) {
      std::string literal;
      i += quote;
      for (;;) {
        if (i >= text.size()) return {reading.strings, "unterminated string"};
        if (const std::size_t end = single_quote_at(text, i)) {
          if (i + end < text.size() && single_quote_at(text, i + end) != 0) {
            literal += text.substr(i, end);
            i += end + single_quote_at(text, i + end);
            continue;
          }
          i += end;
          break;
        }
        literal += text[i++];
      }
      reading.strings.push_back(literal);
    } else if (c == '#') {
      i = text.find('\n', i);
    } else if (c == '"') {
      return {reading.strings, "double-quoted strings expand variables and are not expected"};
    } else if (c == '(' || c == '[' || c == '{') {
      open_brackets += c;
      ++i;
    } else if (kClosing.contains(c)) {
      if (open_brackets.empty() || open_brackets.back() != kClosing.at(c)) {
        return {reading.strings, std::string("unbalanced ") + c + " at " + std::to_string(i)};
      }
      open_brackets.pop_back();
      ++i;
    } else {
      ++i;
    }
  }
  if (!open_brackets.empty()) reading.problem = "unclosed " + open_brackets;
  return reading;
}

void collect_names(const CompletionCommand& command, const std::string& path, std::vector<std::string>& names) {
  names.push_back(path);
  for (const auto& option : command.options) names.insert(names.end(), option.names.begin(), option.names.end());
  for (const auto& sub : command.subcommands) collect_names(sub, path + " " + sub.name, names);
}

TEST(PowerShellScript, RegistersANativeCompleterWithEveryCommandAndOption) {
  const CompletionCommand tree = grammar_completion_tree();
  const std::string script = completion_script(tree, Shell::PowerShell);
  // `using` must come before any statement.
  EXPECT_THAT(script, ::testing::ContainsRegex("^(#[^\n]*\n)*using namespace System.Management.Automation\n"));
  EXPECT_THAT(script, ::testing::HasSubstr("Register-ArgumentCompleter -Native -CommandName 'tovak' -ScriptBlock {\n"
                                           "    param($wordToComplete, $commandAst, $cursorPosition)"));
  const PowerShellReading reading = read_powershell(script);
  ASSERT_EQ(reading.problem, "");
  std::vector<std::string> names;
  collect_names(tree, "tovak", names);
  for (const auto& name : names) EXPECT_THAT(reading.strings, Contains(name));
  EXPECT_THAT(reading.strings, Contains("db"));
  EXPECT_THAT(reading.strings, Not(Contains("credential-helper")));
  // Values are keyed by command and option, arguments by command and position.
  EXPECT_THAT(reading.strings, Contains("tovak logs|--level"));
  EXPECT_THAT(reading.strings, Contains("warn+"));
  EXPECT_THAT(reading.strings, Contains("tovak pg failover|1"));
  EXPECT_THAT(reading.strings, Contains("tovak completions|0"));
}

TEST(PowerShellScript, QuotesFreeTextSoItReadsBackUnchanged) {
  const PowerShellReading reading = read_powershell(completion_script(hostile_tree(), Shell::PowerShell));
  ASSERT_EQ(reading.problem, "");
  EXPECT_THAT(reading.strings, Contains(kHostileHelp));
  EXPECT_THAT(reading.strings, Contains("alias"));
}

// What the scripts are made from: the walk over the parser's own tree.
TEST(CompletionTree, ShowsWhatHelpShowsAndKnowsWhichOptionsTakeValues) {
  const CompletionCommand tree = grammar_completion_tree();
  std::vector<std::string> commands;
  for (const auto& sub : tree.subcommands) commands.push_back(sub.name);
  std::vector<std::string> shown;
  for (const CommandDescription& description : command_descriptions()) {
    if (description.listing != Listing::hidden) shown.emplace_back(description.name);
  }
  shown.emplace_back("help");
  EXPECT_EQ(commands, shown);

  const auto command = [&](const std::string& name) -> const CompletionCommand& {
    return *std::find_if(tree.subcommands.begin(), tree.subcommands.end(),
                         [&](const CompletionCommand& sub) { return sub.name == name; });
  };
  const auto option = [](const CompletionCommand& owner, const std::string& name) -> const CompletionOption* {
    for (const auto& candidate : owner.options) {
      if (std::find(candidate.names.begin(), candidate.names.end(), name) != candidate.names.end()) return &candidate;
    }
    return nullptr;
  };
  EXPECT_THAT(command("pg").aliases, ElementsAre("db"));
  ASSERT_EQ(command("completions").arguments.size(), 1u);
  std::vector<std::string> shells;
  for (const auto& choice : command("completions").arguments[0].values.choices) shells.push_back(choice.word);
  EXPECT_THAT(shells, ElementsAre("bash", "elvish", "fish", "powershell", "zsh"));

  struct Expectation {
    const CompletionCommand& owner;
    std::string name;
    bool takes_value;
    std::vector<std::string> names;
  };
  const Expectation expectations[] = {
      {tree, "--json", false, {"--json"}},
      {tree, "-a", true, {"-a", "--app"}},
      {tree, "-V", false, {"-V", "--version"}},
      {command("logs"), "-f", false, {"-f", "--follow"}},
      {command("logs"), "--since", true, {"--since"}},
      {command("logs"), "--limit", true, {"--limit"}},
      {command("skill"), "--dir", true, {"--dir"}},
      {command("pg").subcommands.front(), "--security-group", true, {"--security-group"}},
  };
  for (const auto& [owner, name, takes_value, names] : expectations) {
    SCOPED_TRACE(owner.name + " " + name);
    const CompletionOption* found = option(owner, name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->takes_value, takes_value);
    EXPECT_EQ(found->names, names);
  }
  EXPECT_EQ(option(command("logs"), "-f")->help,
            "Follow the tail. The default when no time flag is given (`fly logs` muscle memory)");
}

// Completion shows each value's meaning beside it, so a value offered for
// an option must have one (fish would show the option's whole help instead).
TEST(CompletionTree, EveryListedValueOfAnOptionSaysWhatItMeans) {
  std::size_t values = 0;
  const std::function<void(const CompletionCommand&, const std::string&)> visit = [&](const CompletionCommand& command,
                                                                                      const std::string& path) {
    for (const auto& option : command.options) {
      for (const auto& [word, help] : option.values.choices) {
        EXPECT_FALSE(help.empty()) << path << " " << option.names.back() << " " << word;
        ++values;
      }
    }
    for (const auto& sub : command.subcommands) visit(sub, path + " " + sub.name);
  };
  visit(grammar_completion_tree(), "tovak");
  EXPECT_GT(values, 20u);
}

}  // namespace
}  // namespace tovak::cli
