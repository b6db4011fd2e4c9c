// The manual pages: the tree they are made from against the parser's own
// help, roff escaping, and the pages' sections and cross-references.
#include "cli/manual.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "cli/grammar.hpp"
#include "core/exit.hpp"
#include "core/text.hpp"

namespace tovak::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Visits the command before its subcommands and then recurses into each subcommand in stored
// order, so every node of the tree reaches visit once, parents ahead of children.
void for_each_command(const ManualCommand& command, const std::function<void(const ManualCommand&)>& visit) {
  visit(command);
  for (const auto& sub : command.subcommands) for_each_command(sub, visit);
}

// The first word of a path is the program name, which parse_command_line is not given, so it is
// dropped before --help is appended: {"tovak","logs","sql"} becomes {"logs","sql","--help"}.
std::string help_for(const std::vector<std::string>& path) {
  std::vector<std::string> args(path.begin() + 1, path.end());
  args.emplace_back("--help");
  const auto outcome = parse_command_line(args);
  const auto* stop = std::get_if<ParserStop>(&outcome);
  // No ParserStop, or a nonzero exit code, means the parser did not answer with help; the failure
  // is recorded and an empty string returned, so the caller's comparisons still run and fail
  // visibly.
  if (stop == nullptr || stop->exit_code != 0) {
    ADD_FAILURE() << "no help for " << ::testing::PrintToString(path);
    return "";
  }
  return stop->text;
}

// What --help lists: option name groups ("-f,--follow"), positionals and
// subcommands, each by the first word of its line in its section.
struct HelpListing {
  // Sorted sets, so the comparison with the tree ignores order and duplicates collapse.
  std::set<std::string> options, positionals, subcommands;
};

// A heading line switches which set later lines feed, and lines before the first heading are
// skipped because section is still null; each line indented by two spaces gives its first word.
HelpListing listing_of(const std::string& help) {
  HelpListing listing;
  std::set<std::string>* section = nullptr;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    if (line == "Options:") section = &listing.options;
    if (line == "Positionals:") section = &listing.positionals;
    if (line == "Subcommands:") section = &listing.subcommands;
    // The capture stops at a space or colon: "  -f,--follow <FOLLOW>  text" yields "-f,--follow",
    // and "  logs: text" yields "logs".
    static const std::regex kEntry(R"(^  ([^ :]+))");
    std::smatch entry;
    if (section != nullptr && std::regex_search(line, entry, kEntry)) section->insert(entry[1]);
  }
  return listing;
}

// Rebuilds from the manual tree the listing each node's help ought to show and compares it with
// what the parser really prints, along with value names, help texts and the summary.
TEST(ManualTree, ListsWhatTheParsersHelpListsForEveryCommand) {
  const ManualCommand root = grammar_manual_tree();
  int commands = 0;
  for_each_command(root, [&](const ManualCommand& command) {
    ++commands;
    const std::string help = help_for(command.path);
    const HelpListing listed = listing_of(help);
    HelpListing described;
    for (const auto& option : command.options) {
      std::string names;
      // Names are joined with commas in stored order, so {"-f","--follow"} gives "-f,--follow",
      // which matches the listing only if the tree keeps the parser's order.
      for (const auto& name : option.names) names += (names.empty() ? "" : ",") + name;
      described.options.insert(names);
      if (!option.value_name.empty()) {
        EXPECT_THAT(help, HasSubstr(names + " <" + option.value_name + ">")) << "value name in " << help;
      }
      if (!option.help.empty()) {
        EXPECT_THAT(help, HasSubstr(option.help));
      }
    }
    for (const auto& argument : command.arguments) described.positionals.insert(argument.name);
    for (const auto& sub : command.subcommands) {
      // Hidden subcommands are left out, since the help's Subcommands section is expected not to
      // list them.
      if (!sub.hidden) described.subcommands.insert(sub.path.back());
    }
    // The root lists -V,--version, which CLI11 keeps apart from its options.
    EXPECT_EQ(described.options, listed.options) << help;
    EXPECT_EQ(described.subcommands, listed.subcommands) << help;
    // Positionals show under their own heading only when one has help.
    if (!listed.positionals.empty()) {
      EXPECT_EQ(described.positionals, listed.positionals) << help;
    }
    EXPECT_THAT(help, HasSubstr(command.summary));
  });
  // A floor on the node count, because an empty or shrunken walk would pass every per-command
  // check above.
  EXPECT_GT(commands, 40);
}

