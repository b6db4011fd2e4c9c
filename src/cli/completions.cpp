/*
 * Builds shell completion scripts for bash, zsh, fish, elvish and PowerShell from the command
 * grammar. describe walks the CLI::App tree into a CompletionCommand tree of names, aliases,
 * options, positional arguments and value sources, and command_paths flattens that tree into
 * space-joined paths, root first. Each shell generator writes a walk over the words before the
 * cursor, which tracks the current command path, counts positional arguments and notes an option
 * waiting for its value. Lookup tables keyed "path|option" or "path|index" come from value arms,
 * which group keys that share identical values. Every piece of text placed in a script first
 * passes through that shell's quoting function.
 */
#include "cli/completions.hpp"

#include <cctype>
#include <sstream>

#include "cli/grammar_tree.hpp"
#include "core/text.hpp"

namespace tovak::cli {

namespace {

// Help texts end up inside one-line shell strings.
std::string one_line(std::string_view text) {
  std::string line;
  // pending_space is set only after some text has been written, and a space is added only before a
  // later non-space character. A run of whitespace therefore becomes one space, and leading and
  // trailing whitespace is dropped. For example, "  a\n\tb  " becomes "a b".
  bool pending_space = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      pending_space = !line.empty();
      continue;
    }
    if (pending_space) line += ' ';
    pending_space = false;
    line += c;
  }
  return line;
}

CompletionValues values_of(const Grammar& grammar, const CLI::Option& option) {
  // The grammar's hints become the choices of the CompletionValues, which the generators read only
  // for listed sources.
  return {grammar.value_source(option), grammar.value_hints(option)};
}

// A command as a word to offer: its name, aliases and help, and its listed
// subcommands the same way.
CompletionCommand command_words(const CLI::App& app) {
  // Only the name, aliases, help and listed subcommands are filled in; the three empty lists stay
  // empty. These entries stand for command words offered under another command, so no options or
  // arguments are offered beneath them.
  CompletionCommand command{app.get_name(), app.get_aliases(), one_line(app.get_description()), {}, {}, {}};
  // is_listed drops hidden commands, and the recursion repeats the same filter at every depth.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* candidate) { return is_listed(*candidate); })) {
    command.subcommands.push_back(command_words(*sub));
  }
  return command;
}

CompletionCommand describe(const Grammar& grammar, const CLI::App& app) {
  // Positional options become arguments in declaration order. Each argument's position in
  // command.arguments is the index that the scripts key on, and the count they compare against.
  CompletionCommand command{app.get_name(), app.get_aliases(), one_line(app.get_description()), {}, {}, {}};
  // Records whether any positional argument takes command words. If one does, the top-level
  // commands are attached below this command as extra subcommands.
  bool takes_command_words = false;
  for (const CLI::Option* option : app.get_options()) {
    CompletionValues values = values_of(grammar, *option);
    // A positional argument, so it goes to command.arguments rather than command.options.
    if (!option->nonpositional()) {
      // `help deploy`: the command words become subcommands of their own.
      takes_command_words = takes_command_words || values.source == ValueSource::command_words;
      // The argument itself then offers nothing, because its words reach the scripts as
      // subcommands, which every walk already follows and offers.
      if (values.source == ValueSource::command_words) values = {};
      // repeats is true when the argument accepts more than one item. argument_value_arms treats a
      // last argument that repeats, and has a source, as covering every later index.
      command.arguments.push_back({std::move(values), option->get_items_expected_max() > 1});
      continue;
    }
    CompletionOption entry;
    entry.names = option_names(*option);
    // An option that expects no items is a flag. The walks never skip the word after a flag, and
    // option_value_arms makes no arm for it.
    entry.takes_value = option->get_items_expected_max() > 0;
    entry.values = std::move(values);
    entry.help = one_line(option->get_description());
    command.options.push_back(std::move(entry));
  }
  // Hidden commands stay out of completion as out of help.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* candidate) { return is_listed(*candidate); })) {
    command.subcommands.push_back(describe(grammar, *sub));
  }
  // Applies only to a command below the root. The root's own subcommands are already in the tree,
  // so repeating them under the root would duplicate them.
  if (takes_command_words && app.get_parent() != nullptr) {
    // Climbs to the top so that the added words are always the top-level commands, however deep
    // this command sits.
    const CLI::App* root = &app;
    while (root->get_parent() != nullptr) root = root->get_parent();
    for (const CLI::App* sub : root->get_subcommands(
             [&app](const CLI::App* candidate) { return is_listed(*candidate) && candidate != &app; })) {
      // Added without options or arguments. `help deploy` then walks to the path "<root> help
      // deploy", which is offered as a word and carries nothing else.
      command.subcommands.push_back(command_words(*sub));
    }
  }
  return command;
}

// Every command of the tree with the words that lead to it ("tovak pg create"),
// root first, parents before children.
struct CommandPath {
  // Words joined by single spaces, starting with the root's name. These are the same strings the
  // scripts build at run time in their cmd_path variables.
  std::string path;
  // Points into the tree given to command_paths, so that tree must stay alive while the paths are
  // used.
  const CompletionCommand* command;
};

void collect_paths(const CompletionCommand& command, const std::string& path, std::vector<CommandPath>& paths) {
  // Pre-order: a command is pushed before any of its subcommands. For a root "app" with sub "pg"
  // and its sub "create", the order is "app", "app pg", "app pg create".
  paths.push_back({path, &command});
  for (const auto& sub : command.subcommands) collect_paths(sub, path + " " + sub.name, paths);
}

std::vector<CommandPath> command_paths(const CompletionCommand& root) {
  std::vector<CommandPath> paths;
  // Each generator holds root and these paths in the same scope, which keeps the pointers valid.
  collect_paths(root, root.name, paths);
  return paths;
}

// The words that select `sub` below `path`: its name and its aliases.
std::vector<std::string> words_for(const CompletionCommand& sub) {
  // The name comes first, then the aliases. The walks map every one of these words to the path
  // built from sub.name, so an alias leads to the same path as the name.
  std::vector<std::string> words{sub.name};
  words.insert(words.end(), sub.aliases.begin(), sub.aliases.end());
  return words;
}

std::vector<std::string> value_option_names(const CompletionCommand& command) {
  // Every spelling of each option that takes a value. The walks use these names to skip the word
  // that follows such an option.
  std::vector<std::string> names;
  for (const auto& option : command.options) {
    if (option.takes_value) names.insert(names.end(), option.names.begin(), option.names.end());
  }
  return names;
}

