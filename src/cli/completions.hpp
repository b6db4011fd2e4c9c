// Shell completion scripts, generated from the same grammar that parses the
// command line, so a new command or option completes the day it is added.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovak::cli {

enum class Shell { Bash, Elvish, Fish, PowerShell, Zsh };

struct CompletionOption {
  std::vector<std::string> names;  // as typed: "-f", "--follow"
  bool takes_value = false;
  std::vector<std::string> choices;  // the values worth offering, when they form a known set
  std::string help;                  // one line
};

// One command of the grammar as the completion scripts see it. Hidden
// commands are left out and aliases are only recognised, never offered, so
// completion shows what help shows.
struct CompletionCommand {
  std::string name;
  std::vector<std::string> aliases;
  std::string help;  // one line
  std::vector<CompletionOption> options;
  // Per positional argument, in order: the values worth offering for it
  // (empty when it is free text).
  std::vector<std::vector<std::string>> argument_choices;
  std::vector<CompletionCommand> subcommands;
};

// The grammar of `tovak`, walked from a freshly built parser.
CompletionCommand grammar_completion_tree();

// A script for `shell` that completes the command `root.name`.
std::string completion_script(const CompletionCommand& root, Shell shell);

// The shell as the success envelope names it: "Bash", "PowerShell", …
std::string_view shell_display_name(Shell shell);

}  // namespace tovak::cli