TEST(ManualTree, KeepsTheFactsHelpShowsOnlyInPassing) {
  const ManualCommand root = grammar_manual_tree();
  // Walks the whole tree and keeps the last node whose path matches; on a miss it records a
  // failure and returns null, which is why the lookups below are followed by ASSERT_NE.
  const auto find = [&root](const std::vector<std::string>& path) {
    const ManualCommand* found = nullptr;
    for_each_command(root, [&](const ManualCommand& command) {
      if (command.path == path) found = &command;
    });
    if (found == nullptr) ADD_FAILURE() << "no command " << ::testing::PrintToString(path);
    return found;
  };
  // Returns a copy of the first option carrying the name among its aliases; on a miss a default
  // ManualOption comes back, so the test goes on and the field checks fail instead of crashing.
  const auto option = [](const ManualCommand* command, const std::string& name) {
    for (const auto& candidate : command->options) {
      if (std::find(candidate.names.begin(), candidate.names.end(), name) != candidate.names.end()) return candidate;
    }
    ADD_FAILURE() << "no option " << name;
    return ManualOption{};
  };

  const ManualCommand* completions = find({"tovak", "completions"});
  ASSERT_NE(completions, nullptr);
  ASSERT_EQ(completions->arguments.size(), 1u);
  EXPECT_EQ(completions->arguments[0].choices,
            (std::vector<std::string>{"bash", "elvish", "fish", "powershell", "zsh"}));
  EXPECT_TRUE(completions->arguments[0].required);
  // A closed choice list is printed as "One of:" on its page, an open one as "Known values:", as
  // the page test further down checks.
  EXPECT_TRUE(completions->arguments[0].closed);

  const ManualCommand* logs = find({"tovak", "logs"});
  ASSERT_NE(logs, nullptr);
  EXPECT_FALSE(logs->needs_subcommand);
  // The exclusions keep this order, and the logs page prints them in the same order in its "Cannot
  // be combined with" sentence.
  EXPECT_EQ(option(logs, "--platform").excludes, (std::vector<std::string>{"--all", "--instance", "--process"}));
  EXPECT_EQ(option(logs, "--since").value_name, "SINCE");
  // Global options such as --json are gathered into the "The global options" sentence on command
  // pages; --help is not among them.
  EXPECT_TRUE(option(logs, "--json").global);
  EXPECT_FALSE(option(logs, "--help").global);

  const ManualCommand* secrets_set = find({"tovak", "secrets", "set"});
  ASSERT_NE(secrets_set, nullptr);
  ASSERT_EQ(secrets_set->arguments.size(), 1u);
  EXPECT_TRUE(secrets_set->arguments[0].repeats);
  EXPECT_TRUE(find({"tovak", "secrets"})->needs_subcommand);

  const ManualCommand* failover = find({"tovak", "pg", "failover"});
  ASSERT_NE(failover, nullptr);
  // The blank line in the description marks a paragraph break, which the page renders as .PP
  // before this text.
  EXPECT_THAT(failover->description, HasSubstr("\n\nThe only ordered setting"));
  // Its state words are hints: "yes", "enable" and the like are read too.
  ASSERT_EQ(failover->arguments.size(), 2u);
  EXPECT_EQ(failover->arguments[1].choices, (std::vector<std::string>{"on", "off"}));
  EXPECT_FALSE(failover->arguments[1].closed);
  EXPECT_FALSE(option(logs, "--level").closed);
  EXPECT_EQ(find({"tovak", "pg"})->aliases, (std::vector<std::string>{"db"}));
  EXPECT_TRUE(find({"tovak", "credential-helper"})->hidden);
}

