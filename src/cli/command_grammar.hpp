// What the command table and the parser share: the helpers every command's
// grammar is written with, so value names, defaults and strict integers stay
// uniform, and the table of commands itself. CLI11 is included here, so only
// the few .cpp files of cli/ that build or walk the tree include this.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "cli/completions.hpp"
#include "core/text.hpp"

namespace tovak::cli {

inline std::string with_default(std::string help, const std::string& default_text) {
  if (!help.empty()) help += ' ';
  return help + "[default: " + default_text + "]";
}

inline CLI::Option* flag(CLI::App* app, const std::string& names, bool& target, const std::string& help = "") {
  return app->add_flag(names, target, help);
}

inline CLI::Option* text_option(CLI::App* app, const std::string& names, std::optional<std::string>& target,
                                const std::string& value_name, const std::string& help = "") {
  return app
      ->add_option_function<std::string>(
          names, [&target](const std::string& value) { target = value; }, help)
      ->option_text("<" + value_name + ">");
}

// An option with a default: the bound string already holds it.
inline CLI::Option* text_option(CLI::App* app, const std::string& names, std::string& target,
                                const std::string& value_name, const std::string& help = "") {
  return app->add_option(names, target, with_default(help, target))->option_text("<" + value_name + ">");
}

template <typename Integer>
std::optional<Integer> parse_strict(std::string_view text) {
  if constexpr (std::is_signed_v<Integer>) {
    return parse_int64(text);
  } else {
    return parse_uint64(text);
  }
}

// What CLI11 calls an integer option's value in its own messages (help shows
// the value name instead), so the parser can tell that a number is missing.
inline constexpr const char* kNumberType = "NUMBER";
// The validator's answer for a value that is no number at all: nothing, or
// the next option taken as the value ("--limit --json").
inline constexpr const char* kNeedsNumber = "needs a number";

// Integers are checked by the parser: a value that is not a whole decimal
// number of the declared type, or is out of its range, is a usage error.
template <typename Integer, typename Target>
CLI::Option* integer_option(CLI::App* app, const std::string& names, Target& target, const std::string& value_name,
                            std::string help = "") {
  if constexpr (std::is_same_v<Target, Integer>) help = with_default(std::move(help), std::to_string(target));
  auto* option = app->add_option_function<std::string>(
      names, [&target](const std::string& value) { target = *parse_strict<Integer>(value); }, help);
  const std::string expected = std::is_signed_v<Integer> ? "a signed 64-bit integer" : "an unsigned 64-bit integer";
  option->check(CLI::Validator(
      [expected](std::string& value) {
        if (parse_strict<Integer>(value)) return std::string{};
        const bool option_word = value.size() > 1 && value[0] == '-' && !(value[1] >= '0' && value[1] <= '9');
        if (value.empty() || option_word) return std::string(kNeedsNumber);
        return "invalid value '" + value + "': expected " + expected;
      },
      ""));
  return option->type_name(kNumberType)->option_text("<" + value_name + ">");
}

inline CLI::Option* positional(CLI::App* app, const std::string& value_name, std::string& target,
                               const std::string& help = "") {
  return app->add_option(value_name, target, help)->required()->type_name("");
}

// CLI11's formatter, with these changes: the `db` alias stays out of command
// lists, excluded options are listed by name (CLI11 lists them in the order of
// their addresses, which changes from run to run), a command may carry a long
// help for its own --help page, a command
// that needs a subcommand says so in its usage line, and on a terminal the
// text is wrapped to its width.
class HelpFormatter : public CLI::Formatter {
 public:
  void set_long_help(const CLI::App* app, std::string text) { long_help_[app] = std::move(text); }
  // A command that does nothing without a subcommand (the root too).
  void set_needs_subcommand(const CLI::App* app) { needs_subcommand_.insert(app); }
  bool needs_subcommand(const CLI::App* app) const { return needs_subcommand_.contains(app); }
  // The width to wrap to; none keeps CLI11's layout, one entry a line.
  void set_width(std::optional<std::size_t> width) { width_ = width; }

  std::string make_subcommand(const CLI::App* sub) const override;
  std::string make_description(const CLI::App* app) const override;
  std::string make_usage(const CLI::App* app, std::string name) const override;
  std::string make_option(const CLI::Option* option, bool is_positional) const override;
  std::string make_option_opts(const CLI::Option* option) const override;

 private:
  std::string entry(const std::string& name, const std::string& description) const;

