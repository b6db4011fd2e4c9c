/*
 * Builds a ManualCommand tree from the CLI11 grammar by walking the root app and then each
 * subcommand recursively. describe fills one node: positional options become arguments, and named
 * options become options with a value name, hinted words, sorted excludes and a global flag. It
 * then recurses into every subcommand with the path extended by one word. grammar_manual_tree
 * makes a fresh Grammar and passes its root twice: once as the node to describe, and once as the
 * reference that decides which options count as global.
 */
#include <algorithm>

#include "cli/grammar_tree.hpp"
#include "cli/manual.hpp"
#include "core/text.hpp"

namespace tovak::cli {

namespace {

// The grammar shows value names in angle brackets, "<SINCE>".
std::string value_name_of(const CLI::Option& option) {
  // Flags that take no value have no value name, and the empty string marks them.
  if (option.get_items_expected_max() == 0) return "";
  std::string text = option.get_option_text();
  // Strips one pair of brackets, so "<SINCE>" becomes "SINCE". Text of two characters or fewer,
  // such as "<>", is kept whole.
  if (text.size() > 2 && text.front() == '<' && text.back() == '>') text = text.substr(1, text.size() - 2);
  // An option that takes a value but has no option text is named "VALUE".
  return text.empty() ? "VALUE" : text;
}

// The grammar's own rendering of the command's description: its long help
// when it has one.
std::string description_of(const CLI::App& app) {
  std::string text = app.get_description();
  // The formatter's make_description replaces the plain description only when the app's formatter
  // is a CLI::Formatter. Either way the result is trimmed.
  if (const auto* formatter = dynamic_cast<const CLI::Formatter*>(app.get_formatter().get())) {
    text = formatter->make_description(&app);
  }
  return std::string(trim(text));
}

std::vector<std::string> hinted_words(const Grammar& grammar, const CLI::Option& option) {
  std::vector<std::string> words;
  for (const auto& value : grammar.value_hints(option)) words.push_back(value.word);
  return words;
}

// The options every command repeats are the root's, bar its help and version.
bool is_global(const CLI::Option& option, const CLI::App& root) {
  // Help and version are never global, even on the root itself.
  if (&option == root.get_help_ptr() || &option == root.get_version_ptr()) return false;
  const auto names = option_names(option);
  const auto root_options = root.get_options();
  // Matching is by the full list of names, not by pointer, so a subcommand's own option with the
  // same names as a root option counts as global. A root option matches itself.
  return std::any_of(root_options.begin(), root_options.end(), [&](const CLI::Option* root_option) {
    return root_option != root.get_help_ptr() && option_names(*root_option) == names;
  });
}

ManualCommand describe(const Grammar& grammar, const CLI::App& app, const CLI::App& root,
                       std::vector<std::string> path) {
  ManualCommand command;
  command.path = std::move(path);
  command.aliases = app.get_aliases();
  command.summary = app.get_description();
  command.description = description_of(app);
  command.hidden = !is_listed(app);
  command.needs_subcommand = grammar.needs_subcommand(app);
  for (const CLI::Option* option : app.get_options()) {
    // Options that are not nonpositional become arguments. The last field is true when the
    // argument takes more than one item.
    if (!option->nonpositional()) {
      command.arguments.push_back({option->get_name(), option->get_description(), hinted_words(grammar, *option),
                                   grammar.restricts(*option), option->get_required(),
                                   option->get_items_expected_max() > 1});
      continue;
    }
    const auto names = option_names(*option);
    std::vector<std::string> excludes;
    // Each excluded option is named by the last of its names. Sorting makes the list independent
    // of the order in which excludes were declared.
    for (const CLI::Option* excluded : option->get_excludes()) excludes.push_back(option_names(*excluded).back());
    std::sort(excludes.begin(), excludes.end());
    command.options.push_back({names, value_name_of(*option), option->get_description(), hinted_words(grammar, *option),
                               grammar.restricts(*option), excludes, is_global(*option, root)});
  }
  // The predicate accepts every subcommand, so hidden ones are described too. They are only marked
  // through the hidden field set above.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    // Each sibling gets its own copy of the path. For a root named R, subcommand a gets {R, a},
    // and a's subcommand b gets {R, a, b}.
    auto sub_path = command.path;
    sub_path.push_back(sub->get_name());
    command.subcommands.push_back(describe(grammar, *sub, root, sub_path));
  }
  return command;
}

}  // namespace

ManualCommand grammar_manual_tree() {
  Grammar grammar;
  return describe(grammar, grammar.root(), grammar.root(), {grammar.root().get_name()});
}

}  // namespace tovak::cli
