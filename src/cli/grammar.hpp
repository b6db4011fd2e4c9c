// The command-line grammar: every command, option, default and help text.
// Parsing either yields a `Cli` or stops with the parser's own text (help,
// version, usage errors), which the entry prints; no envelope is involved.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/command_line.hpp"

namespace tovak::cli {

struct ParserStop {
  int exit_code;  // 0 for help and version, 2 for every usage error
  std::string text;
  bool to_stdout;  // help and version go to standard output, errors to standard error
  bool operator==(const ParserStop&) const = default;
};

using ParseOutcome = std::variant<Cli, ParserStop>;

// The widths help is wrapped to, for the stream it goes to; none keeps the
// parser's layout (one line an entry), as when the stream is no terminal.
struct HelpWidths {
  std::optional<std::size_t> out;  // help asked for: --help, `help`
  std::optional<std::size_t> err;  // help as an error: a command without its subcommand
};

// `args` are the words after the program name.
ParseOutcome parse_command_line(const std::vector<std::string>& args, const HelpWidths& widths = {});

// The root help exactly as `tovak --help` prints it.
std::string root_help(std::optional<std::size_t> width = std::nullopt);

// The grammar as plain data, for code that walks every command without
// CLI11: the root, every command and subcommand (hidden ones included) and
// each one's options and flags.
struct GrammarOption {
  std::vector<std::string> names;  // as typed: "-a", "--app"
  bool takes_value;
};

struct GrammarCommand {
  std::vector<std::string> path;                // the words after `tovak`; empty for the root
  std::vector<std::string> required_arguments;  // a word each required positional accepts
  std::vector<GrammarOption> options;
  bool needs_subcommand = false;  // a group: alone it only prints its help
};

std::vector<GrammarCommand> grammar_commands();

}  // namespace tovak::cli
