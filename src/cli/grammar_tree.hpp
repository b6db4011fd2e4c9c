// The grammar as a CLI11 tree, for the few places that walk it (parsing,
// completion scripts). Include this only from .cpp files that need CLI11.
#pragma once

#include <CLI/CLI.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/command_line.hpp"

namespace tovak::cli {

class Grammar {
 public:
  Grammar();
  Grammar(const Grammar&) = delete;
  Grammar& operator=(const Grammar&) = delete;

  CLI::App& root() { return *root_; }

  // After a successful parse: the parsed command line, or nothing when the
  // words named no command.
  std::optional<Cli> parsed() const;
  // The words after `help`, when that was the command.
  const std::optional<std::vector<std::string>>& help_words() const { return help_words_; }

  // The values worth offering for an option or argument whose values form a
  // known set (completion offers them; only `completions`' shell is checked).
  const std::vector<std::string>& value_hints(const CLI::Option& option) const;

 private:
  std::unique_ptr<CLI::App> root_;
  Cli result_;
  bool command_seen_ = false;
  std::optional<std::vector<std::string>> help_words_;
  std::map<const CLI::Option*, std::vector<std::string>> value_hints_;
};

// "tovak logs stats": the words that reach `app` from the root.
std::string command_path(const CLI::App& app);

// True for the root and the commands that only group subcommands: invoked
// alone they print their help as a usage error.
bool needs_subcommand(const CLI::App& app);

}  // namespace tovak::cli
