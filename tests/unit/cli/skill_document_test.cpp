// The built-in skill restates what the program defines elsewhere; these
// tests hold it to the grammar, the exit codes and the manifest loader, so
// an agent following it never hits a command or key that does not exist.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "app/manifest.hpp"
#include "cli/commands.hpp"
#include "cli/grammar_tree.hpp"
#include "cli/self_description.hpp"
#include "core/exit.hpp"
#include "support/process.hpp"

namespace tovak::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream stream{std::string(text)};
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The code an agent would copy: fenced blocks line by line, and inline
// `code` spans outside them.
std::vector<std::string> code_snippets(std::string_view document) {
  std::vector<std::string> snippets;
  bool in_block = false;
  for (const auto& line : lines_of(document)) {
    if (line.starts_with("```")) {
      in_block = !in_block;
      continue;
    }
    if (in_block) {
      snippets.push_back(line);
      continue;
    }
    for (std::size_t open = line.find('`'); open != std::string::npos;) {
      const std::size_t close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      snippets.push_back(line.substr(open + 1, close - open - 1));
      open = line.find('`', close + 1);
    }
  }
  return snippets;
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream stream(text);
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

CLI::App* visible_subcommand(CLI::App& app, const std::string& word) {
  for (CLI::App* sub : app.get_subcommands([](CLI::App* candidate) { return !candidate->get_group().empty(); })) {
    if (sub->check_name(word)) return sub;
  }
  return nullptr;
}

// Checks one `tovak …` invocation against the grammar; returns the problems.
std::vector<std::string> check_invocation(CLI::App& root, const std::vector<std::string>& words) {
  static const std::vector<std::string> kEnds = {"|", "||", "&&", ";", "<", ">", "--"};
  std::vector<std::string> problems;
  CLI::App* current = &root;
  bool positional_seen = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (std::find(kEnds.begin(), kEnds.end(), word) != kEnds.end() || word.starts_with("#")) break;
    if (word.starts_with("-")) {
      const std::string name = word.substr(0, word.find('='));
      const CLI::Option* option = current->get_option_no_throw(name);
      if (option == nullptr) {
        problems.push_back(command_path(*current) + " has no option " + name);
      } else if (option->get_items_expected_max() > 0 && name == word) {
        ++i;  // its value
      }
      continue;
    }
    if (!positional_seen) {
      if (CLI::App* sub = visible_subcommand(*current, word)) {
        current = sub;
        continue;
      }
    }
    // A placeholder or a real positional value; the root takes none.
    if (current == &root && !word.starts_with("<")) problems.push_back("no command " + word);
    positional_seen = true;
  }
  return problems;
}

TEST(SkillDocument, MentionsOnlyCommandsAndFlagsTheGrammarHas) {
  Grammar grammar;
  std::size_t invocations = 0;
  std::set<std::string> commands_used;
  for (const auto& snippet : code_snippets(skill_document())) {
    const auto words = split_words(snippet);
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] != "tovak") continue;
      const std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      if (rest.empty()) continue;
      ++invocations;
      commands_used.insert(rest.front());
      for (const auto& problem : check_invocation(grammar.root(), rest)) ADD_FAILURE() << problem << " in: " << snippet;
    }
  }
  // The golden path and the task table alone hold dozens; a handful means
  // the extraction, not the document, broke.
  EXPECT_GT(invocations, 40u);
  // Every published command an agent works with; signing out and setting up
  // a shell or the skill itself are for people.
  const std::set<std::string_view> for_people = {"logout", "completions", "skill"};
  for (const CommandDescription& command : command_descriptions()) {
    if (command.listing != Listing::everywhere || for_people.contains(command.name)) continue;
    EXPECT_TRUE(commands_used.contains(std::string(command.name))) << command.name << " is never shown";
  }
}