TEST(RoffText, EscapesWhatRoffWouldMisreadOrMisrender) {
  // Each pair is an input and its exact roff. A leading period gets \& so it is not read as a
  // request, hyphens become \-, a pair of backticks becomes bold while an unpaired one becomes
  // \(ga, newlines and tabs become spaces, control bytes vanish, and each byte of invalid or
  // cut-off UTF-8 becomes its own \[uFFFD], so the two-byte fragment gives two.
  const std::pair<std::string, std::string> cases[] = {
      {"plain words", "plain words"},
      {"--follow", "\\-\\-follow"},
      {"a — b → c", "a \\(em b \\(-> c"},
      {"±30s ⇒ § 7a", "\\(+-30s \\(rA \\(sc 7a"},
      {"app.toml's `project`", "app.toml\\(aqs \\fBproject\\fP"},
      {"a `lone backtick", "a \\(galone backtick"},
      {"`a` and `b` but `c", "\\fBa\\fP and \\fBb\\fP but \\(gac"},
      {"C:\\path", "C:\\epath"},
      {"~/.claude ^x", "\\(ti/.claude \\(hax"},
      {".starts with a period", "\\&.starts with a period"},
      {"'quoted' line", "\\(aqquoted\\(aq line"},
      {"web, worker, …", "web, worker, \\&..."},
      {"done ✓", "done \\[u2713]"},
      {"two\nlines\tand tab", "two lines and tab"},
      {std::string("bell\a and del\x7f"), "bell and del"},
      {std::string("bad \xff byte"), "bad \\[uFFFD] byte"},
      {std::string("cut \xe2\x80"), "cut \\[uFFFD]\\[uFFFD]"},
  };
  // The input is printed with each failure, so a mismatch names its case.
  for (const auto& [text, roff] : cases) EXPECT_EQ(roff_text(text), roff) << text;
}

class ManualPages : public ::testing::Test {
 protected:
  // Pages are rebuilt with a fixed version and date so the header assertions can match exact text;
  // emplace keeps the first page of a name, and the check reports any second one.
  static std::map<std::string, std::string> pages() {
    std::map<std::string, std::string> by_name;
    for (auto& page : manual_pages(grammar_manual_tree(), {"9.8.7", "2031-02-03"})) {
      EXPECT_TRUE(by_name.emplace(page.name, page.source).second) << "two pages named " << page.name;
    }
    return by_name;
  }
};

