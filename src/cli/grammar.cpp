#include "cli/grammar.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>

#include "cli/command_grammar.hpp"
#include "cli/grammar_tree.hpp"
#include "core/build_config.hpp"
#include "core/text.hpp"

namespace tovak::cli {

namespace {

constexpr const char* kRootAbout = "The tovak CLI — deploy apps and operate the fleet (ADR-0042)";

// However narrow the terminal, a description keeps this many characters a
// line; narrower, it would break after every word or two.
constexpr std::size_t kNarrowestText = 20;

// `text` filled into lines of at most `width` characters, the first starting
// at `column`: a word that does not fit starts the next line, after `indent`
// blanks; a line break of the text stays one.
std::string filled(std::string_view text, std::size_t indent, std::size_t column, std::size_t width) {
  width = std::max(width, indent + kNarrowestText);
  std::string out;
  bool line_empty = true;
  const auto new_line = [&] {
    out += '\n' + std::string(indent, ' ');
    column = indent;
    line_empty = true;
  };
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find_first_of(" \n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    if (!word.empty()) {
      const std::size_t length = char_count(word);
      if (!line_empty && column + 1 + length > width) new_line();
      if (!line_empty) {
        out += ' ';
        ++column;
      }
      out += word;
      column += length;
      line_empty = false;
    }
    if (end < text.size() && text[end] == '\n') new_line();
    start = end + 1;
  }
  return out;
}

// One line of an option or subcommand list: the name, then its description
// from `column` on, continued at `column`.
std::string help_entry(const std::string& name, const std::string& description, std::size_t column, std::size_t width) {
  std::string line = "  " + name;
  if (description.empty()) return line + "\n";
  const std::size_t used = char_count(line);
  line += used >= column ? "\n" + std::string(column, ' ') : std::string(column - used, ' ');
  return line + filled(description, column, column, width) + "\n";
}

}  // namespace

std::string HelpFormatter::entry(const std::string& name, const std::string& description) const {
  if (!width_) {
    std::stringstream out;
    CLI::detail::format_help(out, name, description, get_column_width());
    return out.str();
  }
  return help_entry(name, description, get_column_width(), *width_);
}

std::string HelpFormatter::make_subcommand(const CLI::App* sub) const {
  return entry(sub->get_name(), sub->get_description());
}

std::string HelpFormatter::make_option(const CLI::Option* option, bool is_positional) const {
  return entry(make_option_name(option, is_positional) + make_option_opts(option), make_option_desc(option));
}

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const {
  std::string opts = CLI::Formatter::make_option_opts(option);
  // CLI11 ends the text with the excluded options.
  const std::string label = " " + get_label("Excludes") + ":";
  const std::size_t at = opts.find(label);
  if (at == std::string::npos) return opts;
  std::vector<std::string> names;
  for (const CLI::Option* excluded : option->get_excludes()) names.push_back(excluded->get_name());
  std::sort(names.begin(), names.end());
  return opts.substr(0, at) + label + " " + join(names, " ");
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
  const auto found = long_help_.find(app);
  const std::string text = found == long_help_.end() ? CLI::Formatter::make_description(app) : found->second + "\n";
  return width_ ? filled(text, 0, 0, *width_) : text;
}

std::string HelpFormatter::make_usage(const CLI::App* app, std::string name) const {
  std::string usage = CLI::Formatter::make_usage(app, std::move(name));
  const std::string optional = " [" + get_label("SUBCOMMAND") + "]";
  if (const auto at = usage.rfind(optional); needs_subcommand(app) && at != std::string::npos) {
    usage.replace(at, optional.size(), " " + get_label("SUBCOMMAND"));
  }
  return usage;
}

void add_global_options(CLI::App* app, GrammarState& state) {
  Cli& cli = state.result;
  flag(app, "--json", cli.json, "Machine output: one JSON envelope (streams are NDJSON). Branch on the exit code");
  text_option(app, "--api", cli.api, "API", "Override the API base (else $TOVAK_API, else the compiled default)");
  text_option(app, "--project", cli.project, "PROJECT",
              "Override the project (else app.toml's `project`, else the saved context)");
  auto* app_option = text_option(app, "-a,--app", cli.app, "APP", "Override the app name (else app.toml's `app`)");
  state.value_sources[app_option] = ValueSource::manifest_app;
}