  std::map<const CLI::App*, std::string> long_help_;
  std::set<const CLI::App*> needs_subcommand_;
  std::optional<std::size_t> width_;
};

// Where the grammar's parts land while the tree is built: the parse result,
// where values come from (the hints, and which of them the parser enforces)
// and the help formatter, which knows the long helps and the commands that
// only group others.
struct GrammarState {
  Cli result;
  bool command_seen = false;
  std::optional<std::vector<std::string>> help_words;
  std::map<const CLI::Option*, ValueSource> value_sources;
  std::map<const CLI::Option*, std::vector<ValueChoice>> value_hints;
  std::set<const CLI::Option*> closed_sets;
  std::shared_ptr<HelpFormatter> formatter = std::make_shared<HelpFormatter>();
  // The top-level commands built in full; every one when unset.
  std::optional<std::set<std::string, std::less<>>> built_commands;
};

// --json, --api, --project and -a/--app are accepted before or after any
// command word, so every command repeats them, bound to the same fields.
void add_global_options(CLI::App* app, GrammarState& state);

// What a command's grammar function is handed besides its own CLI11 command
// and record.
class GrammarBuilder {
 public:
  GrammarBuilder(CLI::App& root, GrammarState& state) : root_(root), state_(state) {}

  // A top-level command from the table: its record lands in the result
  // when it is parsed.
  template <typename Args>
  void command(const CommandDescription& description, void (*grammar)(GrammarBuilder&, CLI::App*, Args&)) {
    auto args = std::make_shared<Args>();
    CLI::App* app = root_.add_subcommand(std::string(description.name), std::string(description.summary));
    if (description.listing == Listing::hidden) app->group("");  // hidden from help and command lists, still accepted
    if (state_.built_commands && !state_.built_commands->contains(description.name)) return;
    add_global_options(app, state_);
    grammar(*this, app, *args);
    // The builder is gone by parse time; the callback holds what outlives it.
    app->callback([&state = state_, args, name = description.name] {
      state.result.cmd = ParsedCommand(name, *args);
      state.command_seen = true;
    });
  }

  // A subcommand of `parent`: its record becomes the parent's `cmd` variant.
  // The parent's record lives as long as the tree, which owns its callback.
  template <typename Args, typename ParentArgs>
  std::pair<CLI::App*, std::shared_ptr<Args>> subcommand(CLI::App* parent, ParentArgs& parent_args,
                                                         const std::string& name, const std::string& about = "") {
    auto args = std::make_shared<Args>();
    CLI::App* app = parent->add_subcommand(name, about);
    add_global_options(app, state_);
    app->callback([args, parent = &parent_args] { parent->cmd = *args; });
    return {app, args};
  }

  // A command that does nothing without a subcommand: invoked alone it
  // prints its help as a usage error.
  void needs_subcommand(CLI::App* app) {
    app->require_subcommand(0, 1);
    state_.formatter->set_needs_subcommand(app);
  }

  // The values worth offering for an option or argument, each with what it
  // means (completion offers them; nothing enforces them).
  CLI::Option* hint(CLI::Option* option, std::vector<ValueChoice> values) {
    state_.value_hints[option] = std::move(values);
    return values_from(option, ValueSource::listed);
  }

  // The only values an option or argument accepts: the parser refuses any
  // other, and completion offers them as it offers hints.
  CLI::Option* choices(CLI::Option* option, std::vector<ValueChoice> values) {
    std::vector<std::string> words;
    for (const auto& value : values) words.push_back(value.word);
    option->check(CLI::IsMember(words));
    state_.closed_sets.insert(option);
    return hint(option, std::move(values));
  }

  // Where completion finds the values of an option or argument whose values
  // are not a listed set: file or directory names, say. Without it there is
  // nothing to offer.
  CLI::Option* values_from(CLI::Option* option, ValueSource source) {
    state_.value_sources[option] = source;
    return option;
  }

  void set_long_help(const CLI::App* app, std::string text) { state_.formatter->set_long_help(app, std::move(text)); }

 private:
  CLI::App& root_;
  GrammarState& state_;
};

// One row of the command table.
struct CommandEntry {
  CommandDescription description;
  std::function<void(GrammarBuilder&)> add_grammar;
  std::function<void(const GlobalOptions&, const Output&, const ParsedCommand&)> run;
};

// Every command in help order (cli/commands.cpp).
const std::vector<CommandEntry>& command_table();

}  // namespace tovak::cli