// Expected names are the root page, the credential helper's page, and every visible non-root
// command joined with hyphens, so {"tovak","pg","create"} gives "tovak-pg-create".
TEST_F(ManualPages, OnePageForEveryVisibleCommandAndTheCredentialHelper) {
  const auto by_name = pages();
  std::set<std::string> expected{"tovak", "docker-credential-tovak"};
  for_each_command(grammar_manual_tree(), [&](const ManualCommand& command) {
    // A path of one word is the root, already in the expected set as "tovak".
    if (command.path.size() == 1 || command.hidden) return;
    std::string name;
    for (const auto& word : command.path) name += (name.empty() ? "" : "-") + word;
    expected.insert(name);
  });
  std::set<std::string> names;
  for (const auto& [name, source] : by_name) names.insert(name);
  EXPECT_EQ(names, expected);
  // Spot checks with literal names, so an error shared by the generator and the expected set built
  // above is still caught.
  for (const auto* name : {"tovak-deploy", "tovak-logs-sql", "tovak-secrets-set", "tovak-pg-create"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  EXPECT_FALSE(names.contains("tovak-credential-helper"));
}

TEST_F(ManualPages, EveryPageIsPlainAsciiRoffWithAHeaderANameAndOnlyReferencesToPagesThatExist) {
  const auto by_name = pages();
  // Matches a bold name followed by (1) in escaped form, such as \fBtovak\-pg\fP(1); the
  // backslashes are removed below to get the page name "tovak-pg".
  static const std::regex kReference(R"(\\fB([a-z\\-]+)\\fP\(1\))");
  // The only line openings allowed to act as roff control lines; .\" is a roff comment.
  static const std::set<std::string> kRequests{".\\\"", ".TH", ".SH", ".SS", ".TP", ".PP", ".if", ".nh", ".ad"};
  for (const auto& [name, source] : by_name) {
    SCOPED_TRACE(name);
    std::string escaped_name;
    // Hyphens are escaped as roff_text escapes them: "tovak-logs" becomes "tovak\-logs".
    for (const char c : name) escaped_name += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_THAT(source, HasSubstr(".SH NAME\n" + escaped_name + " \\- "));
    // The version and date passed in pages() must show up in the .TH header line.
    EXPECT_THAT(source, HasSubstr(" 1 2031-02-03 \"tovak 9.8.7\" \"User Commands\"\n"));
    for (const auto* section :
         {".SH SYNOPSIS\n", ".SH DESCRIPTION\n", ".SH EXIT STATUS\n", ".SH EXAMPLES\n", ".SH SEE ALSO\n"}) {
      EXPECT_THAT(source, HasSubstr(section));
    }
    // Only printable ASCII and newlines, so every non-ASCII character has to leave as a roff
    // escape.
    EXPECT_TRUE(std::all_of(source.begin(), source.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); }))
        << "raw byte in " << source;
    std::istringstream lines(source);
    std::string previous;
    for (std::string line; std::getline(lines, line); previous = line) {
      EXPECT_FALSE(line.empty()) << "blank line after " << previous;
      // roff reads a line starting with a period or an apostrophe as a request, so any such line
      // has to be one of the allowed requests; text is kept off these starts by escapes such as \&
      // and \(aq.
      if (line.starts_with(".") || line.starts_with("'")) {
        EXPECT_TRUE(kRequests.contains(line.substr(0, line.find(' ')))) << line;
      }
      // A tagged paragraph with an empty body would swallow the next entry.
      if (previous == ".TP") {
        EXPECT_NE(line, ".TP");
      }
    }
    for (std::sregex_iterator it(source.begin(), source.end(), kReference), end; it != end; ++it) {
      std::string referenced = (*it)[1];
      std::erase(referenced, '\\');
      EXPECT_TRUE(by_name.contains(referenced)) << "refers to a missing page " << referenced;
    }
  }
}

TEST_F(ManualPages, TheMainPageCarriesExitCodesEnvironmentAndFiles) {
  const std::string page = pages().at("tovak");
  // Codes 0 through 9 each need a tagged entry showing the number and its slug from core/exit,
  // both in bold.
  for (int code = 0; code <= 9; ++code) {
    const std::string entry =
        "\\fB" + std::to_string(code) + "\\fP (\\fB" + std::string(slug(static_cast<Exit>(code))) + "\\fP)";
    EXPECT_THAT(page, HasSubstr(".TP\n" + entry + "\n"));
  }
  for (const auto* variable : {"TOVAK_API", "TOVAK_API_TOKEN", "SSL_CERT_FILE", "SSL_CERT_DIR", "HTTPS_PROXY",
                               "HTTP_PROXY", "ALL_PROXY", "NO_PROXY", "HOME", "NO_COLOR"}) {
    EXPECT_THAT(page, HasSubstr(".TP\n\\fB" + std::string(variable))) << variable;
  }
  // The home directory is written as \(ti, the escape roff_text makes of a tilde.
  for (const auto* file : {"\\(ti/.config/tovak/credentials.json", "\\(ti/.config/tovak/context.json", "app.toml",
                           "/usr/share/tovak/schemas/"}) {
    EXPECT_THAT(page, HasSubstr(".TP\n\\fB" + std::string(file) + "\\fP\n")) << file;
  }
  EXPECT_THAT(page, HasSubstr(".SH COMMANDS\n.TP\n\\fBlogin\\fP\n"));
  // A command without an about text still has a body of its own.
  EXPECT_THAT(page, HasSubstr("\\fBprojects\\fP\ntovak projects use|list. See \\fBtovak\\-projects\\fP(1).\n"));
  // The hidden credential-helper command is left out of the main page.
  EXPECT_THAT(page, Not(HasSubstr("credential\\-helper")));
}