TEST(SkillDocument, TheExampleManifestLoadsWithEveryTableSet) {
  std::string toml;
  bool in_toml = false;
  for (const auto& line : lines_of(skill_document())) {
    if (line == "```toml") {
      in_toml = true;
    } else if (in_toml && line == "```") {
      break;
    } else if (in_toml) {
      toml += line + "\n";
    }
  }
  ASSERT_FALSE(toml.empty());
  // A misspelt key is ignored by the loader, so each member must come out set.
  const app::AppToml manifest = app::parse_app_toml(toml);
  EXPECT_FALSE(manifest.app.empty());
  EXPECT_TRUE(manifest.project.has_value());
  EXPECT_EQ(manifest.kind, "web");
  EXPECT_TRUE(manifest.deploy.image.has_value());
  EXPECT_TRUE(manifest.http.port.has_value());
  EXPECT_TRUE(manifest.http.checks.path && manifest.http.checks.interval && manifest.http.checks.timeout);
  EXPECT_FALSE(manifest.env.empty());
  EXPECT_TRUE(manifest.scale.replicas && manifest.scale.size);
  EXPECT_TRUE(manifest.network.network && manifest.network.security_groups);
  EXPECT_TRUE(manifest.cron.schedule && manifest.cron.command);
}

TEST(SkillDocument, ListsTheExitCodesZeroToEightWithTheirSlugs) {
  static const std::regex kRow(R"(^\| (\d+) \| `([a-z_]+)` \|.*)");
  std::vector<std::pair<int, std::string>> rows;
  for (const auto& line : lines_of(skill_document())) {
    std::smatch match;
    if (std::regex_match(line, match, kRow)) rows.emplace_back(std::stoi(match[1]), match[2]);
  }
  std::vector<std::pair<int, std::string>> expected;
  for (int code = 0; code <= 8; ++code) expected.emplace_back(code, std::string(slug(static_cast<Exit>(code))));
  EXPECT_THAT(rows, ElementsAreArray(expected));
}

TEST(SkillDocument, IsFrontMatterThenTheSectionsInOrder) {
  const std::string_view document = skill_document();
  EXPECT_TRUE(document.ends_with("\n") && !document.ends_with("\n\n"));

  const auto lines = lines_of(document);
  ASSERT_THAT(lines, ::testing::SizeIs(::testing::Gt(3u)));
  ASSERT_EQ(lines[0], "---");
  const auto closing = std::find(lines.begin() + 1, lines.end(), "---");
  ASSERT_NE(closing, lines.end());
  std::string front_matter;
  for (auto line = lines.begin() + 1; line != closing; ++line) front_matter += *line + "\n";
  EXPECT_THAT(front_matter, StartsWith("name: tovak\ndescription: >-\n"));

  // A YAML parser has the last word on the front matter.
  const auto parsed = testing::run_process(
      "/usr/bin/python3", {"-c", "import json, sys, yaml; print(json.dumps(yaml.safe_load(sys.stdin.read())))"},
      {.env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}}, .stdin_text = front_matter});
  ASSERT_EQ(parsed.exit_code, 0) << parsed.err;
  const auto fields = nlohmann::json::parse(parsed.out);
  EXPECT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields["name"], "tovak");
  const std::string description = fields["description"];
  EXPECT_THAT(description, HasSubstr("app.toml"));
  EXPECT_EQ(description.find('\n'), std::string::npos);  // folded into one line

  std::vector<std::string> headings;
  bool in_block = false;
  for (auto line = closing; line != lines.end(); ++line) {
    if (line->starts_with("```")) in_block = !in_block;
    if (!in_block && (line->starts_with("# ") || line->starts_with("## "))) headings.push_back(*line);
  }
  EXPECT_THAT(
      headings,
      ElementsAre(StartsWith("# tovak"),
                  "## Authoritative, version-matched reference — check this before composing commands",
                  "## Agent contract (how to drive it non-interactively)", "## Context resolution (project & app)",
                  "## The golden path", "## app.toml (the deploy spec)", "## Common tasks → command",
                  "## Deployments, migrations & upgrade safety", "## Gotchas"));
}

}  // namespace
}  // namespace tovak::cli
