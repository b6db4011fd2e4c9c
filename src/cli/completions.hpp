// Shell completion scripts, generated from the same grammar that parses the
// command line, so a new command or option completes the day it is added.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovak::cli {

enum class Shell { Bash, Elvish, Fish, PowerShell, Zsh };

// Where the values of an option or argument come from, for completion.
enum class ValueSource {
  none,           // free text: nothing to offer, not even file names
  listed,         // a known set of words
  files,          // file names
  directories,    // directory names
  manifest_app,   // the `app` of ./app.toml
  command_words,  // the words of the commands (for `help`)
};

struct ValueChoice {
  std::string word;
  std::string help;  // what the value means, one line; may be empty
  bool operator==(const ValueChoice&) const = default;
};

struct CompletionValues {
  ValueSource source = ValueSource::none;
  std::vector<ValueChoice> choices;  // when `listed`
  bool operator==(const CompletionValues&) const = default;
};

struct CompletionOption {
  std::vector<std::string> names;  // as typed: "-f", "--follow"
  bool takes_value = false;
  CompletionValues values;
  std::string help;  // one line
};

struct CompletionArgument {
  CompletionValues values;
  bool repeats = false;  // takes every further word
};

// One command of the grammar as the completion scripts see it. Hidden
// commands are left out and aliases are only recognised, never offered, so
// completion shows what help shows. `help` gets the commands' words as its
// subcommands, so `tovak help pg <TAB>` offers pg's.
struct CompletionCommand {
  std::string name;
  std::vector<std::string> aliases;
  std::string help;  // one line
  std::vector<CompletionOption> options;
  std::vector<CompletionArgument> arguments;  // the positional arguments, in order
  std::vector<CompletionCommand> subcommands;
};

// The grammar of `tovak`, walked from a freshly built parser.
CompletionCommand grammar_completion_tree();

// A script for `shell` that completes the command `root.name`.
std::string completion_script(const CompletionCommand& root, Shell shell);

// The shell as the success envelope names it: "Bash", "PowerShell", …
std::string_view shell_display_name(Shell shell);

}  // namespace tovak::cli