TEST_F(ManualPages, CommandPagesShowSynopsisValueNamesDefaultsAndRelations) {
  const auto by_name = pages();
  const std::string& deploy = by_name.at("tovak-deploy");
  // With no positional, deploy's synopsis ends at [OPTIONS].
  EXPECT_THAT(deploy, HasSubstr(".SH SYNOPSIS\n\\fBtovak deploy\\fP [\\fIOPTIONS\\fP]\n"));
  // What the grammar leaves unsaid comes from the notes, before the default.
  EXPECT_THAT(deploy, HasSubstr(".TP\n\\fB\\-\\-timeout\\fP \\fITIMEOUT\\fP\nHow long to follow the deployment "
                                "before giving up with exit status 7: a duration such as \\fB90s\\fP, \\fB10m\\fP or "
                                "\\fB1h\\fP. [default: 5m]\n"));
  EXPECT_THAT(deploy, HasSubstr(".SH EXAMPLES\n.TP\n\\fBtovak deploy\\fP\nDeploy the \\fBapp.toml\\fP of the working "
                                "directory and follow it until it runs.\n"));
  EXPECT_THAT(by_name.at("tovak-secrets-unset"), HasSubstr(".TP\n\\fIKEY\\fP\nThe secret\\(aqs key.\n"));
  EXPECT_THAT(deploy,
              HasSubstr("The global options \\fB\\-\\-json\\fP, \\fB\\-\\-api\\fP \\fIAPI\\fP, "
                        "\\fB\\-\\-project\\fP \\fIPROJECT\\fP and \\fB\\-a\\fP/\\fB\\-\\-app\\fP \\fIAPP\\fP"));

  // A required positional appears bare after the options.
  EXPECT_THAT(by_name.at("tovak-logs-sql"),
              HasSubstr(".SH SYNOPSIS\n\\fBtovak logs sql\\fP [\\fIOPTIONS\\fP] \\fISTATEMENT\\fP\n"));
  // logs does not need a subcommand, so COMMAND is bracketed; secrets needs one, so its COMMAND
  // below is bare.
  EXPECT_THAT(by_name.at("tovak-logs"), HasSubstr("\\fBtovak logs\\fP [\\fIOPTIONS\\fP] [\\fICOMMAND\\fP]\n"));
  EXPECT_THAT(by_name.at("tovak-logs"), HasSubstr("Cannot be combined with \\fB\\-\\-all\\fP, \\fB\\-\\-instance\\fP, "
                                                  "\\fB\\-\\-process\\fP."));
  EXPECT_THAT(by_name.at("tovak-secrets"), HasSubstr("\\fBtovak secrets\\fP [\\fIOPTIONS\\fP] \\fICOMMAND\\fP\n"));
  // A repeating argument is followed by an ellipsis.
  EXPECT_THAT(by_name.at("tovak-secrets-set"), HasSubstr("\\fIKEY=VALUE\\fP...\n"));
  EXPECT_THAT(by_name.at("tovak-completions"),
              HasSubstr("One of: \\fBbash\\fP, \\fBelvish\\fP, \\fBfish\\fP, \\fBpowershell\\fP, \\fBzsh\\fP."));
  // Hints the parser does not enforce are not presented as the only values.
  EXPECT_THAT(by_name.at("tovak-pg-failover"), HasSubstr("Known values: \\fBon\\fP, \\fBoff\\fP.\n"));
  EXPECT_THAT(by_name.at("tovak-logs"), HasSubstr("Known values: \\fBtrace\\fP, "));
  // Joined so one assertion covers both pages with open choice lists.
  EXPECT_THAT(by_name.at("tovak-pg-failover") + by_name.at("tovak-logs"), Not(HasSubstr("One of: \\fB")));
  EXPECT_THAT(by_name.at("tovak-pg"), HasSubstr("\\fBtovak db\\fP is the same command."));
  EXPECT_THAT(by_name.at("tovak-pg-failover"), HasSubstr("(ADR\\-0061 \\(sc7a).\n.PP\nThe only ordered setting"));
  // An ASCII terminal has no section sign; groff falls back only there.
  EXPECT_THAT(by_name.at("tovak-pg-failover"), HasSubstr("\"User Commands\"\n.if \\n(.g .fchar \\(sc S\n.nh\n"));
  // The fallback for the section sign appears only on pages that use one, and deploy's does not.
  EXPECT_THAT(by_name.at("tovak-deploy"), Not(HasSubstr(".fchar")));
  // SEE ALSO lists the root and then the parent page, separated by a comma and a line break.
  EXPECT_THAT(by_name.at("tovak-pg-create"), HasSubstr(".SH SEE ALSO\n\\fBtovak\\fP(1),\n\\fBtovak\\-pg\\fP(1)\n"));

  const std::string& helper = by_name.at("docker-credential-tovak");
  // The helper's page uses the link's own name in its synopsis.
  EXPECT_THAT(helper, HasSubstr(".SH SYNOPSIS\n\\fBdocker\\-credential\\-tovak\\fP \\fIVERB\\fP\n"));
  EXPECT_THAT(helper, HasSubstr("One of: get | store | erase | list."));
  EXPECT_THAT(helper, HasSubstr("\\fBtovak credential\\-helper VERB\\fP does the same."));
}

