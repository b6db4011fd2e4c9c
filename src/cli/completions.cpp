#include "cli/completions.hpp"

#include <sstream>

#include "cli/grammar_tree.hpp"
#include "core/text.hpp"

namespace tovak::cli {

namespace {

// Help texts end up inside one-line shell strings.
std::string one_line(std::string_view text) {
  std::string line;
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

CompletionCommand describe(const Grammar& grammar, const CLI::App& app) {
  CompletionCommand command{app.get_name(), app.get_aliases(), one_line(app.get_description()), {}, {}, {}};
  for (const CLI::Option* option : app.get_options()) {
    if (!option->nonpositional()) {
      command.argument_choices.push_back(grammar.value_hints(*option));
      continue;
    }
    CompletionOption entry;
    entry.names = option_names(*option);
    entry.takes_value = option->get_items_expected_max() > 0;
    entry.choices = grammar.value_hints(*option);
    entry.help = one_line(option->get_description());
    command.options.push_back(std::move(entry));
  }
  // Hidden commands stay out of completion as out of help.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* candidate) { return is_listed(*candidate); })) {
    command.subcommands.push_back(describe(grammar, *sub));
  }
  return command;
}

// Every command of the tree with the words that lead to it ("tovak pg create"),
// root first, parents before children.
struct CommandPath {
  std::string path;
  const CompletionCommand* command;
};

void collect_paths(const CompletionCommand& command, const std::string& path, std::vector<CommandPath>& paths) {
  paths.push_back({path, &command});
  for (const auto& sub : command.subcommands) collect_paths(sub, path + " " + sub.name, paths);
}

std::vector<CommandPath> command_paths(const CompletionCommand& root) {
  std::vector<CommandPath> paths;
  collect_paths(root, root.name, paths);
  return paths;
}

// The words that select `sub` below `path`: its name and its aliases.
std::vector<std::string> words_for(const CompletionCommand& sub) {
  std::vector<std::string> words{sub.name};
  words.insert(words.end(), sub.aliases.begin(), sub.aliases.end());
  return words;
}

std::vector<std::string> value_option_names(const CompletionCommand& command) {
  std::vector<std::string> names;
  for (const auto& option : command.options) {
    if (option.takes_value) names.insert(names.end(), option.names.begin(), option.names.end());
  }
  return names;
}

std::string posix_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string fish_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

std::string elvish_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// PowerShell also ends a single-quoted string at the typographic single
// quotes U+2018 to U+201B; each is escaped by doubling, like '.
std::string powershell_quote(std::string_view text) {
  std::string quoted = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      quoted += "''";
    } else if (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() && text[i + 2] >= '\x98' &&
               text[i + 2] <= '\x9B') {
      const std::string mark(text.substr(i, 3));
      quoted += mark + mark;
      i += 2;
    } else {
      quoted += text[i];
    }
  }
  return quoted + "'";
}

std::string pair_key(const std::string& path, const std::string& word) { return path + "|" + word; }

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

std::vector<Offer> subcommand_offers(const CompletionCommand& command) {
  std::vector<Offer> offers;
  for (const auto& sub : command.subcommands) offers.push_back({sub.name, sub.help});
  return offers;
}

