/*
 * Turns a ManualCommand tree into man(7) roff pages: tovak(1), one page for each visible command
 * and subcommand at any depth, and the credential helper's page. Each page is written through a
 * Roff builder whose str() inserts `.fchar` fallbacks after the title for glyphs groff's ASCII
 * device lacks. Grammar and note texts pass through roff_text, which escapes markup and sets
 * backtick spans in bold; bold, italic and entry_text build on its output, so text already in roff
 * must not go through it again. ManualNotes are found by a command's words and add option meanings
 * and examples.
 */
#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "cli/manual.hpp"
#include "core/build_config.hpp"
#include "core/exit.hpp"
#include "core/text.hpp"

namespace tovak::cli {

namespace {

// Named glyphs every groff output device knows, so a page also renders on an
// ASCII terminal; any other character is written by its code point.
std::string glyph_for(char32_t code_point) {
  // Searched linearly by glyph_for; a code point not listed falls through to the numeric form
  // below.
  static const std::pair<char32_t, std::string_view> kNamed[] = {
      {U'\u2014', "\\(em"},
      {U'\u2013', "\\(en"},
      {U'\u2192', "\\(->"},
      {U'\u2190', "\\(<-"},
      {U'\u21D2', "\\(rA"},
      {U'\u00B1', "\\(+-"},
      {U'\u00A7', "\\(sc"},
      {U'\u00D7', "\\(mu"},
      {U'\u2018', "\\(oq"},
      {U'\u2019', "\\(cq"},
      {U'\u201C', "\\(lq"},
      {U'\u201D', "\\(rq"},
      {U'\u00B7', "\\(pc"},
      {U'\u2022', "\\(bu"},
      {U'\u00A0', "\\~"},
      // groff has no ASCII rendering of its own for an ellipsis.
      {U'\u2026', "\\&..."},
  };
  for (const auto& [named, glyph] : kNamed) {
    if (named == code_point) return std::string(glyph);
  }
  char buffer[16];
  // U+00E9 becomes \[u00E9]; %04X pads to four hex digits, and the largest code point, six digits,
  // still fits the buffer with its brackets and terminator.
  std::snprintf(buffer, sizeof buffer, "\\[u%04X]", static_cast<unsigned>(code_point));
  return buffer;
}

// groff's ASCII device lacks these; a page that uses one says what to show
// there instead (a character outside the table shows as "?").
constexpr std::pair<std::string_view, std::string_view> kAsciiFallbacks[] = {{"\\(sc", "S"}, {"\\(pc", "."}};

// One `.fchar` per glyph of `source` that an ASCII terminal cannot show: a
// fallback groff uses only where the glyph is missing, so UTF-8 terminals
// still get the real character.
std::string ascii_fallbacks(std::string_view source) {
  // A set keeps one request per glyph however often it occurs, in a fixed sorted order.
  std::set<std::string> glyphs;
  for (const auto& [glyph, text] : kAsciiFallbacks) {
    // The request runs only under groff, whose `.g` register is set, so other formatters skip
    // `.fchar`.
    if (source.find(glyph) != std::string_view::npos)
      glyphs.insert(".if \\n(.g .fchar " + std::string(glyph) + " " + std::string(text) + "\n");
  }
  // Every numeric \[u…] escape the page contains gets "?" as its ASCII fallback; the search
  // resumes one past each match.
  for (std::size_t at = source.find("\\[u"); at != std::string_view::npos; at = source.find("\\[u", at + 1)) {
    const std::size_t end = source.find(']', at);
    if (end != std::string_view::npos)
      glyphs.insert(".if \\n(.g .fchar " + std::string(source.substr(at, end + 1 - at)) + " ?\n");
  }
  std::string requests;
  for (const auto& glyph : glyphs) requests += glyph;
  return requests;
}

// Both escape their argument first, so callers pass plain text; `\fP` returns to the previous font
// afterwards.
std::string bold(std::string_view text) { return "\\fB" + roff_text(text) + "\\fP"; }
std::string italic(std::string_view text) { return "\\fI" + roff_text(text) + "\\fP"; }

// {"tovak", "logs", "sql"} gives "tovak-logs-sql", the page's name and file stem.
std::string page_name(const std::vector<std::string>& path) { return join(path, "-"); }

std::string page_reference(const std::string& name) { return bold(name) + "(1)"; }

std::string words(const std::vector<std::string>& path) { return join(path, " "); }

// The names in bold, then the value name: "-f, --follow SINCE" in an option
// list, "-a/--app APP" in running text.
std::string option_tag(const ManualOption& option, std::string_view separator) {
  // Each name is set in bold on its own, so the separator stays in the regular font; a flag has an
  // empty value name and gets no italic part.
  std::vector<std::string> names;
  for (const auto& name : option.names) names.push_back(bold(name));
  std::string tag = join(names, separator);
  if (!option.value_name.empty()) tag += " " + italic(option.value_name);
  return tag;
}

// Texts of the grammar are phrases; joined to another sentence they need a full stop.
std::string as_sentence(std::string text) {
  // "Defaults to 5" becomes "Defaults to 5."; an empty text stays empty, so no lone full stop
  // appears.
  if (!text.empty() && !text.ends_with('.') && !text.ends_with('!') && !text.ends_with('?')) text += '.';
  return text;
}

// An entry's text: its help, then its values (hints are offered, not
// enforced, unless the grammar closes the set), then `more`, a sentence in roff.
std::string entry_text(std::string_view help, const std::vector<std::string>& choices, bool closed,
                       const std::string& more = "") {
  // The help is escaped here and choices through bold, while `more` is appended as given. Help
  // "Output format" with closed choices {json, text} gives "Output format. One of: json, text."
  // with both values bold; with no choices and no `more` the help keeps its own ending.
  std::vector<std::string> sentences;
  if (!choices.empty()) {
    std::vector<std::string> shown;
    for (const auto& choice : choices) shown.push_back(bold(choice));
    sentences.push_back((closed ? "One of: " : "Known values: ") + join(shown, ", ") + ".");
  }
  if (!more.empty()) sentences.push_back(more);
  std::string text = roff_text(sentences.empty() ? std::string(help) : as_sentence(std::string(help)));
  for (const auto& sentence : sentences) text += (text.empty() ? "" : " ") + sentence;
  return text;
}

std::vector<const ManualCommand*> visible_subcommands(const ManualCommand& command) {
  // Pointers into `command.subcommands`; they stay valid only while that tree is not changed.
  std::vector<const ManualCommand*> visible;
  for (const auto& sub : command.subcommands) {
    if (!sub.hidden) visible.push_back(&sub);
  }
  return visible;
}

std::vector<const ManualOption*> options_where(const ManualCommand& command, bool global) {
  // Splits a command's options into the global ones and its own, keeping their order.
  std::vector<const ManualOption*> selected;
  for (const auto& option : command.options) {
    if (option.global == global) selected.push_back(&option);
  }
  return selected;
}

// A roff document under construction: requests and text lines, each on its own line.
class Roff {
 public:
  Roff& request(std::string_view line) {
    // Written verbatim; the caller escapes any text inside the request.
    out_ << line << '\n';
    return *this;
  }
  Roff& section(std::string_view title) { return request(".SH " + std::string(title)); }
  // A text line already in roff: must not start with a control character.
  Roff& line(const std::string& text) {
    // An empty text is skipped, so an empty summary or description adds no blank line.
    if (!text.empty()) out_ << text << '\n';
    return *this;
  }
  // Paragraphs of plain text, separated by blank lines in `text`.
  Roff& paragraphs(std::string_view text) {
    // `first` keeps `.PP` away from the first paragraph, so the section heading is followed by
    // text directly.
    bool first = true;
    std::size_t start = 0;
    while (start <= text.size()) {
      // Runs of three or more newlines leave segments that are empty or start with a newline; the
      // latter are trimmed below and the former skipped, so no `.PP` is doubled.
      std::size_t end = text.find("\n\n", start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view paragraph = text.substr(start, end - start);
      // Leading white space would start the line with a break and an indent.
      paragraph.remove_prefix(std::min(paragraph.find_first_not_of(" \n"), paragraph.size()));
      if (!paragraph.empty()) {
        if (!first) request(".PP");
        line(roff_text(paragraph));
        first = false;
      }
      // After the last segment `end` equals the text's size, so `start` passes it and the loop
      // ends; an empty text runs once and writes nothing.
      start = end + 2;
    }
    return *this;
  }
  // A tagged paragraph: the tag line, then its body (never empty, or man
  // would run the next entry into this one).
  Roff& entry(const std::string& tag, const std::string& body) {
    request(".TP");
    line(tag);
    // `\&` is a zero-width character: a body that prints nothing but still counts as a line.
    return line(body.empty() ? "\\&" : body);
  }
  // The page, with ASCII fallbacks for its glyphs after the title request.
  std::string str() const {
    std::string page = out_.str();
    // start_page writes `.TH` as the second line, so the fallbacks land right after the title and
    // before any text; the whole page is scanned for glyphs.
    const std::size_t after_title = page.find('\n', page.find(".TH ")) + 1;
    page.insert(after_title, ascii_fallbacks(page));
    return page;
  }

 private:
  std::ostringstream out_;
};

Roff start_page(const std::string& name, const ManualEdition& edition, const std::string& summary) {
  Roff page;
  // The `.TH` fields are the upper-case name, section 1, the date, the version footer and the
  // manual title; the edition's date and version go in unescaped. The NAME line keeps the `name \-
  // summary` form that whatis and apropos read.
  page.request(".\\\" Made by the tovak build from its command-line grammar; edits here are lost.")
      .request(".TH " + roff_text(ascii_upper(name)) + " 1 " + edition.date + " \"tovak " + edition.version +
               "\" \"User Commands\"")
      // Ragged right and no hyphenation: command and page names stay whole.
      .request(".nh")
      .request(".ad l")
      .section("NAME")
      .line(roff_text(name) + " \\- " + roff_text(summary));
  return page;
}

// "tovak logs [OPTIONS] [COMMAND]", "tovak secrets set [OPTIONS] KEY=VALUE..."
std::string synopsis(const ManualCommand& command) {
  // Each part goes through bold or italic and so is escaped. A required, repeating KEY=VALUE gives
  // "KEY=VALUE...", an optional one "[KEY=VALUE]"; COMMAND is bracketed unless the command needs a
  // subcommand, and left out when it has no visible one.
  std::string text = bold(words(command.path)) + " [" + italic("OPTIONS") + "]";
  for (const auto& argument : command.arguments) {
    const std::string name = italic(argument.name);
    text += " " + (argument.required ? name : "[" + name + "]") + (argument.repeats ? "..." : "");
  }
  if (!visible_subcommands(command).empty()) {
    text += " " + (command.needs_subcommand ? italic("COMMAND") : "[" + italic("COMMAND") + "]");
  }
  return text;
}

// Commands without an about text are named by their synopsis.
std::string command_summary(const ManualCommand& command) {
  if (!command.summary.empty()) return command.summary;
  // For a command {"tovak", "x"} with no summary, an argument NAME and visible subcommands a and
  // b, the result is "tovak x NAME a|b".
  std::string summary = words(command.path);
  for (const auto& argument : command.arguments) summary += " " + argument.name;
  std::vector<std::string> subcommands;
  for (const ManualCommand* sub : visible_subcommands(command)) subcommands.push_back(sub->path.back());
  if (!subcommands.empty()) summary += " " + join(subcommands, "|");
  return summary;
}

// One line per subcommand with its summary and its page.
void subcommand_entries(Roff& page, const ManualCommand& command) {
  for (const ManualCommand* sub : visible_subcommands(command)) {
    // The body is never empty, as it always ends in the reference to the subcommand's own page.
    std::string body = roff_text(as_sentence(command_summary(*sub)));
    if (!body.empty()) body += " ";
    page.entry(bold(sub->path.back()), body + "See " + page_reference(page_name(sub->path)) + ".");
  }
}

// The notes of the command at `path` ({"tovak", "logs", "sql"}), or none.
const ManualNotes* notes_for(const std::vector<std::string>& path) {
  // The path must not be empty; dropping its first word makes the root's path {"tovak"} match the
  // notes whose command is empty.
  const std::string words = join({path.begin() + 1, path.end()}, " ");
  for (const ManualNotes& notes : manual_notes()) {
    if (notes.command == words) return &notes;
  }
  return nullptr;
}

// The notes' meaning of an option (by any of its names) or argument, put
// before the grammar's help, which may only state a default.
std::string described_help(const ManualNotes* notes, const std::vector<std::string>& names, const std::string& help) {
  if (notes == nullptr) return help;
  // The first described entry matching any of the names wins, and its meaning goes first. With
  // names {"-s", "--stage"}, a described "--stage" meaning "Which stage." and help "Default: 2",
  // the result is "Which stage. Default: 2". Nothing is escaped here; entry_text does that.
  for (const auto& [name, meaning] : notes->described) {
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      return help.empty() ? std::string(meaning) : std::string(meaning) + " " + help;
    }
  }
  return help;
}

void option_entries(Roff& page, const std::vector<const ManualOption*>& options, const ManualNotes* notes) {
  for (const ManualOption* option : options) {
    std::string excludes;
    // The exclusion sentence is built in roff, its names already bold, because entry_text appends
    // `more` unescaped.
    if (!option->excludes.empty()) {
      std::vector<std::string> excluded;
      for (const auto& name : option->excludes) excluded.push_back(bold(name));
      excludes = "Cannot be combined with " + join(excluded, ", ") + ".";
    }
    page.entry(option_tag(*option, ", "), entry_text(described_help(notes, option->names, option->help),
                                                     option->choices, option->closed, excludes));
  }
}

void example_entries(Roff& page, const ManualNotes* notes) {
  // A page without notes, or whose notes have no examples, gets no EXAMPLES section.
  if (notes == nullptr || notes->examples.empty()) return;
  page.section("EXAMPLES");
  for (const auto& [command, what] : notes->examples) page.entry(bold(command), roff_text(what));
}

// "--json, --api API and -a/--app APP"
std::string globals_sentence(const ManualCommand& root) {
  std::vector<std::string> tags;
  for (const ManualOption* option : options_where(root, true)) tags.push_back(option_tag(*option, "/"));
  // Three tags give "A, B and C", one gives "A" alone; with none the sentence names no option.
  std::string listed = tags.empty() ? "" : tags.back();
  if (tags.size() > 1) listed = join({tags.begin(), tags.end() - 1}, ", ") + " and " + listed;
  return "The global options " + listed + " work here too, before or after the command words; see " +
         page_reference(page_name(root.path)) + ".";
}

// The numeric exit status of the code, in bold.
std::string exit_tag(Exit code) { return bold(std::to_string(exit_status(code))); }

struct ExitMeaning {
  Exit code;
  std::string_view meaning;
};

// The root page lists these under EXIT STATUS in this order.
constexpr ExitMeaning kExitMeanings[] = {
    {Exit::Ok, "Success."},
    {Exit::Failure,
     "Anything not classified below: a malformed platform answer, a local file that cannot be "
     "read or written."},
    {Exit::Usage, "A bad command line, no project or app to act on, invalid input; the platform answered 400 or 422."},
    {Exit::Auth,
     "Not logged in, a session that cannot be refreshed, a login that timed out; the platform answered "
     "401 or 403."},
    {Exit::NotFound, "The named thing does not exist; the platform answered 404."},
    {Exit::Conflict, "The platform answered 409 or 412; `app.toml` already exists."},
    {Exit::DeployFailed, "The deployment failed; a managed database did not become ready in time."},
    {Exit::Timeout, "The deploy did not converge in time."},
    {Exit::Network, "No HTTP answer: DNS, TLS, connection refused or the request timed out."},
    {Exit::Budget, "A log query hit its quota or budget."},
};

struct Entry {
  std::string_view tag;  // plain text, set in bold
  std::string_view text;
};

// `{}` stands for the compiled default API base.
constexpr Entry kEnvironment[] = {
    {"TOVAK_API_TOKEN", "A static token (a service-account key) used instead of the saved login."},
    {"TOVAK_API",
     "The API base for `TOVAK_API_TOKEN` when `--api` is not given; without either the build's "
     "default, {}."},
    {"SSL_CERT_FILE",
     "A file of CA certificates trusted in addition to the system store, for a platform behind a "
     "private CA. Certificates are always verified."},
    {"SSL_CERT_DIR",
     "A directory of CA certificates (hashed names, as `c_rehash` makes them) trusted in addition "
     "to the system store."},
    {"HTTPS_PROXY, https_proxy",
     "The proxy for https requests. Of each proxy variable the lower-case spelling wins "
     "when both are set."},
    {"HTTP_PROXY, http_proxy", "The proxy for plain http requests (a platform on a loopback address)."},
    {"ALL_PROXY, all_proxy", "The proxy for both when the variable of the request's scheme is not set."},
    {"NO_PROXY, no_proxy",
     "Hosts reached without a proxy, separated by commas or spaces: names (each also "
     "covers its subdomains), addresses or networks (`10.0.0.0/8`), each with an optional "
     "`:port`, or `*` for all."},
    {"HOME",
     "Locates the credential and context files, `~/.docker/config.json` for `configure-docker`, and the "
     "default directory of `skill --install`."},
    {"USERPROFILE", "The home directory for `skill --install` when `HOME` is not set."},
    {"SSH_CONNECTION, SSH_TTY",
     "When either is set, `login` pairs the terminal with a code instead of opening a "
     "browser, as with `--no-browser`."},
    {"NO_COLOR, CI, TERM",
     "When `NO_COLOR` or `CI` is set and not empty, or `TERM` is unset or `dumb`, `deploy` and `launch` draw no "
     "live progress line on a terminal, only the plain status lines. Log "
     "rows do not read it: their levels are coloured when standard output is a terminal and "
     "`--no-color` is not given."},
    {"LC_ALL, LC_CTYPE, LANG",
     "The locale, the first of them set and not empty. When its character set is not UTF-8, human output "
     "spells its marks in ASCII (OK, X, ->, !) and the progress line spins in ASCII."},
};

// Texts here are plain; plain_entries escapes them through roff_text, so their backtick spans come
// out bold.
constexpr Entry kFiles[] = {
    {"~/.config/tovak/credentials.json",
     "The saved login: API base, account, session and refresh token. Written owner-only (mode 0600) from its "
     "first byte and replaced atomically; `logout` removes it."},
    {"~/.config/tovak/context.json", "The default project, set by `tovak projects use`."},
    {"app.toml",
     "The app's manifest in the working directory: name, project, kind, image, HTTP port and checks, "
     "environment, scale, network and cron schedule. Written by `tovak init`; `deploy`, `launch`, "
     "`validate` and `diff` need it, most other commands read the app and project from it."},
    {"~/.docker/config.json",
     "`configure-docker` names the tovak credential helper for the registry under "
     "`credHelpers`; see docker-credential-tovak(1)."},
    {"~/.claude/skills/tovak/SKILL.md", "Where `skill --install` writes the agent skill by default."},
    {"/usr/share/tovak/schemas/",
     "The JSON Schemas (draft 2020-12) of the `--json` output, under the installation prefix "
     "(`/usr/local/share/tovak/schemas/` for /usr/local): `COMMAND.schema.json` validates every line that "
     "command prints (envelopes, progress events, log rows, page summaries), and the parts they share stand "
     "beside them. Each file is whole, so any validator uses it on its own, one line at a time: `tovak status "
     "--json | python3 -m jsonschema /usr/share/tovak/schemas/status.schema.json`."},
};

std::string filled(std::string_view text, std::string_view value) {
  std::string result(text);
  // Only the first `{}` is replaced, by `value`, which is empty unless the caller passes one; a
  // text without `{}` is returned as it is.
  if (const auto at = result.find("{}"); at != std::string::npos) result.replace(at, 2, value);
  return result;
}

template <std::size_t N>
std::vector<Entry> entries_named(const Entry (&entries)[N], const std::vector<std::string_view>& tags) {
  // The result follows the order of `tags`, not of the table; a tag absent from the table is left
  // out without error.
  std::vector<Entry> selected;
  for (const auto tag : tags) {
    for (const Entry& entry : entries) {
      if (entry.tag == tag) selected.push_back(entry);
    }
  }
  return selected;
}

// `auto` lets the same loop take a whole table or the vector entries_named returns.
void plain_entries(Roff& page, const auto& entries, std::string_view value = "") {
  for (const Entry& entry : entries) page.entry(bold(entry.tag), roff_text(filled(entry.text, value)));
}

void see_also(Roff& page, std::vector<std::string> names) {
  std::vector<std::string> references;
  for (const auto& name : names) references.push_back(page_reference(name));
  // Each reference starts in bold, so the line never starts with a control character; ",\n" gives
  // every reference its own source line.
  page.section("SEE ALSO").line(join(references, ",\n"));
}

ManualPage root_page(const ManualCommand& root, const ManualEdition& edition) {
  Roff page = start_page(page_name(root.path), edition, root.summary);
  page.section("SYNOPSIS").line(synopsis(root));
  page.section("DESCRIPTION").paragraphs(root.description);
  page.request(".PP").line(
      roff_text("Each command prints human text, or with `--json` a machine contract: progress events as "
                "NDJSON and exactly one success envelope on standard output, or one failure envelope on "
                "standard error, whose `code` names the exit status below. Every command has its own page "
                "and answers `--help`; `tovak help COMMAND` shows the same."));
  page.request(".PP").line(
      roff_text("A JSON Schema of each command's `--json` output is installed with the program; FILES says "
                "where, and how to validate a line against it."));
  page.section("COMMANDS");
  subcommand_entries(page, root);
  const ManualNotes* notes = notes_for(root.path);
  page.section("OPTIONS");
  // The root's own options come first, then its global ones under their own subsection.
  option_entries(page, options_where(root, false), notes);
  page.request(".SS \"Global options\"").line(roff_text("Accepted before or after any command word."));
  option_entries(page, options_where(root, true), notes);

  page.section("EXIT STATUS");
  for (const auto& [code, meaning] : kExitMeanings) {
    // Each entry shows the numeric status, then the code's slug, both in bold.
    page.entry(exit_tag(code) + " (" + bold(slug(code)) + ")", roff_text(meaning));
  }
  page.request(".PP").line(
      roff_text("Usage errors found by the command-line parser exit 2 with plain text, never an envelope. A "
                "following command (`events -f`, `logs -f`) interrupted with Ctrl-C exits 130."));

  page.section("ENVIRONMENT");
  // kDefaultApiBase fills the `{}` in the TOVAK_API entry.
  plain_entries(page, kEnvironment, kDefaultApiBase);
  page.section("FILES");
  plain_entries(page, kFiles);

  example_entries(page, notes);
  std::vector<std::string> related;
  for (const ManualCommand* sub : visible_subcommands(root)) related.push_back(page_name(sub->path));
  // The credential helper is a hidden command with no entry among the visible subcommands, so its
  // page is added to SEE ALSO by name.
  related.emplace_back("docker-credential-tovak");
  see_also(page, related);
  return {page_name(root.path), page.str()};
}

ManualPage command_page(const ManualCommand& command, const ManualCommand& root, const ManualEdition& edition) {
  const std::string name = page_name(command.path);
  // A command without an about text gets its synopsis-like summary on the NAME line.
  Roff page = start_page(name, edition, command_summary(command));
  page.section("SYNOPSIS").line(synopsis(command));
  page.section("DESCRIPTION");
  // `.PP` follows the description only when there is one, so the alias and global lines start a
  // new paragraph.
  if (!command.description.empty()) page.paragraphs(command.description).request(".PP");
  for (const auto& alias : command.aliases) {
    auto alias_path = command.path;
    // Only the last word is replaced: alias q of {"tovak", "logs", "sql"} reads "tovak logs q is
    // the same command."
    alias_path.back() = alias;
    page.line(bold(words(alias_path)) + " is the same command.").request(".PP");
  }
  // The sentence names the root's global options and appears only when this command's option list
  // includes global ones.
  if (!options_where(command, true).empty()) page.line(globals_sentence(root));
  const ManualNotes* notes = notes_for(command.path);
  if (!command.arguments.empty()) {
    page.section("ARGUMENTS");
    for (const auto& argument : command.arguments) {
      std::string body =
          entry_text(described_help(notes, {argument.name}, argument.help), argument.choices, argument.closed);
      // The fallback keeps the entry body from being empty.
      if (body.empty()) body = argument.required ? "Required." : "Optional.";
      page.entry(italic(argument.name) + (argument.repeats ? "..." : ""), body);
    }
  }
  page.section("OPTIONS");
  option_entries(page, options_where(command, false), notes);
  if (!visible_subcommands(command).empty()) {
    page.section("COMMANDS");
    subcommand_entries(page, command);
  }
  page.section("EXIT STATUS")
      .line(roff_text("0 on success; otherwise one of the codes listed in ") + page_reference(page_name(root.path)) +
            ".");
  example_entries(page, notes);
  std::vector<std::string> related{page_name(root.path)};
  // For paths deeper than {"tovak", "logs"} the parent page is referenced too; a top-level
  // command's parent is the root, already listed.
  if (command.path.size() > 2) related.push_back(page_name({command.path.begin(), command.path.end() - 1}));
  for (const ManualCommand* sub : visible_subcommands(command)) related.push_back(page_name(sub->path));
  see_also(page, related);
  return {name, page.str()};
}

void command_pages(const ManualCommand& command, const ManualCommand& root, const ManualEdition& edition,
                   std::vector<ManualPage>& pages) {
  // Depth first: each page is followed by the pages of its own subtree, and a hidden command's
  // whole subtree is skipped.
  for (const ManualCommand* sub : visible_subcommands(command)) {
    pages.push_back(command_page(*sub, root, edition));
    command_pages(*sub, root, edition, pages);
  }
}

// A hidden command of the table; the pages are made at build time, so a
// missing one fails the build.
const ManualCommand& hidden_command(const ManualCommand& root, std::string_view name) {
  // Only the root's direct children are searched, and only hidden ones match.
  for (const auto& sub : root.subcommands) {
    if (sub.hidden && sub.path.back() == name) return sub;
  }
  throw std::logic_error("the grammar has no hidden command " + std::string(name));
}

// The credential helper is the same executable started under another name;
// its verbs are those of the hidden `credential-helper` command.
ManualPage credential_helper_page(const ManualCommand& root, const ManualEdition& edition) {
  const std::string name = "docker-credential-tovak";
  Roff page = start_page(name, edition, "the Docker and Podman credential helper of the tovak registry");
  const ManualCommand& command = hidden_command(root, "credential-helper");
  // The first argument is the verb; at() throws when the command has none, failing page generation
  // as a missing command does.
  const ManualArgument& verb = command.arguments.at(0);
  page.section("SYNOPSIS").line(bold(name) + " " + italic(verb.name));
  page.section("DESCRIPTION")
      .line(roff_text("Started under this name, through the symbolic link that `tovak configure-docker` places next "
                      "to the tovak executable, ") +
            page_reference("tovak") +
            roff_text(" answers the credential-helper protocol of docker and podman: the container client runs it "
                      "for each registry that `~/.docker/config.json` maps to `tovak` under `credHelpers`. It hands "
                      "out the current login, or the static token in `TOVAK_API_TOKEN`, as the registry password, "
                      "refreshing a session that is about to expire. It never talks to the registry and stores "
                      "nothing. `--json` and the other options of tovak do not apply."));
  // The same verb reached through tovak's own hidden command, its words in bold.
  page.request(".PP").line(bold(words(command.path) + " " + verb.name) + " does the same.");
  page.section("VERBS");
  page.line(roff_text(as_sentence(verb.help)));
  page.entry(bold("get"),
             roff_text("Reads the registry host from standard input and prints one line "
                       "`{\"Secret\":…,\"ServerURL\":…,\"Username\":…}`: the token, the host, and `_apikey` for a "
                       "static token or `_token` for a login session."));
  page.entry(bold("list"), roff_text("Prints `{}`: no registry is listed."));
  page.entry(bold("store") + ", " + bold("erase"), roff_text("Accepted and ignored; standard input is not read."));
  page.section("EXIT STATUS");
  page.entry(exit_tag(Exit::Ok), roff_text("Success."));
  page.entry(exit_tag(Exit::Usage), roff_text("An unknown verb (verbs are case-sensitive), or none."));
  page.entry(exit_tag(Exit::Auth), roff_text("Not logged in, or the session cannot be refreshed."));
  page.section("ENVIRONMENT");
  // Only the variables and files the helper uses, in the order named.
  plain_entries(page, entries_named(kEnvironment, {"TOVAK_API_TOKEN", "TOVAK_API", "HOME"}), kDefaultApiBase);
  page.section("FILES");
  plain_entries(page, entries_named(kFiles, {"~/.config/tovak/credentials.json", "~/.docker/config.json"}));
  example_entries(page, notes_for(command.path));
  see_also(page, {"tovak", "tovak-configure-docker"});
  return {name, page.str()};
}

}  // namespace

std::string roff_text(std::string_view text) {
  // The loop walks code points: decode_at gives each one and how many bytes it spans.
  const std::string valid = sanitize_utf8(text);
  const auto backticks = static_cast<std::size_t>(std::count(valid.begin(), valid.end(), '`'));
  // A backtick without a partner is a literal grave accent.
  const std::size_t paired = backticks - backticks % 2;
  std::size_t backticks_seen = 0;
  bool in_code = false;
  std::string out;
  for (std::size_t i = 0; i < valid.size();) {
    const auto [c, length] = decode_at(valid, i);
    i += length;
    switch (c) {
      case U'\\':
        // A backslash is roff's escape character; `\e` prints it.
        out += "\\e";
        break;
      case U'-':
        // `\-` is the minus sign man pages use for option dashes.
        out += "\\-";
        break;
      case U'\'':
        // An apostrophe at a line's start is a control character; `\(aq` also gives the straight
        // quote rather than a typographic one.
        out += "\\(aq";
        break;
      case U'~':
        // The named glyphs keep tilde and caret as their ASCII forms.
        out += "\\(ti";
        break;
      case U'^':
        out += "\\(ha";
        break;
      case U'\n':
      case U'\t':
      case U'\r':
        // Line breaks and tabs become spaces so the result is one text line and nothing in it can
        // start a request.
        out += ' ';
        break;
      case U'`':
        if (++backticks_seen > paired) {
          out += "\\(ga";
        } else {
          out += in_code ? "\\fP" : "\\fB";
          in_code = !in_code;
        }
        break;
      case U'.':
        // A period that starts a line would be read as a request.
        out += out.empty() ? "\\&." : ".";
        break;
      default:
        // Other C0 controls and DEL are dropped.
        if (c < 0x20 || c == 0x7F) break;  // no control character reaches roff
        if (c < 0x80) {
          out += static_cast<char>(c);
        } else {
          // Non-ASCII code points become named glyphs or \[u…] escapes, which ascii_fallbacks
          // later covers.
          out += glyph_for(c);
        }
    }
  }
  return out;
}

std::vector<ManualPage> manual_pages(const ManualCommand& root, const ManualEdition& edition) {
  // The root page comes first, then every visible command depth first, then the credential
  // helper's page, which throws when the grammar lacks its hidden command.
  std::vector<ManualPage> pages{root_page(root, edition)};
  command_pages(root, root, edition, pages);
  pages.push_back(credential_helper_page(root, edition));
  return pages;
}

}  // namespace tovak::cli