namespace {

// CLI11 splits "--name=value" itself and forgets that an "=" was written: an
// attached empty value ("--image=") reads as no value at all, so the option
// takes the next word ("--detach") as its value, and a flag given a value
// ("--json=false") is quietly read as true or false. So before parsing, every
// word that starts with "-" and holds an "=" gets a marker byte right after
// its first "=", and every option of the tree takes it out again: a value
// option's attached text (empty included) is its value, a flag refuses any
// attached text, and a whole word that became a value or an argument is given
// back as typed. Arguments are valid UTF-8 by then, so no one can type the marker.
constexpr char kAttached = '\xFF';

std::string with_attachment_marked(std::string word) {
  const std::size_t equals = word.find('=');
  if (word.starts_with('-') && equals != std::string::npos) word.insert(equals + 1, 1, kAttached);
  return word;
}

std::string without_markers(std::string text) {
  std::erase(text, kAttached);
  return text;
}

// What an option or argument receives, as typed.
std::string received_value(std::string_view value) {
  if (value.starts_with(kAttached)) return std::string(value.substr(1));  // --name=value
  // -n=value: CLI11 hands a short option everything after its letter.
  if (value.size() >= 2 && value[0] == '=' && value[1] == kAttached) return std::string(value.substr(2));
  return without_markers(std::string(value));
}

// A short flag given a value ("-h=x") leaves "=x" behind as a word of its
// own, which CLI11 reports only after it has honoured help and version.
std::optional<std::string> marked_leftover(const CLI::App& root) {
  for (const std::string& word : root.remaining(true)) {
    if (word.find(kAttached) != std::string::npos) return without_markers(word);
  }
  return std::nullopt;
}

void keep_attached_values_exact(CLI::App& app) {
  for (CLI::Option* option : app.get_options()) {
    if (option->get_items_expected_max() == 0) {
      option->check(CLI::Validator(
          [](std::string& value) {
            return value.find(kAttached) == std::string::npos ? std::string{} : std::string("takes no value");
          },
          ""));
    } else {
      option->transform(CLI::Validator(
          [](std::string& value) {
            value = received_value(value);
            return std::string{};
          },
          ""));
    }
  }
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) keep_attached_values_exact(*sub);
}

// The commands selected by the parse, root first.
std::vector<const CLI::App*> selected_chain(const CLI::App& root) {
  std::vector<const CLI::App*> chain{&root};
  for (auto selected = root.get_subcommands(); !selected.empty(); selected = selected.front()->get_subcommands()) {
    chain.push_back(selected.front());
  }
  return chain;
}

std::vector<std::string> visible_subcommand_names(const CLI::App& app) {
  std::vector<std::string> names;
  // Aliases are never offered.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* candidate) { return is_listed(*candidate); })) {
    names.push_back(sub->get_name());
  }
  return names;
}

std::vector<std::string> long_option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back(name);
  }
  return names;
}

// "Did you mean '--image'?" for a word `app` could not place: a long option
// near one of its options, any other word near one of its commands.
std::optional<std::string> suggestion_for(const CLI::App& app, const std::string& word) {
  if (word.starts_with("--")) {
    const std::string name =
        word.substr(2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2);
    if (const auto near = closest_match(name, long_option_names(app))) return "--" + *near;
    return std::nullopt;
  }
  if (word.starts_with('-')) return std::nullopt;
  return closest_match(word, visible_subcommand_names(app));
}

std::optional<std::string> suggestion_for_unplaced_words(const CLI::App& root) {
  for (const CLI::App* app : selected_chain(root)) {
    for (const std::string& word : app->remaining()) {
      if (const auto near = suggestion_for(*app, without_markers(word))) return near;
    }
  }
  return std::nullopt;
}

const CLI::App* deepest_selected(const CLI::App& root) { return selected_chain(root).back(); }

// `width`: the terminal's, to wrap to; none for CLI11's own layout.
std::string help_of(const CLI::App& app, std::optional<std::size_t> width) {
  if (const auto formatter = std::dynamic_pointer_cast<HelpFormatter>(app.get_formatter())) formatter->set_width(width);
  const CLI::App* parent = app.get_parent();
  return app.help(parent == nullptr ? "" : command_path(*parent));
}