// ---- the notes: examples and descriptions, held to the grammar --------------

// A shell line as the shell splits it: words (quotes taken off), and the
// operators that end a command (|, <, >, ;, &, parentheses) as words of their own.
std::vector<std::string> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  const auto end_word = [&] {
    if (in_word) words.push_back(word);
    word.clear();
    in_word = false;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\'' || c == '"') {
      const std::size_t close = line.find(c, i + 1);
      EXPECT_NE(close, std::string_view::npos) << "unclosed quote in " << line;
      word += line.substr(i + 1, close - i - 1);
      in_word = true;
      i = close;
    } else if (c == ' ') {
      end_word();
    } else if (std::string_view("|<>;&()").find(c) != std::string_view::npos) {
      end_word();
      words.emplace_back(1, c);
    } else {
      word += c;
      in_word = true;
    }
  }
  end_word();
  return words;
}

// The arguments the example hands tovak, as the grammar sees them: the
// credential helper's link stands for `tovak credential-helper`.
std::vector<std::string> tovak_arguments(std::string_view line) {
  // Uses the first word that is tovak or the link, and collects words up to the first operator, so
  // "tovak logs | grep x" gives {"logs"} and "docker-credential-tovak get" gives
  // {"credential-helper","get"}.
  const auto words = shell_words(line);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "tovak" && words[i] != "docker-credential-tovak") continue;
    std::vector<std::string> args;
    if (words[i] == "docker-credential-tovak") args.emplace_back("credential-helper");
    for (std::size_t j = i + 1;
         j < words.size() && std::string_view("|<>;&()").find(words[j]) == std::string_view::npos; ++j) {
      args.push_back(words[j]);
    }
    return args;
  }
  ADD_FAILURE() << "no tovak in " << line;
  return {};
}

// The command the arguments run, by its words after `tovak`.
std::string command_run_by(const std::vector<GrammarCommand>& commands, const std::vector<std::string>& args) {
  // Paths here are the words after tovak, with the root as the empty path, which is why the walk
  // starts its lookup there.
  std::vector<std::string> path;
  const auto command_at = [&](const std::vector<std::string>& at) -> const GrammarCommand* {
    for (const auto& command : commands) {
      if (command.path == at) return &command;
    }
    return nullptr;
  };
  // Extends the path while the next word names a known command; options are skipped, together with
  // the following word when the option takes a value, and the walk ends at "--" or at the first
  // word that is no command. If --since takes a value on logs, {"logs","--since","1h","sql","x"}
  // gives "logs sql". A word such as "--since=1h" matches no name and skips nothing extra.
  for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    const std::string& word = args[i];
    if (word.starts_with('-')) {
      for (const auto& option : command_at(path)->options) {
        const bool named = std::find(option.names.begin(), option.names.end(), word) != option.names.end();
        if (named && option.takes_value) ++i;
      }
      continue;
    }
    auto next = path;
    next.push_back(word);
    if (command_at(next) == nullptr) break;  // an argument
    path = next;
  }
  return join(path, " ");
}