// Every name of every option, each with the option's help.
std::vector<Offer> option_offers(const CompletionCommand& command) {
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

// The options that accept only listed values, one entry per option name,
// keyed "path|name" as the scripts look them up.
struct RestrictedValue {
  std::string key;
  std::vector<std::string> choices;
};

std::vector<RestrictedValue> restricted_values(const std::vector<CommandPath>& paths) {
  std::vector<RestrictedValue> restricted;
  for (const auto& [path, command] : paths) {
    for (const auto& option : command->options) {
      if (option.choices.empty()) continue;
      for (const auto& name : option.names) restricted.push_back({pair_key(path, name), option.choices});
    }
  }
  return restricted;
}

// The positional arguments with values to offer, keyed "path|index" (the
// index counting from 0 among the command's arguments).
std::vector<RestrictedValue> restricted_arguments(const std::vector<CommandPath>& paths) {
  std::vector<RestrictedValue> restricted;
  for (const auto& [path, command] : paths) {
    for (std::size_t index = 0; index < command->argument_choices.size(); ++index) {
      const auto& choices = command->argument_choices[index];
      if (!choices.empty()) restricted.push_back({pair_key(path, std::to_string(index)), choices});
    }
  }
  return restricted;
}

// ---- bash and zsh ----------------------------------------------------------
// Both shells share the walk over the words before the cursor: it follows
// subcommands (aliases included), skips option values and counts positional
// arguments, leaving the command in `cmd_path` and, when the cursor sits on an
// option's value, that option in `value_for`.

struct PosixShell {
  std::string_view words;           // the array of words on the line
  std::string_view current;         // the index of the word under the cursor
  int first_word;                   // the index of the word after the program name
  std::string_view on_double_dash;  // after `--` every word is an argument
};

void case_arm(std::ostream& script, const std::vector<std::string>& patterns, const std::string& action) {
  if (patterns.empty()) return;
  std::vector<std::string> quoted;
  for (const auto& pattern : patterns) quoted.push_back(posix_quote(pattern));
  script << "            " << join(quoted, "|") << ")\n                " << action << " ;;\n";
}

void posix_walk(std::ostream& script, const std::vector<CommandPath>& paths, const PosixShell& shell) {
  script << "    for (( i = " << shell.first_word << "; i < " << shell.current << "; ++i )); do\n"
         << "        word=${" << shell.words << "[i]}\n"
         << "        if [[ $word == -- ]]; then\n"
         << "            " << shell.on_double_dash << "\n"
         << "        elif [[ $word == -* ]]; then\n"
         << "            [[ $word == *=* ]] && continue\n"
         << "            case \"$cmd_path|$word\" in\n";
  std::vector<std::string> value_options;
  for (const auto& [path, command] : paths) {
    for (const auto& name : value_option_names(*command)) value_options.push_back(pair_key(path, name));
  }
  case_arm(script, value_options,
           "(( i + 1 == " + std::string(shell.current) + " )) && value_for=$word\n                (( ++i ))");
  script << "            esac\n"
         << "        else\n"
         << "            case \"$cmd_path|$word\" in\n";
  for (const auto& [path, command] : paths) {
    for (const auto& sub : command->subcommands) {
      std::vector<std::string> patterns;
      for (const auto& word : words_for(sub)) patterns.push_back(pair_key(path, word));
      case_arm(script, patterns, "cmd_path=" + posix_quote(path + " " + sub.name) + "; arguments=0");
    }
  }
  script << "            *)\n                (( ++arguments )) ;;\n"
         << "            esac\n"
         << "        fi\n"
         << "    done\n";
}

std::string bash_script(const CompletionCommand& root) {
  const auto paths = command_paths(root);
  const std::string function = "_" + root.name;
  std::ostringstream script;
  script << "# bash completion for " << root.name << ", generated by `" << root.name << " completions bash`.\n"
         << "# Load it with: source <(" << root.name << " completions bash)\n\n"
         << function << "() {\n"
         << "    COMPREPLY=()\n"
         << "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" cmd_path=" << posix_quote(root.name)
         << " value_for='' word candidates=''\n"
         << "    local -i i arguments=0\n";
  posix_walk(script, paths, {"COMP_WORDS", "COMP_CWORD", 1, "return 0"});

  script << "    if [[ -n $value_for ]]; then\n"
         << "        case \"$cmd_path|$value_for\" in\n";
  for (const auto& restricted : restricted_values(paths)) {
    case_arm(script, {restricted.key}, "candidates=" + posix_quote(join(restricted.choices, " ")));
  }
  script << "        esac\n"
         << "    elif [[ $cur == -* ]]; then\n"
         << "        case \"$cmd_path\" in\n";
  for (const auto& [path, command] : paths) {
    case_arm(script, {path}, "candidates=" + posix_quote(join(offered_words(option_offers(*command)), " ")));
  }
  script << "        esac\n"
         << "    else\n"
         << "        case \"$cmd_path\" in\n";
  for (const auto& [path, command] : paths) {
    if (!command->subcommands.empty()) {
      case_arm(script, {path}, "candidates=" + posix_quote(join(offered_words(subcommand_offers(*command)), " ")));
    }
  }
  script << "        esac\n"
         << "        case \"$cmd_path|$arguments\" in\n";
  for (const auto& restricted : restricted_arguments(paths)) {
    case_arm(script, {restricted.key}, "candidates+=" + posix_quote(" " + join(restricted.choices, " ")));
  }
  script << "        esac\n"
         << "    fi\n"
         << "    if [[ -n $candidates ]]; then\n"
         << "        mapfile -t COMPREPLY < <(compgen -W \"$candidates\" -- \"$cur\")\n"
         << "    fi\n"
         << "}\n\n"
         << "# Nothing of ours to offer (an option's value, a file argument): bash's own completion.\n"
         << "complete -F " << function << " -o bashdefault -o default " << root.name << "\n";
  return script.str();
}

// `_describe` entries: "name:help", with colons in the name escaped.
std::string zsh_entries(const std::vector<Offer>& offers) {
  std::vector<std::string> entries;
  for (const auto& [word, help] : offers) {
    std::string entry;
    for (const char c : word) {
      if (c == ':') entry += '\\';
      entry += c;
    }
    if (!help.empty()) entry += ":" + help;
    entries.push_back(posix_quote(entry));
  }
  return join(entries, " ");
}

std::string zsh_script(const CompletionCommand& root) {
  const auto paths = command_paths(root);
  const std::string function = "_" + root.name;
  std::ostringstream script;
  script << "#compdef " << root.name << "\n"
         << "# zsh completion for " << root.name << ", generated by `" << root.name << " completions zsh`.\n\n"
         << function << "() {\n"
         << "    local cmd_path=" << posix_quote(root.name) << " value_for='' word\n"
         << "    integer i arguments=0\n"
         << "    local -a candidates\n";
  posix_walk(script, paths, {"words", "CURRENT", 2, "_files; return"});

  script << "    if [[ -n $value_for ]]; then\n"
         << "        case \"$cmd_path|$value_for\" in\n";
  for (const auto& restricted : restricted_values(paths)) {
    case_arm(script, {restricted.key}, "candidates=(" + join(quoted_each(restricted.choices, posix_quote), " ") + ")");
  }
  script << "        esac\n"
         << "        if (( ${#candidates} )); then compadd -a candidates; else _files; fi\n"
         << "        return\n"
         << "    fi\n"
         << "    if [[ ${"
         << "words[CURRENT]} == -* ]]; then\n"
         << "        case \"$cmd_path\" in\n";
  for (const auto& [path, command] : paths) {
    case_arm(script, {path}, "candidates=(" + zsh_entries(option_offers(*command)) + ")");
  }
  script << "        esac\n"
         << "        _describe -t options " << posix_quote(root.name + " option") << " candidates\n"
         << "        return\n"
         << "    fi\n"
         << "    case \"$cmd_path\" in\n";
  for (const auto& [path, command] : paths) {
    if (!command->subcommands.empty()) {
      case_arm(script, {path}, "candidates=(" + zsh_entries(subcommand_offers(*command)) + ")");
    }
  }
  script << "    esac\n"
         << "    case \"$cmd_path|$arguments\" in\n";
  for (const auto& restricted : restricted_arguments(paths)) {
    case_arm(script, {restricted.key}, "candidates+=(" + join(quoted_each(restricted.choices, posix_quote), " ") + ")");
  }
  script << "    esac\n"
         << "    if (( ${#candidates} )); then\n"
         << "        _describe -t commands " << posix_quote(root.name + " command") << " candidates\n"
         << "    else\n"
         << "        _files\n"
         << "    fi\n"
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

std::string fish_script(const CompletionCommand& root) {
  const auto paths = command_paths(root);
  const std::string state_function = "__" + root.name + "_command_state";
  const std::string at_function = "__" + root.name + "_at";
  const std::string argument_function = "__" + root.name + "_expects_argument";
  std::ostringstream script;
  script << "# fish completion for " << root.name << ", generated by `" << root.name << " completions fish`.\n\n"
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
         // After `--` every word is an argument: no condition below matches.
         << "            echo \"$cmd_path --\"\n"
         << "            echo $arguments\n"
         << "            return\n"
         << "        end\n"
         << "        if string match -q -- '-*' \"$word\"\n"
         << "            if not string match -q -- '*=*' \"$word\"\n"
         << "                switch \"$cmd_path|$word\"\n";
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
         << "function " << argument_function << "\n"
         << "    set -l state (" << state_function << ")\n"
         << "    test \"$state[1]\" = \"$argv[1]\"; and test $state[2] -eq $argv[2]\n"
         << "end\n";

  for (const auto& [path, command] : paths) {
    // `complete` for this command when `function` (given the command's path and `more`) holds.
    const auto condition = [&, &command_path = path](const std::string& function, const std::string& more = "") {
      return "complete -c " + root.name + " -n " + fish_quote(function + " " + fish_quote(command_path) + more);
    };
    script << "\n";
    for (const auto& sub : command->subcommands) {
      script << condition(at_function) << " -f -a " << fish_quote(sub.name);
      if (!sub.help.empty()) script << " -d " << fish_quote(sub.help);
      script << "\n";
    }
    for (std::size_t index = 0; index < command->argument_choices.size(); ++index) {
      if (command->argument_choices[index].empty()) continue;
      script << condition(argument_function, " " + std::to_string(index)) << " -f -a "
             << fish_quote(join(command->argument_choices[index], " ")) << "\n";
    }
    for (const auto& option : command->options) {
      script << condition(at_function);
      for (const auto& name : option.names) {
        script << (name.starts_with("--") ? " -l " + fish_quote(name.substr(2)) : " -s " + fish_quote(name.substr(1)));
      }
      if (!option.choices.empty()) {
        script << " -x -a " << fish_quote(join(option.choices, " "));
      } else if (option.takes_value) {
        script << " -r";
      }
      if (!option.help.empty()) script << " -d " << fish_quote(option.help);
      script << "\n";
    }
  }
  return script.str();
}

// ---- elvish ----------------------------------------------------------------

std::string elvish_list(const std::vector<std::string>& items) {
  return "[" + join(quoted_each(items, elvish_quote), " ") + "]";
}

// `[&'path'=value …]` over every command path, so the completer can index
// any of them without checking first.
template <typename Value>
void elvish_map(std::ostream& script, std::string_view name, const std::vector<CommandPath>& paths, Value value) {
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

// [&'path|key'=[choice …] …]
std::string elvish_choice_map(const std::vector<RestrictedValue>& restricted) {
  std::vector<std::string> entries;
  for (const auto& [key, choices] : restricted) entries.push_back("&" + elvish_quote(key) + "=" + elvish_list(choices));
  return entries.empty() ? std::string("[&]") : "[" + join(entries, " ") + "]";
}

std::string elvish_script(const CompletionCommand& root) {
  const auto paths = command_paths(root);
  std::ostringstream script;
  script << "# elvish completion for " << root.name << ", generated by `" << root.name << " completions elvish`.\n"
         << "use str\n\n"
         << "set edit:completion:arg-completer[" << root.name << "] = {|@words|\n"
         << "    fn candidate {|text help|\n"
         << "        if (eq $help '') {\n"
         << "            edit:complex-candidate $text\n"
         << "        } else {\n"
         << "            edit:complex-candidate $text &display=$text' '$help\n"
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
  elvish_map(script, "commands", paths,
             [](const CompletionCommand& command) { return elvish_offers(subcommand_offers(command)); });
  elvish_map(script, "options", paths,
             [](const CompletionCommand& command) { return elvish_offers(option_offers(command)); });
  elvish_map(script, "takes-value", paths,
             [](const CompletionCommand& command) { return elvish_list(value_option_names(command)); });
  script << "    var option-choices = " << elvish_choice_map(restricted_values(paths)) << "\n"
         << "    var argument-choices = " << elvish_choice_map(restricted_arguments(paths)) << "\n"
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
         << "    if $only-arguments {\n"
         << "        edit:complete-filename $current\n"
         << "    } elif (not-eq $value-for '') {\n"
         << "        var key = $cmd-path'|'$value-for\n"
         << "        if (has-key $option-choices $key) {\n"
         << "            for choice $option-choices[$key] { candidate $choice '' }\n"
         << "        } else {\n"
         << "            edit:complete-filename $current\n"
         << "        }\n"
         << "    } elif (str:has-prefix $current '-') {\n"
         << "        for option $options[$cmd-path] { candidate $option[0] $option[1] }\n"
         << "    } else {\n"
         << "        for command $commands[$cmd-path] { candidate $command[0] $command[1] }\n"
         << "        var key = $cmd-path'|'(to-string $arguments)\n"
         << "        if (has-key $argument-choices $key) {\n"
         << "            for choice $argument-choices[$key] { candidate $choice '' }\n"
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

// $name = @{ 'path|key' = @(choice, …) … }
void powershell_choice_table(std::ostream& script, std::string_view name,
                             const std::vector<RestrictedValue>& restricted) {
  script << "    $" << name << " = @{\n";
  for (const auto& [key, choices] : restricted) {
    script << "        " << powershell_quote(key) << " = " << powershell_list(choices) << "\n";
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
  powershell_table(script, "takesValue", paths,
                   [](const CompletionCommand& command) { return powershell_list(value_option_names(command)); });
  powershell_choice_table(script, "optionChoices", restricted_values(paths));
  powershell_choice_table(script, "argumentChoices", restricted_arguments(paths));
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
  return script.str();
}

}  // namespace

CompletionCommand grammar_completion_tree() {
  Grammar grammar;
  return describe(grammar, grammar.root());
}

std::string completion_script(const CompletionCommand& root, Shell shell) {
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
  return bash_script(root);
}

std::string_view shell_display_name(Shell shell) {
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