// The line before the help of a command that was given no subcommand.
std::string missing_subcommand(const CLI::App& app) {
  if (app.get_parent() == nullptr)
    return "`" + app.get_name() + "` needs a command — pick one of the subcommands below";
  std::vector<std::string> names = visible_subcommand_names(app);
  std::string listed = names.empty() ? "" : names.back();
  if (names.size() > 1) listed = join({names.begin(), names.end() - 1}, ", ") + " or " + listed;
  return "`" + command_path(app) + "` needs a subcommand: " + listed;
}

// `hint` is a line of advice under the message, when there is one.
ParserStop usage_error(const std::string& message, const std::optional<std::string>& hint = std::nullopt) {
  return {2, "error: " + message + "\n" + (hint ? *hint + "\n" : "") + "Run with --help for more information.\n",
          false};
}

std::optional<std::string> did_you_mean(const std::optional<std::string>& suggestion) {
  if (!suggestion) return std::nullopt;
  return "Did you mean '" + *suggestion + "'?";
}

const CLI::App* subcommand_named(const CLI::App& app, const std::string& word) {
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->check_name(word)) return sub;
  }
  return nullptr;
}

// CLI11 lists the words it could not place last first; they are given back
// in the order they were typed.
std::string unexpected_words_message(const CLI::App& root, const CLI::ExtrasError& error) {
  for (const CLI::App* app : selected_chain(root)) {
    std::vector<std::string> words = app->remaining();
    if (words.empty()) continue;
    for (auto& word : words) word = without_markers(word);
    return std::string(words.size() > 1 ? "The following arguments were not expected: "
                                        : "The following argument was not expected: ") +
           join(words, " ");
  }
  return without_markers(error.what());
}

// "--limit needs a number" for an integer option given no value, or given
// the next option as its value. CLI11 names the option at the start of its
// message, followed by what went wrong.
std::optional<std::string> missing_number(const CLI::App& root, const std::string& message) {
  for (const CLI::App* app : selected_chain(root)) {
    for (const CLI::Option* option : app->get_options()) {
      if (option->get_type_name() != kNumberType) continue;
      const std::string name = option->get_name();
      if (message == name + ": 1 required " + kNumberType + " missing" || message == name + ": " + kNeedsNumber) {
        return name + " " + kNeedsNumber;
      }
    }
  }
  return std::nullopt;
}

// A word as a POSIX shell reads it back: quoted unless it is plainly safe.
std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  });
  if (plain) return word;
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

ParseOutcome parse_words(const std::vector<std::string>& args, const HelpWidths& widths, bool with_advice);

