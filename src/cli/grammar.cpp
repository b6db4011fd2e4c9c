#include "cli/grammar.hpp"

#include <algorithm>
#include <memory>
#include <sstream>

#include "cli/command_grammar.hpp"
#include "cli/grammar_tree.hpp"
#include "core/build_config.hpp"
#include "core/text.hpp"

namespace tovak::cli {

namespace {

constexpr const char* kRootAbout = "The tovak CLI — deploy apps and operate the fleet (ADR-0042)";

}  // namespace

std::string HelpFormatter::make_subcommand(const CLI::App* sub) const {
  std::stringstream out;
  CLI::detail::format_help(out, sub->get_name(), sub->get_description(), get_column_width());
  return out.str();
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
  const auto found = long_help_.find(app);
  if (found == long_help_.end()) return CLI::Formatter::make_description(app);
  return found->second + "\n";
}

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const {
  std::string text = CLI::Formatter::make_option_opts(option);
  const std::string label = " " + get_label("Excludes") + ":";
  const std::size_t at = text.rfind(label);
  if (option->get_excludes().empty() || at == std::string::npos) return text;
  std::vector<std::string> names;
  for (const CLI::Option* excluded : option->get_excludes()) names.push_back(excluded->get_name());
  std::sort(names.begin(), names.end());
  text.resize(at + label.size());
  for (const std::string& name : names) text += " " + name;
  return text;
}

void add_global_options(CLI::App* app, Cli& cli) {
  flag(app, "--json", cli.json, "Machine output: one JSON envelope (streams are NDJSON). Branch on the exit code");
  text_option(app, "--api", cli.api, "API", "Override the API base (else $TOVAK_API, else the compiled default)");
  text_option(app, "--project", cli.project, "PROJECT",
              "Override the project (else app.toml's `project`, else the saved context)");
  text_option(app, "-a,--app", cli.app, "APP", "Override the app name (else app.toml's `app`)");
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

std::string help_of(const CLI::App& app) {
  const CLI::App* parent = app.get_parent();
  return app.help(parent == nullptr ? "" : command_path(*parent));
}

ParserStop usage_error(const std::string& message, const std::optional<std::string>& suggestion = std::nullopt) {
  const std::string hint = suggestion ? "Did you mean '" + *suggestion + "'?\n" : "";
  return {2, "error: " + message + "\n" + hint + "Run with --help for more information.\n", false};
}

// `tovak help [COMMAND]...`: the named command's help on standard output. A
// fresh tree, because CLI11 renders the help of whatever subcommand was
// selected, and in the parsed tree that is `help` itself.
ParserStop help_for(const std::vector<std::string>& words) {
  Grammar fresh;
  CLI::App* target = &fresh.root();
  for (const auto& word : words) {
    CLI::App* next = nullptr;
    try {
      next = target->get_subcommand(word);
    } catch (const CLI::OptionNotFound&) {
    }
    if (next == nullptr || next->get_name() == "help") {
      return usage_error("unrecognized subcommand '" + word + "'", suggestion_for(*target, word));
    }
    target = next;
  }
  return {0, help_of(*target), true};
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
  add_global_options(root_.get(), state_.result);
  GrammarBuilder builder(*root_, state_);
  for (const CommandEntry& entry : command_table()) entry.add_grammar(builder);
  CLI::App* help = root_->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  auto words = std::make_shared<std::vector<std::string>>();
  help->add_option("COMMAND", *words, "The subcommand whose help message to display")->take_all()->type_name("");
  help->callback([&help_words = state_.help_words, words] { help_words = *words; });
  keep_attached_values_exact(*root_);
}

const std::vector<std::string>& Grammar::value_hints(const CLI::Option& option) const {
  static const std::vector<std::string> kNone;
  const auto found = state_.value_hints.find(&option);
  return found == state_.value_hints.end() ? kNone : found->second;
}

bool Grammar::restricts(const CLI::Option& option) const { return state_.closed_sets.contains(&option); }

bool Grammar::needs_subcommand(const CLI::App& app) const {
  return app.get_parent() == nullptr || state_.groups.contains(&app);
}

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

ParseOutcome parse_with(Grammar& grammar, const std::vector<std::string>& args) {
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
    return ParserStop{0, help_of(*deepest_selected(root)), true};
  } catch (const CLI::ExtrasError& error) {
    return usage_error(without_markers(error.what()), suggestion_for_unplaced_words(root));
  } catch (const CLI::ParseError& error) {
    return usage_error(without_markers(error.what()));
  }
  if (grammar.help_words()) return help_for(*grammar.help_words());
  const CLI::App* deepest = deepest_selected(root);
  if (grammar.needs_subcommand(*deepest)) return ParserStop{2, help_of(*deepest), false};
  return *grammar.parsed();
}

bool is_usage_error(const ParseOutcome& outcome) {
  const auto* stop = std::get_if<ParserStop>(&outcome);
  return stop != nullptr && stop->exit_code == 2;
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (!is_valid_utf8(arg)) return usage_error("invalid UTF-8 was detected in one or more arguments");
  }
  // Building the whole tree costs more than the rest of a short command, so
  // the words are parsed first by a tree with only the commands they name.
  // A command line that tree cannot place whole (a mistake, or a command
  // reached by an alias, even beside --help) is parsed again by the whole
  // tree, so every message and suggestion comes from the whole grammar.
  Grammar named(args);
  ParseOutcome outcome = parse_with(named, args);
  if (!is_usage_error(outcome) && named.root().remaining(true).empty()) return outcome;
  Grammar whole;
  return parse_with(whole, args);
}

std::string root_help() {
  Grammar grammar;
  return help_of(grammar.root());
}

namespace {

void collect_commands(const Grammar& grammar, const CLI::App& app, const std::vector<std::string>& path,
                      std::vector<GrammarCommand>& commands) {
  GrammarCommand command{path, {}, {}, grammar.needs_subcommand(app) && !path.empty()};
  for (const CLI::Option* option : app.get_options()) {
    if (!option->nonpositional()) {
      const auto& hints = grammar.value_hints(*option);
      if (option->get_required()) command.required_arguments.push_back(hints.empty() ? "x" : hints.front());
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
