// The grammar as a CLI11 tree, for the few places that walk it (parsing,
// completion scripts). Include this only from .cpp files that need CLI11.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/command_grammar.hpp"
#include "cli/command_line.hpp"

namespace tovak::cli {

class Grammar {
 public:
  // The whole tree.
  Grammar();
  // Every command word, but only the commands among `words` get their
  // options, arguments and subcommands: the tree a command line that names
  // them needs, built in a fraction of the time.
  explicit Grammar(const std::vector<std::string>& words);
  Grammar(const Grammar&) = delete;
  Grammar& operator=(const Grammar&) = delete;

  CLI::App& root() { return *root_; }

  // After a successful parse: the parsed command line, or nothing when the
  // words named no command.
  std::optional<Cli> parsed() const;
  // The words after `help`, when that was the command.
  const std::optional<std::vector<std::string>>& help_words() const { return state_.help_words; }

  // Where completion finds an option's or argument's values, and the values
  // worth offering when they form a known set (each with its meaning).
  ValueSource value_source(const CLI::Option& option) const;
  const std::vector<ValueChoice>& value_hints(const CLI::Option& option) const;
  // Whether the parser accepts only the option's value hints (`choices`)
  // rather than any value.
  bool restricts(const CLI::Option& option) const;

  // True for the root and the commands that only group subcommands: invoked
  // alone they print their help as a usage error.
  bool needs_subcommand(const CLI::App& app) const;

 private:
  explicit Grammar(std::optional<std::set<std::string, std::less<>>> built_commands);

  // The tree's callbacks write here, so it never moves (nor does the Grammar).
  GrammarState state_;
  std::unique_ptr<CLI::App> root_;
};

// "tovak logs stats": the words that reach `app` from the root.
std::string command_path(const CLI::App& app);

// The option's names as typed, short ones first: {"-f", "--follow"}.
std::vector<std::string> option_names(const CLI::Option& option);

// Whether help, completion and the manual list the command: a hidden command
// is one without a group.
bool is_listed(const CLI::App& app);

}  // namespace tovak::cli