// `tovak logs stats --since 1h`: options of a command typed after its
// subcommand, which does not know them. Gives the line with them moved in
// front of the subcommand word, when that line parses.
std::optional<std::string> options_moved_before_subcommand(const std::vector<std::string>& args) {
  Grammar grammar;
  const CLI::App* app = &grammar.root();
  const CLI::App* last_parent = nullptr;
  std::size_t subcommand_at = 0;
  for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    const std::string& word = args[i];
    if (word.starts_with('-')) {
      const CLI::Option* option = app->get_option_no_throw(word.substr(0, word.find('=')));
      if (option != nullptr && option->get_items_expected_max() > 0 && word.find('=') == std::string::npos) ++i;
    } else if (const CLI::App* sub = subcommand_named(*app, word)) {
      last_parent = app;
      subcommand_at = i;
      app = sub;
    }
  }
  if (last_parent == nullptr || last_parent->get_parent() == nullptr) return std::nullopt;
  std::vector<std::string> moved;
  std::vector<std::string> kept;
  for (std::size_t i = subcommand_at + 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    const std::string name = word.substr(0, word.find('='));
    const CLI::Option* parents = word.starts_with('-') ? last_parent->get_option_no_throw(name) : nullptr;
    if (word == "--") {
      kept.insert(kept.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (parents == nullptr || app->get_option_no_throw(name) != nullptr) {
      kept.push_back(word);
      continue;
    }
    moved.push_back(word);
    if (parents->get_items_expected_max() > 0 && name == word) {
      // Moved without its value, it would take the subcommand word instead.
      if (i + 1 == args.size()) return std::nullopt;
      moved.push_back(args[++i]);
    }
  }
  if (moved.empty()) return std::nullopt;
  std::vector<std::string> line(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(subcommand_at));
  line.insert(line.end(), moved.begin(), moved.end());
  line.push_back(args[subcommand_at]);
  line.insert(line.end(), kept.begin(), kept.end());
  if (!std::holds_alternative<Cli>(parse_words(line, {}, false))) return std::nullopt;
  std::vector<std::string> shown{"tovak"};
  for (const auto& word : line) shown.push_back(shell_word(word));
  return "Options of `" + command_path(*last_parent) + "` go before `" + app->get_name() + "`: " + join(shown, " ");
}

// `tovak help [COMMAND]...`: the named command's help on standard output. A
// fresh tree, because CLI11 renders the help of whatever subcommand was
// selected, and in the parsed tree that is `help` itself.
ParserStop help_for(const std::vector<std::string>& words, std::optional<std::size_t> width) {
  Grammar fresh;
  const CLI::App* target = &fresh.root();
  for (const auto& word : words) {
    const CLI::App* next = subcommand_named(*target, word);
    if (next == nullptr || next->get_name() == "help") {
      return usage_error("unrecognized subcommand '" + word + "'", did_you_mean(suggestion_for(*target, word)));
    }
    target = next;
  }
  return {0, help_of(*target, width), true};
}

}  // namespace

Grammar::Grammar() : Grammar(std::nullopt) {}

Grammar::Grammar(const std::vector<std::string>& words)
    : Grammar(std::set<std::string, std::less<>>(words.begin(), words.end())) {}

Grammar::Grammar(std::optional<std::set<std::string, std::less<>>> built_commands)
    : root_(std::make_unique<CLI::App>(kRootAbout, "tovak")) {
  state_.built_commands = std::move(built_commands);
  root_->formatter(state_.formatter);
  root_->set_version_flag("-V,--version", "tovak " + std::string(kVersion), "Print version");
  root_->set_help_flag("-h,--help", "Print help");
  root_->require_subcommand(0, 1);
  state_.formatter->set_needs_subcommand(root_.get());
  add_global_options(root_.get(), state_);
  GrammarBuilder builder(*root_, state_);
  for (const CommandEntry& entry : command_table()) entry.add_grammar(builder);
  CLI::App* help = root_->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  auto words = std::make_shared<std::vector<std::string>>();
  state_.value_sources
      [help->add_option("COMMAND", *words, "The subcommand whose help message to display")->take_all()->type_name("")] =
      ValueSource::command_words;
  help->callback([&help_words = state_.help_words, words] { help_words = *words; });
  keep_attached_values_exact(*root_);
}

ValueSource Grammar::value_source(const CLI::Option& option) const {
  const auto found = state_.value_sources.find(&option);
  return found == state_.value_sources.end() ? ValueSource::none : found->second;
}

const std::vector<ValueChoice>& Grammar::value_hints(const CLI::Option& option) const {
  static const std::vector<ValueChoice> kNone;
  const auto found = state_.value_hints.find(&option);
  return found == state_.value_hints.end() ? kNone : found->second;
}

bool Grammar::restricts(const CLI::Option& option) const { return state_.closed_sets.contains(&option); }

bool Grammar::needs_subcommand(const CLI::App& app) const { return state_.formatter->needs_subcommand(&app); }

std::optional<Cli> Grammar::parsed() const {
  if (!state_.command_seen) return std::nullopt;
  return state_.result;
}

std::string command_path(const CLI::App& app) {
  if (app.get_parent() == nullptr) return app.get_name();
  return command_path(*app.get_parent()) + " " + app.get_name();
}

std::vector<std::string> option_names(const CLI::Option& option) {
  std::vector<std::string> names;
  for (const auto& name : option.get_snames()) names.push_back("-" + name);
  for (const auto& name : option.get_lnames()) names.push_back("--" + name);
  return names;
}

bool is_listed(const CLI::App& app) { return !app.get_group().empty(); }

