/*
 * Implements the docs, skill and completions commands. reference_document assembles one JSON
 * object from the listed commands, a range of exit codes and a fixed manifest schema. cmd_docs
 * prints that object and also returns it as the success payload. cmd_skill either prints the
 * compiled-in skill document or writes it to SKILL.md in a directory taken from --dir or derived
 * from the home directory. cmd_completions writes the completion script for the chosen shell.
 */
#include "cli/self_description.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "cli/commands.hpp"
#include "cli/completions.hpp"
#include "cli/grammar.hpp"
#include "cli/help_width.hpp"
#include "core/cli_error.hpp"
#include "core/environment.hpp"
#include "core/exit.hpp"

namespace tovak::cli {

namespace fs = std::filesystem;

namespace {

// The name reported in both the print and the install envelopes.
constexpr std::string_view kSkillName = "tovak";

// The published command list: `pg` with its `db` alias stays out of it, and
// the credential helper is run by docker, not typed by people.
Json documented_commands() {
  Json names = Json::array();
  for (const CommandDescription& command : command_descriptions()) {
    // Only commands listed everywhere are kept; every other Listing value is dropped.
    if (command.listing == Listing::everywhere) names.push_back(command.name);
  }
  return names;
}

// The published table stops at 8 (`network`); the log budget code is
// documented with `logs`.
Json exit_code_table() {
  Json table = Json::object();
  // Each integer from Ok to Network inclusive is cast back to Exit. The enum's values must
  // therefore be contiguous across that range. Keys are decimal strings, for example "0".
  for (int code = exit_status(Exit::Ok); code <= exit_status(Exit::Network); ++code) {
    table[std::to_string(code)] = slug(static_cast<Exit>(code));
  }
  return table;
}

Json manifest_schema() {
  // The type strings here ("string?", "dur", "web|worker|cron|static") are descriptive text for
  // readers, not a JSON Schema.
  return Json{
      {"app", "string"},
      {"project", "string?"},
      {"kind", "web|worker|cron|static"},
      {"deploy", {{"image", "string"}}},
      {"http", {{"port", "int"}, {"checks", {{"path", "string"}, {"interval", "dur"}, {"timeout", "dur"}}}}},
      {"env", "map"},
      {"scale", {{"replicas", "int"}, {"size", "string"}}},
      {"network", {{"network", "string"}, {"security_groups", "[string]"}}},
      {"cron", {{"schedule", "cron"}, {"command", "[string]"}}},
      {"static", {{"dir", "string"}, {"spa", "bool"}, {"not_found", "string"}, {"immutable", "[string]"}}},
  };
}

std::string_view trim_end(std::string_view text) {
  // Text that is all whitespace or empty gives npos, and the result is an empty view.
  const std::size_t last = text.find_last_not_of(" \t\n\v\f\r");
  return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

fs::path default_skill_dir() {
  auto home = env_text("HOME");
  // env_text treats an unset variable and one with a non-UTF-8 value alike, so either falls
  // through to USERPROFILE.
  if (!home) home = env_text("USERPROFILE");
  if (!home) throw CliError::failure("cannot locate home dir — set HOME or pass --dir");
  return fs::path(*home) / ".claude" / "skills" / "tovak";
}

fs::path install_skill(const fs::path& dir) {
  std::error_code error;
  // create_directories succeeds when the directory already exists, so reinstalling does not fail
  // here.
  fs::create_directories(dir, error);
  if (error) throw CliError::failure("cannot create " + dir.string() + ": " + error.message());
  const fs::path file = dir / "SKILL.md";
  const std::string_view document = skill_document();
  // trunc replaces any earlier SKILL.md. binary writes the bytes without newline translation.
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  if (stream) stream.write(document.data(), static_cast<std::streamsize>(document.size()));
  if (stream) stream.close();
  // Open, write and close are each guarded by the stream state, so the first failure skips the
  // later steps and is reported here.
  if (!stream) throw CliError::failure("cannot write " + file.string() + ": " + std::strerror(errno));
  return file;
}

}  // namespace

Json reference_document() {
  return Json{
      {"appToml", manifest_schema()},      {"cli", "tovak"},
      {"commands", documented_commands()}, {"exitCodes", exit_code_table()},
      {"openapi", "/v1/openapi.json"},
  };
}

void cmd_docs(const GlobalOptions&, const Output& out, const cmd::Docs& args) {
  const Json document = reference_document();
  out.line(pretty_json(document));
  // With --full in human mode, root help sized to the terminal width of stdout follows the
  // document. In JSON mode only the envelope carries the document.
  if (args.full && !out.json()) out.out() << root_help(help_width(STDOUT_FILENO)) << std::flush;
  out.success(document);
}

void cmd_skill(const GlobalOptions&, const Output& out, const cmd::Skill& args) {
  const std::string_view document = skill_document();
  if (!args.install) {
    // Trailing whitespace is trimmed for printing, but the reported byte count is the untrimmed
    // size.
    out.line(trim_end(document));
    out.success(Json{{"action", "print"}, {"bytes", document.size()}, {"name", kSkillName}});
    return;
  }
  // An explicit --dir means default_skill_dir is never consulted, so a missing HOME is only an
  // error without --dir.
  const fs::path file = install_skill(args.dir ? fs::path(*args.dir) : default_skill_dir());
  out.line("tovak: installed Claude Code skill -> " + file.string());
  out.success(Json{{"action", "install"}, {"name", kSkillName}, {"path", file.string()}});
}

void cmd_completions(const GlobalOptions&, const Output& out, const cmd::Completions& args) {
  // The script goes straight to the output stream rather than through line(), and is flushed
  // before the success envelope.
  out.out() << completion_script(grammar_completion_tree(), args.shell) << std::flush;
  out.success(Json{{"shell", shell_display_name(args.shell)}});
}

}  // namespace tovak::cli