// Each notes entry must name a distinct command, and each of its examples must carry an
// explanation, parse without stopping (help aside) and run the noted command or one below it; then
// every command with a page must have notes.
TEST(ManualNotes, EveryPageHasExamplesThatParseAndRunItsOwnCommand) {
  const auto commands = grammar_commands();
  std::set<std::string> with_examples;
  for (const ManualNotes& notes : manual_notes()) {
    SCOPED_TRACE(std::string(notes.command));
    EXPECT_TRUE(with_examples.insert(std::string(notes.command)).second) << "noted twice";
    for (const auto& [line, what] : notes.examples) {
      SCOPED_TRACE(std::string(line));
      EXPECT_FALSE(what.empty());
      const auto args = tovak_arguments(line);
      const auto outcome = parse_command_line(args);
      const auto* stop = std::get_if<ParserStop>(&outcome);
      // `help` answers with help; everything else is a command to run.
      EXPECT_TRUE(stop == nullptr || (args.front() == "help" && stop->exit_code == 0))
          << (stop != nullptr ? stop->text : "");
      // A page shows its own command or one of its subcommands.
      const std::string run = command_run_by(commands, args) + " ";
      EXPECT_TRUE(notes.command.empty() || run.starts_with(std::string(notes.command) + " ")) << run;
    }
    if (!notes.examples.empty()) continue;
    ADD_FAILURE() << "no examples";
  }
  for_each_command(grammar_manual_tree(), [&](const ManualCommand& command) {
    // credential-helper is hidden, yet it has a page under the link's name, so it still needs
    // examples, noted under "credential-helper".
    const bool paged = !command.hidden || command.path == std::vector<std::string>{"tovak", "credential-helper"};
    if (!paged) return;
    // The words after tovak; for the root this is the empty string.
    const std::string words = join({command.path.begin() + 1, command.path.end()}, " ");
    EXPECT_TRUE(with_examples.contains(words)) << "no examples for `" << join(command.path, " ") << "`";
  });
}

// "[default: 5m]" alone says nothing of what the option is.
bool help_describes(const std::string& help) { return !help.empty() && !help.starts_with("[default: "); }

// Every option and argument must be described in exactly one place: by its own help, or by the
// notes when its help says nothing beyond a default. Hidden commands need no description, but
// their notes still may not repeat help.
TEST(ManualNotes, DescribeExactlyTheOptionsAndArgumentsTheGrammarLeavesUnsaid) {
  std::map<std::string, const ManualNotes*> notes_by_command;
  for (const ManualNotes& notes : manual_notes()) notes_by_command[std::string(notes.command)] = &notes;
  std::size_t described = 0;
  for_each_command(grammar_manual_tree(), [&](const ManualCommand& command) {
    const std::string words = join({command.path.begin() + 1, command.path.end()}, " ");
    const auto found = notes_by_command.find(words);
    const ManualNotes* notes = found == notes_by_command.end() ? nullptr : found->second;
    std::set<std::string> noted;
    if (notes != nullptr) {
      for (const auto& [name, meaning] : notes->described) noted.insert(std::string(name));
    }
    const auto check = [&](const std::vector<std::string>& names, const std::string& help) {
      // Any of an option's names may be the noted one; the match is erased so that whatever
      // remains at the end is a note for something the command lacks.
      const auto named =
          std::find_if(names.begin(), names.end(), [&](const auto& name) { return noted.contains(name); });
      if (named != names.end()) {
        EXPECT_FALSE(help_describes(help)) << *named << " of `" << words << "` is noted though its help says: " << help;
        noted.erase(*named);
        ++described;
      } else if (!command.hidden) {
        // names.back() is reported, which for an option is its last name, such as --follow for
        // {"-f","--follow"}.
        EXPECT_TRUE(help_describes(help)) << names.back() << " of `" << words << "` is described nowhere";
      }
    };
    for (const auto& option : command.options) check(option.names, option.help);
    for (const auto& argument : command.arguments) check({argument.name}, argument.help);
    EXPECT_THAT(noted, ::testing::IsEmpty()) << "`" << words << "` has no such option or argument";
  });
  // Makes sure the notes branch ran at least once, since a run with no notes at all would pass the
  // per-command checks.
  EXPECT_GT(described, 0u);
}

}  // namespace
}  // namespace tovak::cli