namespace {

// `with_advice`: look for a line that would have worked, to show under the
// error. Off while checking such a line.
ParseOutcome parse_with(Grammar& grammar, const std::vector<std::string>& args, const HelpWidths& widths,
                        bool with_advice) {
  CLI::App& root = grammar.root();
  std::vector<std::string> marked;
  for (auto word = args.rbegin(); word != args.rend(); ++word) marked.push_back(with_attachment_marked(*word));
  try {
    root.parse(marked);
  } catch (const CLI::Success& help_or_version) {
    if (const auto leftover = marked_leftover(root)) {
      return usage_error("The following argument was not expected: " + *leftover);
    }
    if (dynamic_cast<const CLI::CallForVersion*>(&help_or_version) != nullptr) {
      return ParserStop{0, std::string(help_or_version.what()) + "\n", true};
    }
    return ParserStop{0, help_of(*deepest_selected(root), widths.out), true};
  } catch (const CLI::ExtrasError& error) {
    if (!with_advice) return usage_error(error.what());
    auto hint = options_moved_before_subcommand(args);
    if (!hint) hint = did_you_mean(suggestion_for_unplaced_words(root));
    return usage_error(unexpected_words_message(root, error), hint);
  } catch (const CLI::ParseError& error) {
    const std::string message = without_markers(error.what());
    return usage_error(missing_number(root, message).value_or(message));
  }
  if (grammar.help_words()) return help_for(*grammar.help_words(), widths.out);
  const CLI::App* deepest = deepest_selected(root);
  if (grammar.needs_subcommand(*deepest)) {
    std::string message = "error: " + missing_subcommand(*deepest);
    if (widths.err) message = filled(message, 0, 0, *widths.err);
    return ParserStop{2, message + "\n\n" + help_of(*deepest, widths.err), false};
  }
  return *grammar.parsed();
}

bool is_usage_error(const ParseOutcome& outcome) {
  const auto* stop = std::get_if<ParserStop>(&outcome);
  return stop != nullptr && stop->exit_code == 2;
}

ParseOutcome parse_words(const std::vector<std::string>& args, const HelpWidths& widths, bool with_advice) {
  // Building the whole tree costs more than the rest of a short command, so
  // the words are parsed first by a tree with only the commands they name.
  // A command line that tree cannot place whole (a mistake, or a command
  // reached by an alias, even beside --help) is parsed again by the whole
  // tree, so every message, suggestion and piece of advice comes from the
  // whole grammar.
  {
    Grammar named(args);
    ParseOutcome outcome = parse_with(named, args, widths, false);
    if (!is_usage_error(outcome) && named.root().remaining(true).empty()) return outcome;
  }
  Grammar whole;
  return parse_with(whole, args, widths, with_advice);
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args, const HelpWidths& widths) {
  for (const auto& arg : args) {
    if (!is_valid_utf8(arg)) return usage_error("invalid UTF-8 was detected in one or more arguments");
  }
  return parse_words(args, widths, true);
}

std::string root_help(std::optional<std::size_t> width) {
  Grammar grammar;
  return help_of(grammar.root(), width);
}

namespace {

void collect_commands(const Grammar& grammar, const CLI::App& app, const std::vector<std::string>& path,
                      std::vector<GrammarCommand>& commands) {
  GrammarCommand command{path, {}, {}, grammar.needs_subcommand(app) && !path.empty()};
  for (const CLI::Option* option : app.get_options()) {
    if (!option->nonpositional()) {
      const auto& hints = grammar.value_hints(*option);
      if (option->get_required()) command.required_arguments.push_back(hints.empty() ? "x" : hints.front().word);
      continue;
    }
    command.options.push_back({option_names(*option), option->get_items_expected_max() > 0});
  }
  commands.push_back(std::move(command));
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    auto sub_path = path;
    sub_path.push_back(sub->get_name());
    collect_commands(grammar, *sub, sub_path, commands);
  }
}

}  // namespace

std::vector<GrammarCommand> grammar_commands() {
  Grammar grammar;
  std::vector<GrammarCommand> commands;
  collect_commands(grammar, grammar.root(), {}, commands);
  return commands;
}

}  // namespace tovak::cli
