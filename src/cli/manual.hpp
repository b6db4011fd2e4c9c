// The manual pages, made from the same grammar that parses the command line,
// so a page cannot describe a command, option or default the parser lacks.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovak::cli {

struct ManualOption {
  std::vector<std::string> names;     // as typed: "-f", "--follow"
  std::string value_name;             // "SINCE"; empty for a flag
  std::string help;                   // as --help shows it, its default included
  std::vector<std::string> choices;   // the values worth offering, when they form a known set
  bool closed = false;                // the parser accepts only `choices`
  std::vector<std::string> excludes;  // options it cannot be combined with, by their longest name
  bool global = false;                // accepted before or after any command word
};

struct ManualArgument {
  std::string name;  // "STATEMENT", "KEY=VALUE"
  std::string help;
  std::vector<std::string> choices;  // as for an option
  bool closed = false;
  bool required = false;
  bool repeats = false;  // takes every further word
};

// One command of the grammar. Hidden commands are kept (the credential
// helper's verbs document docker-credential-tovak) but get no page.
struct ManualCommand {
  std::vector<std::string> path;  // {"tovak", "logs", "sql"}
  std::vector<std::string> aliases;
  std::string summary;      // the one-line about text; may be empty
  std::string description;  // the command's own --help text: its long help, else the summary
  bool hidden = false;
  bool needs_subcommand = false;
  std::vector<ManualArgument> arguments;
  std::vector<ManualOption> options;
  std::vector<ManualCommand> subcommands;
};

// The grammar of `tovak`, walked from a freshly built parser.
ManualCommand grammar_manual_tree();

struct ManualPage {
  std::string name;    // "tovak-logs-sql"; the file is name + ".1"
  std::string source;  // man(7) roff
};

struct ManualEdition {
  std::string version;  // "0.2.0"
  std::string date;     // "2026-12-13"
};

struct ManualExample {
  std::string_view command;  // a shell line, as typed
  std::string_view what;     // what it does
};

// What a command's page says beyond the grammar: its examples, and what each
// option or argument means where the grammar gives it no help.
struct ManualNotes {
  std::string_view command;  // the words after `tovak` ("logs stats"); empty for tovak itself
  std::vector<ManualExample> examples;
  std::vector<std::pair<std::string_view, std::string_view>> described;  // "--stage" or "KEY", then its meaning
};

// Every command's notes, the hidden credential helper's included (its page
// is docker-credential-tovak(1)).
const std::vector<ManualNotes>& manual_notes();

// tovak(1), one page for each visible command and subcommand, and
// docker-credential-tovak(1).
std::vector<ManualPage> manual_pages(const ManualCommand& root, const ManualEdition& edition);

// Text for a roff text line: every character that roff would take as markup
// or render as something else is escaped, non-ASCII characters become named
// glyphs, and `code` spans become bold.
std::string roff_text(std::string_view text);

}  // namespace tovak::cli