std::string posix_quote(std::string_view text) {
  // Each embedded ' closes the quote, adds an escaped quote and reopens it. For example, it's
  // becomes 'it'\''s'.
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string fish_quote(std::string_view text) {
  // Inside fish single quotes only backslash and ' are special, so each gets a backslash. For
  // example, a'b\c becomes 'a\'b\\c'.
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

std::string elvish_quote(std::string_view text) {
  // Elvish writes a ' inside single quotes as two quotes. For example, it's becomes 'it''s'.
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// PowerShell also ends a single-quoted string at the typographic single
// quotes U+2018 to U+201B; each is escaped by doubling, like '.
std::string powershell_quote(std::string_view text) {
  std::string quoted = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A plain ' is doubled, the same way the marks below are.
    if (text[i] == '\'') {
      quoted += "''";
    } else if (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() && text[i + 2] >= '\x98' &&
               text[i + 2] <= '\x9B') {
      const std::string mark(text.substr(i, 3));
      quoted += mark + mark;
      // Skips the other two bytes of the mark; the loop's ++i moves past the first.
      i += 2;
    } else {
      quoted += text[i];
    }
  }
  return quoted + "'";
}

// Path words are separated by spaces and the key adds "|". "app pg|--name" means option --name of
// "app pg", and "app pg|0" means its first argument. The scripts build the same strings at run
// time as "$cmd_path|$word".
std::string pair_key(const std::string& path, const std::string& word) { return path + "|" + word; }

// Takes the quote function as a parameter, so one loop serves both the elvish and the PowerShell
// lists.
std::vector<std::string> quoted_each(const std::vector<std::string>& words, std::string (*quote)(std::string_view)) {
  std::vector<std::string> quoted;
  for (const auto& word : words) quoted.push_back(quote(word));
  return quoted;
}

// A word a script offers, with the help shown beside it.
struct Offer {
  std::string word;
  std::string help;
};

// Offers only canonical names. Aliases are followed by the walks but never offered as words.
std::vector<Offer> subcommand_offers(const CompletionCommand& command) {
  std::vector<Offer> offers;
  for (const auto& sub : command.subcommands) offers.push_back({sub.name, sub.help});
  return offers;
}

// Every name of every option, each with the option's help.
std::vector<Offer> option_offers(const CompletionCommand& command) {
  // Each spelling becomes its own offer, and all of an option's spellings share one help text.
  std::vector<Offer> offers;
  for (const auto& option : command.options) {
    for (const auto& name : option.names) offers.push_back({name, option.help});
  }
  return offers;
}

std::vector<std::string> offered_words(const std::vector<Offer>& offers) {
  std::vector<std::string> words;
  for (const auto& offer : offers) words.push_back(offer.word);
  return words;
}

// Keeps only the words, for the places that list values without help: bash candidates and
// PowerShell choice tables.
std::vector<std::string> value_words(const std::vector<ValueChoice>& choices) {
  std::vector<std::string> words;
  for (const auto& choice : choices) words.push_back(choice.word);
  return words;
}

std::vector<Offer> value_offers(const std::vector<ValueChoice>& choices) {
  std::vector<Offer> offers;
  // The structured binding assumes that ValueChoice has exactly two members, word and help, in
  // that order.
  for (const auto& [word, help] : choices) offers.push_back({word, help});
  return offers;
}

// The places where a script finds values, grouped by where the values come
// from: options keyed "path|name", positional arguments "path|index" (the
// index counting from 0 among the command's arguments). An argument that
// takes every further word also answers for the indices after its own.
struct ValueKey {
  // The command path the key belongs to.
  std::string path;
  // An option name, or an argument index in decimal.
  std::string item;
  bool later_indices = false;  // "path|index" and every index after it
};

// One set of values together with every key that offers it. Each arm becomes one case arm, map
// entry or table entry, so a shared value set is written only once.
struct ValueArm {
  std::vector<ValueKey> keys;
  CompletionValues values;
};

void add_to_arms(std::vector<ValueArm>& arms, ValueKey key, const CompletionValues& values) {
  // A linear search that compares CompletionValues with ==. Two commands with identical --format
  // choices therefore share one arm with two keys. Arms keep the order in which they first appear.
  for (auto& arm : arms) {
    if (arm.values == values) {
      arm.keys.push_back(std::move(key));
      return;
    }
  }
  arms.push_back({{std::move(key)}, values});
}

std::vector<ValueArm> option_value_arms(const std::vector<CommandPath>& paths) {
  std::vector<ValueArm> arms;
  for (const auto& [path, command] : paths) {
    for (const auto& option : command->options) {
      // Flags, and value options without a source, get no arm. Their values are still skipped by
      // the walks, because value_option_names does not check the source.
      if (!option.takes_value || option.values.source == ValueSource::none) continue;
      // Each spelling gets its own key, so both -f and --format find the arm.
      for (const auto& name : option.names) add_to_arms(arms, {path, name}, option.values);
    }
  }
  return arms;
}

// Arguments, each by its own index. Before an argument that takes every
// further word, the others are listed even with nothing to offer, so that
// `later_indices` arms, matched last, never answer for them.
std::vector<ValueArm> argument_value_arms(const std::vector<CommandPath>& paths) {
  std::vector<ValueArm> arms;
  for (const auto& [path, command] : paths) {
    const auto& arguments = command->arguments;
    // Open-ended only when the last argument repeats and has something to offer. A repeating last
    // argument with no source is treated like any other exact index.
    const bool open_ended =
        !arguments.empty() && arguments.back().repeats && arguments.back().values.source != ValueSource::none;
    // The open-ended argument is left out of the exact loop and gets a single later_indices key
    // instead.
    const std::size_t exact = open_ended ? arguments.size() - 1 : arguments.size();
    for (std::size_t index = 0; index < exact; ++index) {
      // Without an open-ended argument, an empty index needs no arm. With one, the empty index
      // still gets an arm, so that its exact match wins over the glob. For example, "app cp" with
      // [name (none), files (repeating)] yields "app cp|0" with no values, plus "app cp|" followed
      // by the glob from index 1 on.
      if (arguments[index].values.source == ValueSource::none && !open_ended) continue;
      add_to_arms(arms, {path, std::to_string(index)}, arguments[index].values);
    }
    // The key's item is the open-ended argument's own index. posix_pattern ignores that item, but
    // fish and elvish use the index or the later_indices flag.
    if (open_ended) add_to_arms(arms, {path, std::to_string(exact), true}, arguments.back().values);
  }
  return arms;
}

// A `case` pattern for the key: "path|index" matches its own index only;
// `later_indices` is a glob, so its arm must come after the exact ones.
std::string posix_pattern(const ValueKey& key) {
  // Only the prefix is quoted, so the trailing * stays a glob. 'app cp|'* matches "app cp|1" and
  // "app cp|12", but also "app cp|0", which is why exact arms are written first.
  if (key.later_indices) return posix_quote(key.path + "|") + "*";
  return posix_quote(pair_key(key.path, key.item));
}

// The arms in matching order: exact keys first, then the open-ended ones.
std::vector<std::pair<std::vector<std::string>, const CompletionValues*>> posix_arms(
    const std::vector<ValueArm>& arms) {
  std::vector<std::pair<std::vector<std::string>, const CompletionValues*>> ordered;
  // Two passes over all arms: exact keys first, then open-ended ones. An arm that holds both kinds
  // of key appears once in each pass.
  for (const bool later : {false, true}) {
    for (const auto& arm : arms) {
      std::vector<std::string> patterns;
      for (const auto& key : arm.keys) {
        if (key.later_indices == later) patterns.push_back(posix_pattern(key));
      }
      // Arms whose keys all belong to the other pass are skipped in this pass.
      if (!patterns.empty()) ordered.emplace_back(std::move(patterns), &arm.values);
    }
  }
  return ordered;
}

// The `app` of ./app.toml: a line `app = "name"` before the first table,
// when the name is a plain one (letters, digits, ".", "_", "-"), so that a
// checked-out manifest can never put shell syntax on the command line.
constexpr std::string_view kManifestAppPattern =
    R"(^[[:space:]]*app[[:space:]]*=[[:space:]]*["']([A-Za-z0-9._-]+)["'][[:space:]]*(#.*)?$)";
// Matches a line that opens a table. The manifest readers stop at the first such line, so only a
// top-level `app` is ever read.
constexpr std::string_view kTablePattern = R"(^[[:space:]]*\[)";

// ---- bash and zsh ----------------------------------------------------------
// Both shells share the walk over the words before the cursor: it follows
// subcommands (aliases included), skips option values and counts positional
// arguments, leaving the command in `cmd_path`, `only_arguments` set after
// `--` and, when the cursor sits on an option's value, that option in
// `value_for`.

struct PosixShell {
  // Written into the script unquoted as the name of an array variable.
  std::string_view words;    // the array of words on the line
  // Also used unquoted, both as the loop bound and in the arithmetic that finds the cursor word.
  std::string_view current;  // the index of the word under the cursor
  // 1 for bash, whose COMP_WORDS counts from 0 with the program first; 2 for zsh, whose words
  // array counts from 1.
  int first_word;            // the index of the word after the program name
  // bash splits the line at `=` too: "--level=warn" arrives as "--level",
  // "=", "warn", and "KEY=VALUE" as "KEY", "=", "VALUE".
  bool splits_at_equals;
};

void case_arm(std::ostream& script, const std::vector<std::string>& patterns, const std::string& action) {
  // Writes nothing when there are no patterns, so the script never gets an arm without a pattern.
  // Otherwise it writes "p1|p2) action ;;" at the indentation of the generated case statements.
  if (patterns.empty()) return;
  script << "            " << join(patterns, "|") << ")\n                " << action << " ;;\n";
}

std::vector<std::string> quoted_patterns(const std::vector<std::string>& keys) {
  std::vector<std::string> patterns;
  // Each key is quoted whole, so the spaces and "|" inside a key match literally.
  for (const auto& key : keys) patterns.push_back(posix_quote(key));
  return patterns;
}

void posix_walk(std::ostream& script, const std::vector<CommandPath>& paths, const PosixShell& shell) {
  const std::string words(shell.words);
  const std::string current(shell.current);
  // The loop stops before the word under the cursor, so the word being typed is never treated as
  // an option, subcommand or argument.
  script << "    for (( i = " << shell.first_word << "; i < " << current << "; ++i )); do\n"
         << "        word=${" << words << "[i]}\n";
  if (shell.splits_at_equals) {
    // After "--level", "=", "warn", the '=' branch skips "warn", unless the '=' is the last word
    // before the cursor and the value is the word being completed.
    script << "        if [[ $word == '=' ]]; then\n"
           << "            # What follows `=` belongs to the word before it.\n"
           << "            (( i + 1 < " << current << " )) && (( ++i ))\n"
           << "        elif [[ $word == -- ]]; then\n";
  } else {
    script << "        if [[ $word == -- ]]; then\n";
  }
  // After `--`, every word is an argument. The loop stops here, and the script then offers only
  // file names.
  script << "            only_arguments=1\n"
         << "            break\n"
         << "        elif [[ $word == -* ]]; then\n"
         << "            [[ $word == *=* ]] && continue\n";
  // In bash, a following '=' means the value comes after it; the '=' branch skips that value on
  // the next pass.
  if (shell.splits_at_equals) script << "            [[ ${" << words << "[i+1]} == '=' ]] && continue\n";
  script << "            case \"$cmd_path|$word\" in\n";
  std::vector<std::string> value_options;
  for (const auto& [path, command] : paths) {
    for (const auto& name : value_option_names(*command)) value_options.push_back(pair_key(path, name));
  }
  // If the option is the last word before the cursor, the value being typed is its value. For
  // example, with bash words "app --level <cursor>": i is 1, current is 2, and 1 + 1 == 2 sets
  // value_for. Either way, ++i skips the value word.
  case_arm(script, quoted_patterns(value_options),
           "(( i + 1 == " + current + " )) && value_for=$word\n                (( ++i ))");
  script << "            esac\n"
         << "        else\n"
         << "            case \"$cmd_path|$word\" in\n";
  // One arm per subcommand, matching its name and every alias. The arm sets the canonical path and
  // resets the argument count, because counts belong to each command.
  for (const auto& [path, command] : paths) {
    for (const auto& sub : command->subcommands) {
      std::vector<std::string> keys;
      for (const auto& word : words_for(sub)) keys.push_back(pair_key(path, word));
      case_arm(script, quoted_patterns(keys), "cmd_path=" + posix_quote(path + " " + sub.name) + "; arguments=0");
    }
  }
  // Any other non-option word is a positional argument of the current command. Unknown options
  // match no arm in the option case and change nothing.
  script << "            *)\n                (( ++arguments )) ;;\n"
         << "            esac\n"
         << "        fi\n"
         << "    done\n";
}

// A shell function that prints the `app` of ./app.toml, or nothing.
std::string posix_manifest_app_function(const std::string& name, std::string_view first_group) {
  // first_group is how each shell refers to the first capture. The patterns are kept in variables
  // and used unquoted on the right of =~, so they act as regexes. The `|| [[ -n $line ]]` part
  // still reads a last line that has no newline. The function prints nothing when app.toml is
  // unreadable or has no matching line before the first table.
  return name + "() {\n" + "    local line pattern=" + posix_quote(kManifestAppPattern) +
         " table=" + posix_quote(kTablePattern) +
         "\n"
         "    [[ -r app.toml ]] || return 0\n"
         "    while IFS= read -r line || [[ -n $line ]]; do\n"
         "        [[ $line =~ $table ]] && return 0\n"
         "        if [[ $line =~ $pattern ]]; then\n"
         "            printf '%s\\n' \"" +
         std::string(first_group) +
         "\"\n"
         "            return 0\n"
         "        fi\n"
         "    done < app.toml\n"
         "}\n\n";
}

std::string bash_values(const CompletionValues& values, const std::string& manifest_app, bool add) {
  // add is set for argument values. Those are appended with a leading space, after the subcommand
  // words that are already in candidates. Option values replace candidates instead.
  switch (values.source) {
    case ValueSource::listed:
      return std::string(add ? "candidates+=" : "candidates=") +
             posix_quote((add ? " " : "") + join(value_words(values.choices), " "));
    case ValueSource::files:
      // Only records the kind; the final case of the script runs compgen -f for it.
      return "kind=files";
    case ValueSource::directories:
      return "kind=directories";
    case ValueSource::manifest_app:
      // Appends whatever the manifest function prints; nothing is appended when it prints nothing.
      return "candidates+=\" $(" + manifest_app + ")\"";
    case ValueSource::none:
    case ValueSource::command_words:
      break;
  }
  // ':' does nothing, but its arm still matches. For example, an empty index before an open-ended
  // argument stops at ':' and never reaches the glob arm.
  return ":";
}

std::string bash_script(const CompletionCommand& root) {
  // The script runs in three stages: the walk finds the path, count and pending option; a chain
  // decides what the cursor word is; then candidates or kind are filled and handed to compgen.
  const auto paths = command_paths(root);
  const auto option_arms = option_value_arms(paths);
  const auto argument_arms = argument_value_arms(paths);
  const std::string function = "_" + root.name;
  const std::string manifest_app = "__" + root.name + "_manifest_app";
  std::ostringstream script;
  script << "# bash completion for " << root.name << ", generated by `" << root.name << " completions bash`.\n"
         << "# Load it with: source <(" << root.name << " completions bash)\n\n"
         << "# The app named in ./app.toml.\n"
         << posix_manifest_app_function(manifest_app, "${BASH_REMATCH[1]}") << function << "() {\n"
         << "    COMPREPLY=()\n"
         << "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev='' cmd_path=" << posix_quote(root.name)
         << " value_for='' prefix='' kind='' candidates='' word\n"
         << "    local -i i arguments=0 only_arguments=0\n"
         << "    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  // bash splits words at '=', so the walk gets the extra '=' handling.
  posix_walk(script, paths, {"COMP_WORDS", "COMP_CWORD", 1, true});

  // The order matters. The walk's own findings come first; then bash's split forms, "--level ="
  // and "--level = w"; then the one-word "--level=w"; then any other '=' as KEY=VALUE, which
  // offers nothing; then a redirection, which wants a file name.
  script << "    if (( only_arguments )); then\n"
         << "        kind=files\n"
         << "    elif [[ -n $value_for ]]; then\n"
         << "        :\n"
         << "    elif [[ $cur == '=' && $prev == -* ]]; then\n"
         << "        # --level=<TAB>: bash split the word at `=`.\n"
         << "        value_for=$prev\n"
         << "        cur=''\n"
         << "    elif [[ $prev == '=' ]] && (( COMP_CWORD > 1 )) && [[ ${COMP_WORDS[COMP_CWORD-2]} == -* ]]; then\n"
         << "        value_for=${COMP_WORDS[COMP_CWORD-2]}\n"
         << "    elif [[ $cur == -*=* ]]; then\n"
         << "        # --level=w in one word, when `=` does not split words.\n"
         << "        value_for=${cur%%=*}\n"
         << "        prefix=$value_for=\n"
         << "        cur=${cur#*=}\n"
         << "    elif [[ $cur == '=' || $prev == '=' ]]; then\n"
         << "        return 0  # KEY=VALUE: nothing to offer\n"
         << "    elif [[ $prev == *[\\<\\>] ]]; then\n"
         << "        kind=files  # a redirection's file\n"
         << "    fi\n"
         << "    if [[ -n $kind ]]; then\n"
         << "        :\n"
         << "    elif [[ -n $value_for ]]; then\n"
         << "        case \"$cmd_path|$value_for\" in\n";
  // Option values replace candidates: add is false.
  for (const auto& [patterns, values] : posix_arms(option_arms)) {
    case_arm(script, patterns, bash_values(*values, manifest_app, false));
  }
  script << "        esac\n"
         << "    elif [[ $cur == -* ]]; then\n"
         << "        case \"$cmd_path\" in\n";
  // Every path gets an arm, so a command without options sets candidates to an empty string and
  // offers nothing.
  for (const auto& [path, command] : paths) {
    case_arm(script, {posix_quote(path)},
             "candidates=" + posix_quote(join(offered_words(option_offers(*command)), " ")));
  }
  script << "        esac\n"
         << "    else\n"
         << "        case \"$cmd_path\" in\n";
  // Only commands that have subcommands get an arm here. For the others, candidates stays empty
  // until the argument arms run.
  for (const auto& [path, command] : paths) {
    if (!command->subcommands.empty()) {
      case_arm(script, {posix_quote(path)},
               "candidates=" + posix_quote(join(offered_words(subcommand_offers(*command)), " ")));
    }
  }
  script << "        esac\n"
         << "        case \"$cmd_path|$arguments\" in\n";
  // Argument values are appended to the subcommand words, so a command with both offers both.
  // Open-ended globs come last through posix_arms.
  for (const auto& [patterns, values] : posix_arms(argument_arms)) {
    case_arm(script, patterns, bash_values(*values, manifest_app, true));
  }
  // When a value was split off a one-word "--level=w", the prefix is put back on each reply, so
  // the completion replaces the whole word. compopt errors are silenced.
  script << "        esac\n"
         << "    fi\n"
         << "    case $kind in\n"
         << "        files)\n"
         << "            compopt -o filenames 2>/dev/null\n"
         << "            mapfile -t COMPREPLY < <(compgen -f -- \"$cur\") ;;\n"
         << "        directories)\n"
         << "            compopt -o filenames 2>/dev/null\n"
         << "            mapfile -t COMPREPLY < <(compgen -d -- \"$cur\") ;;\n"
         << "        *)\n"
         << "            mapfile -t COMPREPLY < <(compgen -W \"$candidates\" -- \"$cur\") ;;\n"
         << "    esac\n"
         << "    if [[ -n $prefix ]]; then\n"
         << "        COMPREPLY=(\"${COMPREPLY[@]/#/\"$prefix\"}\")\n"
         << "    fi\n"
         << "    return 0\n"
         << "}\n\n"
         << "# File names only where a file is meant: no fallback to them.\n"
         << "complete -F " << function << " " << root.name << "\n";
  return script.str();
}

// `_describe` entries: "name:help", with colons in the name escaped.
std::string zsh_entries(const std::vector<Offer>& offers) {
  // _describe reads "word:help" and splits at the first unescaped colon, so colons in the word are
  // escaped. For example, word "a:b" with help "x" becomes 'a\:b:x'.
  std::vector<std::string> entries;
  for (const auto& [word, help] : offers) {
    std::string entry;
    for (const char c : word) {
      if (c == ':') entry += '\\';
      entry += c;
    }
    // With no help there is no colon, and zsh shows the word alone.
    if (!help.empty()) entry += ":" + help;
    entries.push_back(posix_quote(entry));
  }
  return join(entries, " ");
}

// Adds the values to `candidates` (offered by the caller), or offers file
// names itself.
std::string zsh_values(const CompletionValues& values, const std::string& manifest_app) {
  // Listed and manifest values go into candidates, which the caller shows with _describe. File and
  // directory sources call _files themselves and leave candidates empty.
  switch (values.source) {
    case ValueSource::listed:
      return "candidates+=(" + zsh_entries(value_offers(values.choices)) + ")";
    case ValueSource::files:
      return "_files";
    case ValueSource::directories:
      return "_files -/";
    case ValueSource::manifest_app:
      // ${(f)...} splits the output at newlines, so each printed name becomes one candidate.
      return "candidates+=(${(f)\"$(" + manifest_app + ")\"})";
    case ValueSource::none:
    case ValueSource::command_words:
      break;
  }
  return ":";
}

std::string zsh_script(const CompletionCommand& root) {
  const auto paths = command_paths(root);
  const auto option_arms = option_value_arms(paths);
  const auto argument_arms = argument_value_arms(paths);
  const std::string function = "_" + root.name;
  const std::string manifest_app = "__" + root.name + "_manifest_app";
  std::ostringstream script;
  script << "#compdef " << root.name << "\n"
         << "# zsh completion for " << root.name << ", generated by `" << root.name << " completions zsh`.\n\n"
         << "# The app named in ./app.toml.\n"
         << posix_manifest_app_function(manifest_app, "$match[1]") << function << "() {\n"
         << "    local cmd_path=" << posix_quote(root.name) << " value_for='' word\n"
         << "    integer i arguments=0 only_arguments=0\n"
         << "    local -a candidates\n";
  // words[1] is the program name in zsh, so the walk starts at 2. zsh does not split at '=', so
  // the '=' handling is left out.
  posix_walk(script, paths, {"words", "CURRENT", 2, false});

  script << "    if (( only_arguments )); then\n"
         << "        _files\n"
         << "        return\n"
         << "    fi\n"
         << "    if [[ -z $value_for && ${"
         << "words[CURRENT]} == -*=* ]]; then\n"
         << "        # --level=w: the value after `=`.\n"
         << "        value_for=${"
         << "words[CURRENT]%%=*}\n"
         << "        compset -P 1 '*='\n"
         << "    fi\n"
         << "    if [[ -n $value_for ]]; then\n"
         << "        case \"$cmd_path|$value_for\" in\n";
  // Option values are shown and the function returns, so option names or subcommands are never
  // offered in a value's place.
  for (const auto& [patterns, values] : posix_arms(option_arms)) {
    case_arm(script, patterns, zsh_values(*values, manifest_app));
  }
  script << "        esac\n"
         << "        (( ${#candidates} )) && _describe -t values " << posix_quote(root.name + " value")
         << " candidates\n"
         << "        return\n"
         << "    fi\n"
         << "    if [[ ${"
         << "words[CURRENT]} == -* ]]; then\n"
         << "        case \"$cmd_path\" in\n";
  // Every path gets an arm, so a command without options shows an empty list.
  for (const auto& [path, command] : paths) {
    case_arm(script, {posix_quote(path)}, "candidates=(" + zsh_entries(option_offers(*command)) + ")");
  }
  script << "        esac\n"
         << "        _describe -t options " << posix_quote(root.name + " option") << " candidates\n"
         << "        return\n"
         << "    fi\n"
         << "    case \"$cmd_path\" in\n";
  // Subcommand words go into candidates first; argument values from the arms below are appended,
  // and one _describe shows both.
  for (const auto& [path, command] : paths) {
    if (!command->subcommands.empty()) {
      case_arm(script, {posix_quote(path)}, "candidates=(" + zsh_entries(subcommand_offers(*command)) + ")");
    }
  }
  script << "    esac\n"
         << "    case \"$cmd_path|$arguments\" in\n";
  // A file or directory argument runs _files from its arm, before the final _describe shows any
  // subcommands.
  for (const auto& [patterns, values] : posix_arms(argument_arms)) {
    case_arm(script, patterns, zsh_values(*values, manifest_app));
  }
  script << "    esac\n"
         << "    (( ${#candidates} )) && _describe -t commands " << posix_quote(root.name + " command")
         << " candidates\n"
         << "    return 0\n"
         << "}\n\n"
         << "# Autoloaded from fpath the file is the function's body; sourced, it registers it.\n"
         << "if [[ $funcstack[1] == " << function << " ]]; then\n"
         << "    " << function << " \"$@\"\n"
         << "else\n"
         << "    compdef " << function << " " << root.name << "\n"
         << "fi\n";
  return script.str();
}

// ---- fish ------------------------------------------------------------------

// A word for fish to read unquoted.
std::string fish_word(std::string_view word) {
  std::string escaped;
  for (const char c : word) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 &&
        std::string_view("_-+.,:/@%=").find(c) == std::string_view::npos) {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

// The text of `complete -a`, which fish reads as script: each value, with a
// tab and its help when it has one (fish then shows that help beside it, not
// the option's).
std::string fish_values(const std::vector<ValueChoice>& choices) {
  std::vector<std::string> items;
  for (const auto& [word, help] : choices) {
    std::string item = fish_word(word);
    if (!help.empty()) {
      // Writes the two characters backslash and t, which fish reads as a tab when it runs the
      // text. The help follows in double quotes.
      item += "\\t\"";
      for (const char c : help) {
        // Inside double quotes these three characters are special to fish, so each gets a
        // backslash. For example, help Only "x" becomes "Only \"x\"".
        if (c == '"' || c == '\\' || c == '$') item += '\\';
        item += c;
      }
      item += '"';
    }
    items.push_back(item);
  }
  return join(items, " ");
}

// The flags of a `complete` rule that offer these values; `option` when they
// are an option's (which then also needs a value).
std::string fish_value_flags(const CompletionValues& values, const std::string& manifest_app, bool option) {
  // For options, -x means a value is required and file names are not offered. For arguments, -f
  // only turns file names off.
  const std::string exclusive = option ? " -x" : " -f";
  switch (values.source) {
    case ValueSource::listed:
      return exclusive + " -a " + fish_quote(fish_values(values.choices));
    case ValueSource::files:
      // -F turns file names back on; an option also gets -r so that fish knows the option needs a
      // value.
      return option ? " -r -F" : " -F";
    case ValueSource::directories:
      return exclusive + " -a " + fish_quote("(__fish_complete_directories (commandline -ct))");
    case ValueSource::manifest_app:
      return exclusive + " -a " + fish_quote("(" + manifest_app + ")");
    case ValueSource::none:
    case ValueSource::command_words:
      break;
  }
  // An option without a source still gets -x, so it takes a value but nothing is offered for it.
  // An argument without a source gets no flags at all.
  return option ? exclusive : "";
}

std::string fish_script(const CompletionCommand& root) {
  // Every condition below calls the state function again, which rebuilds the walk from
  // `commandline -opc`, the words before the cursor.
  const auto paths = command_paths(root);
  const std::string state_function = "__" + root.name + "_command_state";
  const std::string at_function = "__" + root.name + "_at";
  const std::string argument_function = "__" + root.name + "_expects_argument";
  const std::string only_arguments_function = "__" + root.name + "_only_arguments";
  const std::string manifest_app = "__" + root.name + "_manifest_app";
  std::ostringstream script;
  script << "# fish completion for " << root.name << ", generated by `" << root.name << " completions fish`.\n\n"
         << "# File names only where a file is meant (the rules with -F below).\n"
         << "complete -c " << root.name << " -f\n\n"
         << "# Two lines: the command the words before the cursor name, and how many\n"
         << "# positional arguments it has been given.\n"
         << "function " << state_function << "\n"
         << "    set -l words (commandline -opc)\n"
         << "    set -l cmd_path " << fish_quote(root.name) << "\n"
         << "    set -l arguments 0\n"
         << "    set -l skip 0\n"
         << "    for word in $words[2..-1]\n"
         << "        if test $skip -eq 1\n"
         << "            set skip 0\n"
         << "            continue\n"
         << "        end\n"
         << "        if test \"$word\" = --\n"
         // After `--` every word is an argument: only the rule for that matches.
         << "            echo \"$cmd_path --\"\n"
         << "            echo $arguments\n"
         << "            return\n"
         << "        end\n"
         << "        if string match -q -- '-*' \"$word\"\n"
         << "            if not string match -q -- '*=*' \"$word\"\n"
         << "                switch \"$cmd_path|$word\"\n";
  // A fish switch case takes several patterns on one line. The case line is written only when
  // there are value options to list.
  std::vector<std::string> value_options;
  for (const auto& [path, command] : paths) {
    for (const auto& name : value_option_names(*command)) value_options.push_back(fish_quote(pair_key(path, name)));
  }
  if (!value_options.empty()) {
    script << "                    case " << join(value_options, " ") << "\n"
           << "                        set skip 1\n";
  }
  script << "                end\n"
         << "            end\n"
         << "            continue\n"
         << "        end\n"
         << "        switch \"$cmd_path|$word\"\n";
  // As in the POSIX walk, names and aliases lead to the canonical path and reset the argument
  // count; any other word counts as an argument.
  for (const auto& [path, command] : paths) {
    for (const auto& sub : command->subcommands) {
      std::vector<std::string> patterns;
      for (const auto& word : words_for(sub)) patterns.push_back(fish_quote(pair_key(path, word)));
      script << "            case " << join(patterns, " ") << "\n"
             << "                set cmd_path " << fish_quote(path + " " + sub.name) << "\n"
             << "                set arguments 0\n";
    }
  }
  script << "            case '*'\n"
         << "                set arguments (math $arguments + 1)\n"
         << "        end\n"
         << "    end\n"
         << "    echo $cmd_path\n"
         << "    echo $arguments\n"
         << "end\n\n"
         << "function " << at_function << "\n"
         << "    set -l state (" << state_function << ")\n"
         << "    test \"$state[1]\" = \"$argv[1]\"\n"
         << "end\n\n"
         << "# The argument at index $argv[2] of command $argv[1]; \"N+\" for N or later.\n"
         << "function " << argument_function << "\n"
         << "    set -l state (" << state_function << ")\n"
         << "    test \"$state[1]\" = \"$argv[1]\"; or return 1\n"
         << "    if string match -q -- '*+' $argv[2]\n"
         << "        test $state[2] -ge (string trim -r -c + -- $argv[2])\n"
         << "    else\n"
         << "        test $state[2] -eq $argv[2]\n"
         << "    end\n"
         << "end\n\n"
         << "function " << only_arguments_function << "\n"
         << "    set -l state (" << state_function << ")\n"
         << "    string match -q -- '* --' $state[1]\n"
         << "end\n\n"
         << "# The app named in ./app.toml.\n"
         << "function " << manifest_app << "\n"
         << "    test -r app.toml; or return 0\n"
         << "    while read -l line\n"
         << "        string match -qr -- " << fish_quote(kTablePattern) << " $line; and return 0\n"
         << "        string match -rg -- " << fish_quote(kManifestAppPattern) << " $line; and return 0\n"
         << "    end < app.toml\n"
         << "end\n\n"
         << "complete -c " << root.name << " -n " << only_arguments_function << " -F\n";

  // After `--`, the state function prints the path followed by " --". That path equals no
  // command's path, so only the rule for arguments after `--` applies and offers file names.
  for (const auto& [path, command] : paths) {
    // `complete` for this command when `function` (given the command's path and `more`) holds.
    const auto condition = [&, &command_path = path](const std::string& function, const std::string& more = "") {
      // fish_quote is applied twice. The inner quote keeps a spaced path as one function argument,
      // and the outer one makes the whole condition a single -n argument. For example: -n
      // '__app_at \'app pg\''.
      return "complete -c " + root.name + " -n " + fish_quote(function + " " + fish_quote(command_path) + more);
    };
    script << "\n";
    for (const auto& sub : command->subcommands) {
      // Only canonical names are offered, each with its help when it has one.
      script << condition(at_function) << " -f -a " << fish_quote(sub.name);
      if (!sub.help.empty()) script << " -d " << fish_quote(sub.help);
      script << "\n";
    }
    for (std::size_t index = 0; index < command->arguments.size(); ++index) {
      const CompletionArgument& argument = command->arguments[index];
      // Arguments without a source get no rule, so the global -f leaves their positions with
      // nothing to offer.
      if (argument.values.source == ValueSource::none) continue;
      // Every repeating argument is keyed "N+". argument_function then matches N or any later
      // count; for example, "1+" matches when 1, 2 or more arguments have been given.
      const std::string at = std::to_string(index) + (argument.repeats ? "+" : "");
      script << condition(argument_function, " " + at) << fish_value_flags(argument.values, manifest_app, false)
             << "\n";
    }
    for (const auto& option : command->options) {
      script << condition(at_function);
      for (const auto& name : option.names) {
        // A name that starts with "--" becomes -l without its dashes; any other name drops its
        // first character and becomes -s. For example, "-f" becomes -s 'f'.
        script << (name.starts_with("--") ? " -l " + fish_quote(name.substr(2)) : " -s " + fish_quote(name.substr(1)));
      }
      if (option.takes_value) script << fish_value_flags(option.values, manifest_app, true);
      if (!option.help.empty()) script << " -d " << fish_quote(option.help);
      script << "\n";
    }
  }
  return script.str();
}

// ---- elvish ----------------------------------------------------------------

std::string elvish_list(const std::vector<std::string>& items) {
  // An elvish list of quoted strings, which the script checks with has-value.
  return "[" + join(quoted_each(items, elvish_quote), " ") + "]";
}

// `[&'path'=value …]` over every command path, so the completer can index
// any of them without checking first.
template <typename Value>
void elvish_map(std::ostream& script, std::string_view name, const std::vector<CommandPath>& paths, Value value) {
  // The lambda returns the elvish text for one command's entry, written after its quoted path.
  script << "    var " << name << " = [\n";
  for (const auto& [path, command] : paths)
    script << "        &" << elvish_quote(path) << "=" << value(*command) << "\n";
  script << "    ]\n";
}

// [[word help] …]
std::string elvish_offers(const std::vector<Offer>& offers) {
  std::vector<std::string> pairs;
  for (const auto& [word, help] : offers) pairs.push_back("[" + elvish_quote(word) + " " + elvish_quote(help) + "]");
  return "[" + join(pairs, " ") + "]";
}

// [&'path|key'=[source [[word help] …]] …]; an open-ended argument's key is
// "path|*".
std::string elvish_value_map(const std::vector<ValueArm>& arms) {
  std::vector<std::string> entries;
  for (const auto& arm : arms) {
    std::string source;
    // The source words written here are the ones the script's `offer` function compares against.
    switch (arm.values.source) {
      case ValueSource::listed:
        source = "listed";
        break;
      case ValueSource::files:
        source = "files";
        break;
      case ValueSource::directories:
        source = "directories";
        break;
      case ValueSource::manifest_app:
        source = "app";
        break;
      case ValueSource::none:
      case ValueSource::command_words:
        // Arms without a source are left out of the map, so for them the completer finds no key
        // and offers nothing.
        continue;
    }
    const std::string value = "[" + elvish_quote(source) + " " + elvish_offers(value_offers(arm.values.choices)) + "]";
    for (const auto& key : arm.keys) {
      // An open-ended key becomes "path|*". The completer looks it up only when the exact
      // "path|index" key is absent.
      entries.push_back("&" + elvish_quote(pair_key(key.path, key.later_indices ? "*" : key.item)) + "=" + value);
    }
  }
  // An empty map is written as [&], because [] would be an empty list.
  return entries.empty() ? std::string("[&]") : "[" + join(entries, " ") + "]";
}

std::string elvish_script(const CompletionCommand& root) {
  const auto paths = command_paths(root);
  std::ostringstream script;
  script << "# elvish completion for " << root.name << ", generated by `" << root.name << " completions elvish`.\n"
         << "use path\n"
         << "use re\n"
         << "use str\n\n"
         << "set edit:completion:arg-completer[" << root.name << "] = {|@words|\n"
         << "    fn candidate {|text help|\n"
         << "        if (eq $help '') {\n"
         << "            edit:complex-candidate $text\n"
         << "        } else {\n"
         << "            edit:complex-candidate $text &display=$text' '$help\n"
         << "        }\n"
         << "    }\n"
         << "    # The app named in ./app.toml.\n"
         << "    fn manifest-app {\n"
         << "        var lines = []\n"
         << "        try { set lines = [(from-lines < app.toml)] } catch { return }\n"
         << "        for line $lines {\n"
         << "            if (re:match " << elvish_quote(kTablePattern) << " $line) { return }\n"
         << "            for m [(re:find " << elvish_quote(kManifestAppPattern) << " $line)] {\n"
         << "                put $m[groups][1][text]\n"
         << "                return\n"
         << "            }\n"
         << "        }\n"
         << "    }\n"
         << "    # Offers values from their source; `prefix` is the option and `=` typed before them.\n"
         << "    fn offer {|values current prefix|\n"
         << "        var source = $values[0]\n"
         << "        if (eq $source listed) {\n"
         << "            for choice $values[1] { candidate $prefix$choice[0] $choice[1] }\n"
         << "        } elif (eq $source app) {\n"
         << "            for app [(manifest-app)] { candidate $prefix$app '' }\n"
         << "        } elif (eq $source files) {\n"
         << "            edit:complete-filename $current | each {|file| candidate $prefix$file[stem] '' }\n"
         << "        } elif (eq $source directories) {\n"
         << "            edit:complete-filename $current | each {|file|\n"
         << "                if (path:is-dir $file[stem]) { candidate $prefix$file[stem] '' }\n"
         << "            }\n"
         << "        }\n"
         << "    }\n";
  // Word (alias included) to the subcommand it selects.
  elvish_map(script, "children", paths, [](const CompletionCommand& command) {
    std::vector<std::string> entries;
    for (const auto& sub : command.subcommands) {
      for (const auto& word : words_for(sub))
        entries.push_back("&" + elvish_quote(word) + "=" + elvish_quote(sub.name));
    }
    return entries.empty() ? std::string("[&]") : "[" + join(entries, " ") + "]";
  });
  // Canonical subcommand names with their help, offered when no option or value is being
  // completed.
  elvish_map(script, "commands", paths,
             [](const CompletionCommand& command) { return elvish_offers(subcommand_offers(command)); });
  elvish_map(script, "options", paths,
             [](const CompletionCommand& command) { return elvish_offers(option_offers(command)); });
  // Used by the walk to skip the value word after an option of the current command.
  elvish_map(script, "takes-value", paths,
             [](const CompletionCommand& command) { return elvish_list(value_option_names(command)); });
  // The walk stops before the last word, which is being typed. If a value option is the word just
  // before it, that option is recorded in value-for.
  script << "    var option-values = " << elvish_value_map(option_value_arms(paths)) << "\n"
         << "    var argument-values = " << elvish_value_map(argument_value_arms(paths)) << "\n"
         << "    var cmd-path = " << elvish_quote(root.name) << "\n"
         << "    var value-for = ''\n"
         << "    var arguments = (num 0)\n"
         // After `--` every word is an argument.
         << "    var only-arguments = $false\n"
         << "    var last = (- (count $words) 1)\n"
         << "    var i = (num 1)\n"
         << "    while (and (not $only-arguments) (< $i $last)) {\n"
         << "        var word = $words[$i]\n"
         << "        if (eq $word '--') {\n"
         << "            set only-arguments = $true\n"
         << "        } elif (str:has-prefix $word '-') {\n"
         << "            if (and (not (str:contains $word '=')) (has-value $takes-value[$cmd-path] $word)) {\n"
         << "                if (== (+ $i 1) $last) {\n"
         << "                    set value-for = $word\n"
         << "                }\n"
         << "                set i = (+ $i 1)\n"
         << "            }\n"
         << "        } elif (has-key $children[$cmd-path] $word) {\n"
         << "            set cmd-path = $cmd-path' '$children[$cmd-path][$word]\n"
         << "            set arguments = (num 0)\n"
         << "        } else {\n"
         << "            set arguments = (+ $arguments 1)\n"
         << "        }\n"
         << "        set i = (+ $i 1)\n"
         << "    }\n"
         << "    var current = $words[-1]\n"
         << "    var prefix = ''\n"
         << "    if (and (not $only-arguments) (eq $value-for '') (str:has-prefix $current '-') (str:contains $current "
            "'=')) {\n"
         << "        # --level=w: the value after `=`.\n"
         << "        var parts = [(str:split &max=2 '=' $current)]\n"
         << "        set value-for = $parts[0]\n"
         << "        set prefix = $parts[0]'='\n"
         << "        set current = $parts[1]\n"
         << "    }\n"
         << "    if $only-arguments {\n"
         << "        edit:complete-filename $current\n"
         << "    } elif (not-eq $value-for '') {\n"
         << "        var key = $cmd-path'|'$value-for\n"
         << "        if (has-key $option-values $key) {\n"
         << "            offer $option-values[$key] $current $prefix\n"
         << "        }\n"
         << "    } elif (str:has-prefix $current '-') {\n"
         << "        for option $options[$cmd-path] { candidate $option[0] $option[1] }\n"
         << "    } else {\n"
         << "        for command $commands[$cmd-path] { candidate $command[0] $command[1] }\n"
         << "        var key = $cmd-path'|'(to-string $arguments)\n"
         << "        if (has-key $argument-values $key) {\n"
         << "            offer $argument-values[$key] $current ''\n"
         << "        } elif (has-key $argument-values $cmd-path'|*') {\n"
         << "            offer $argument-values[$cmd-path'|*'] $current ''\n"
         << "        }\n"
         << "    }\n"
         << "}\n";
  return script.str();
}

// ---- PowerShell --------------------------------------------------------------

// @(@{ Text = word; Help = help }, …)
std::string powershell_offers(const std::vector<Offer>& offers) {
  std::vector<std::string> tables;
  for (const auto& [word, help] : offers) {
    tables.push_back("@{ Text = " + powershell_quote(word) + "; Help = " + powershell_quote(help) + " }");
  }
  return "@(" + join(tables, ", ") + ")";
}

std::string powershell_list(const std::vector<std::string>& items) {
  return "@(" + join(quoted_each(items, powershell_quote), ", ") + ")";
}

template <typename Value>
void powershell_table(std::ostream& script, std::string_view name, const std::vector<CommandPath>& paths, Value value) {
  script << "    $" << name << " = @{\n";
  for (const auto& [path, command] : paths) {
    script << "        " << powershell_quote(path) << " = " << value(*command) << "\n";
  }
  script << "    }\n";
}

// $name = @{ 'path|key' = @(choice, …) … }: the listed values only; where
// there are none PowerShell offers file names itself.
void powershell_choice_table(std::ostream& script, std::string_view name, const std::vector<ValueArm>& arms) {
  script << "    $" << name << " = @{\n";
  for (const auto& arm : arms) {
    if (arm.values.source != ValueSource::listed) continue;
    for (const auto& key : arm.keys) {
      if (key.later_indices) continue;
      script << "        " << powershell_quote(pair_key(key.path, key.item)) << " = "
             << powershell_list(value_words(arm.values.choices)) << "\n";
    }
  }
  script << "    }\n";
}

std::string powershell_script(const CompletionCommand& root) {
  const auto paths = command_paths(root);
  std::ostringstream script;
  script << "# PowerShell completion for " << root.name << ", generated by `" << root.name
         << " completions powershell`.\n"
         << "using namespace System.Management.Automation\n\n"
         << "Register-ArgumentCompleter -Native -CommandName " << powershell_quote(root.name) << " -ScriptBlock {\n"
         << "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
  // Maps every word that selects a subcommand, aliases included, to its canonical name. Every path
  // gets an entry, so the lookup during the walk never needs a guard.
  powershell_table(script, "children", paths, [](const CompletionCommand& command) {
    std::vector<std::string> entries;
    for (const auto& sub : command.subcommands) {
      for (const auto& word : words_for(sub))
        entries.push_back(powershell_quote(word) + " = " + powershell_quote(sub.name));
    }
    return "@{ " + join(entries, "; ") + " }";
  });
  powershell_table(script, "commands", paths,
                   [](const CompletionCommand& command) { return powershell_offers(subcommand_offers(command)); });
  powershell_table(script, "options", paths,
                   [](const CompletionCommand& command) { return powershell_offers(option_offers(command)); });
  // -ccontains in the walk compares names case-sensitively, unlike PowerShell's default -contains.
  powershell_table(script, "takesValue", paths,
                   [](const CompletionCommand& command) { return powershell_list(value_option_names(command)); });
  // Only exact, listed keys are written. Keys for files, directories, the manifest app and
  // open-ended arguments are missing from these tables.
  powershell_choice_table(script, "optionChoices", option_value_arms(paths));
  powershell_choice_table(script, "argumentChoices", argument_value_arms(paths));
  // The walk stops at the element that reaches the cursor. A non-null valueFor marks the current
  // element as that option's value and is cleared without counting it. For example, with "app
  // --level <cursor>", --level ends before the cursor, so valueFor is still set after the loop and
  // the key becomes "app|--level".
  script
      << "\n"
      << "    $cmdPath = " << powershell_quote(root.name) << "\n"
      << "    $valueFor = $null\n"
      << "    $arguments = 0\n"
      << "    $elements = $commandAst.CommandElements\n"
      << "    for ($i = 1; $i -lt $elements.Count; $i++) {\n"
      // The word under the cursor is the one being completed, not walked.
      << "        if ($elements[$i].Extent.EndOffset -ge $cursorPosition) { break }\n"
      << "        $word = $elements[$i].Extent.Text\n"
      << "        if ($null -ne $valueFor) {\n"
      << "            $valueFor = $null\n"
      << "        } elseif ($word -eq '--') {\n"
      // Every later word is an argument: PowerShell's own file completion.
      << "            return\n"
      << "        } elseif ($word.StartsWith('-')) {\n"
      << "            if (-not $word.Contains('=') -and $takesValue[$cmdPath] -ccontains $word) { $valueFor = $word }\n"
      << "        } elseif ($children[$cmdPath].ContainsKey($word)) {\n"
      << "            $cmdPath = $cmdPath + ' ' + $children[$cmdPath][$word]\n"
      << "            $arguments = 0\n"
      << "        } else {\n"
      << "            $arguments++\n"
      << "        }\n"
      << "    }\n\n"
      << "    $candidates = @()\n"
      << "    $type = [CompletionResultType]::ParameterValue\n"
      << "    if ($null -ne $valueFor) {\n"
      << "        $key = $cmdPath + '|' + $valueFor\n"
      << "        if (-not $optionChoices.ContainsKey($key)) { return }\n"
      << "        $candidates = @($optionChoices[$key] | ForEach-Object { @{ Text = $_; Help = '' } })\n"
      << "    } elseif ($wordToComplete.StartsWith('-')) {\n"
      << "        $candidates = $options[$cmdPath]\n"
      << "        $type = [CompletionResultType]::ParameterName\n"
      << "    } else {\n"
      << "        $candidates = $commands[$cmdPath]\n"
      << "        $key = $cmdPath + '|' + $arguments\n"
      << "        if ($argumentChoices.ContainsKey($key)) {\n"
      << "            $candidates += @($argumentChoices[$key] | ForEach-Object { @{ Text = $_; Help = '' } })\n"
      << "        }\n"
      << "    }\n"
      << "    foreach ($candidate in $candidates) {\n"
      << "        if (-not $candidate.Text.StartsWith($wordToComplete, [System.StringComparison]::Ordinal)) { continue "
         "}\n"
      // A completion result refuses an empty tooltip.
      << "        $tip = if ($candidate.Help) { $candidate.Help } else { $candidate.Text }\n"
      << "        [CompletionResult]::new($candidate.Text, $candidate.Text, $type, $tip)\n"
      << "    }\n"
      << "}\n";
  // Candidates are kept only when their text starts with the typed word, compared ordinally.
  // Options are reported as parameter names, and everything else as parameter values.
  return script.str();
}

}  // namespace

CompletionCommand grammar_completion_tree() {
  // The grammar is built here and its root is described in full, hidden commands excepted.
  Grammar grammar;
  return describe(grammar, grammar.root());
}

std::string completion_script(const CompletionCommand& root, Shell shell) {
  // Chooses the generator for the shell. Every shell reads the same tree and the same keys.
  switch (shell) {
    case Shell::Bash:
      return bash_script(root);
    case Shell::Elvish:
      return elvish_script(root);
    case Shell::Fish:
      return fish_script(root);
    case Shell::PowerShell:
      return powershell_script(root);
    case Shell::Zsh:
      return zsh_script(root);
  }
  // Reached only with a Shell value outside the listed enumerators, in which case the bash script
  // is returned.
  return bash_script(root);
}

std::string_view shell_display_name(Shell shell) {
  // The shell's name for display, with the same fallback to bash as completion_script.
  switch (shell) {
    case Shell::Bash:
      return "Bash";
    case Shell::Elvish:
      return "Elvish";
    case Shell::Fish:
      return "Fish";
    case Shell::PowerShell:
      return "PowerShell";
    case Shell::Zsh:
      return "Zsh";
  }
  return "Bash";
}

}  // namespace tovak::cli
