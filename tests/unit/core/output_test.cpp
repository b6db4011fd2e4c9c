/*
 * Exercises Output, which binds a command name, a JSON switch and an output and error stream. In
 * human mode line, event and text write sanitized text to the output stream, note and error write
 * to the error stream, and success writes nothing. In JSON mode line, text and note write nothing.
 * Each event becomes one object on the output stream and each success one {command,data,ok:true}
 * envelope. An error becomes one {command,error,ok:false} envelope on the error stream. A fifth
 * constructor argument of false makes human text spell its marks in ASCII.
 */
#include "core/output.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tovak {
namespace {

// Holds the two streams an Output writes into, so each test can read back what reached each one.
struct Captured {
  std::ostringstream out, err;
  Output output(const std::string& command, bool json) { return Output(command, json, out, err); }
};

TEST(Output, HumanModePrintsLinesAndEventTextsOnly) {
  Captured streams;
  const Output out = streams.output("deploy", false);
  out.line("✓ Deployed");
  out.event("→ deploying v3", Json{{"phase", "deploying"}});
  // The success envelope is not printed in human mode; only the line and the event text reach the
  // output stream.
  out.success(Json{{"ok", "ignored"}});
  EXPECT_EQ(streams.out.str(), "✓ Deployed\n→ deploying v3\n");
  EXPECT_EQ(streams.err.str(), "");
}

TEST(Output, JsonModePrintsEventsThenOneEnvelopeWithSortedKeys) {
  Captured streams;
  const Output out = streams.output("deploy", true);
  out.line("hidden in json mode");
  out.event("→ deploying", Json{{"version", 3}, {"phase", "deploying"}});
  out.success(Json::parse(R"({"url":"https://x","phase":"Running","id":"a1"})"));
  // An event prints as {"data":…,"event":<command>}, and the envelope's own keys sort as command,
  // data, ok; data keys are sorted too, so "phase" precedes "version".
  EXPECT_EQ(
      streams.out.str(),
      "{\"data\":{\"phase\":\"deploying\",\"version\":3},\"event\":\"deploy\"}\n"
      "{\"command\":\"deploy\",\"data\":{\"id\":\"a1\",\"phase\":\"Running\",\"url\":\"https://x\"},\"ok\":true}\n");
  EXPECT_EQ(streams.err.str(), "");
}

TEST(Output, SuccessDataMayBeAnyJsonValue) {
  Captured streams;
  const Output out = streams.output("releases", true);
  // Every success call prints its own envelope, so two calls give two lines; null and arrays sit
  // under "data" as they are.
  out.success(nullptr);
  out.success(Json::array({1, "two"}));
  EXPECT_EQ(streams.out.str(),
            "{\"command\":\"releases\",\"data\":null,\"ok\":true}\n"
            "{\"command\":\"releases\",\"data\":[1,\"two\"],\"ok\":true}\n");
}

TEST(Output, ErrorsGoToStandardErrorInBothModes) {
  struct Case {
    bool json;
    CliError failure;
    std::string expected;
  };
  // Exit::Budget's slug is "budget_exhausted", not its enum name. In JSON the message's quotes and
  // newline are escaped; in human mode the 0xFF byte is still replaced.
  const Case cases[] = {
      {false, CliError::auth("not logged in — run `tovak login` or set TOVAK_API_TOKEN"),
       "error: not logged in — run `tovak login` or set TOVAK_API_TOKEN\n"},
      {true, CliError::auth("not logged in — run `tovak login` or set TOVAK_API_TOKEN"),
       "{\"command\":\"status\",\"error\":{\"code\":\"auth\",\"message\":\"not logged in — run `tovak login` or set "
       "TOVAK_API_TOKEN\"},\"ok\":false}\n"},
      {true, CliError(Exit::Budget, "quota"),
       "{\"command\":\"status\",\"error\":{\"code\":\"budget_exhausted\",\"message\":\"quota\"},\"ok\":false}\n"},
      {true, CliError::not_found("app 'web' not found in project \"p\"\n"),
       "{\"command\":\"status\",\"error\":{\"code\":\"not_found\",\"message\":\"app 'web' not found in project "
       "\\\"p\\\"\\n\"},\"ok\":false}\n"},
      {false, CliError::failure("bad byte \xFF here"), "error: bad byte \xEF\xBF\xBD here\n"},
  };
  for (const auto& c : cases) {
    // Fresh streams for every case, so no output carries over between cases.
    Captured streams;
    streams.output("status", c.json).error(c.failure);
    EXPECT_EQ(streams.err.str(), c.expected);
    EXPECT_EQ(streams.out.str(), "");
  }
}

// Whatever a command prints for people passes the same gate; JSON stays exact.
TEST(Output, HumanTextIsTerminalSafeAndJsonIsExact) {
  const std::string hostile = "up\x1b]52;c;cm0gLXJm\x07\rdone\xC2\x9B";
  const std::string shown = "up\\x1b]52;c;cm0gLXJm\\x07\\x0ddone\\u009b";
  Captured human;
  const Output out = human.output("status", false);
  out.line(hostile);
  out.event(hostile, Json{{"message", hostile}});
  out.text(hostile + "\n");
  out.error(CliError::failure(hostile));
  // The trailing newline given to text() survives while the CR is escaped, so the line breaks are
  // the same three.
  EXPECT_EQ(human.out.str(), shown + "\n" + shown + "\n" + shown + "\n");
  EXPECT_EQ(human.err.str(), "error: " + shown + "\n");

  Captured machine;
  const Output json_out = machine.output("status", true);
  json_out.event(hostile, Json{{"message", hostile}});
  json_out.error(CliError::failure(hostile));
  const std::string escaped = R"(up\u001b]52;c;cm0gLXJm\u0007\rdone)"
                              "\xC2\x9B";
  EXPECT_EQ(machine.out.str(), "{\"data\":{\"message\":\"" + escaped + "\"},\"event\":\"status\"}\n");
  EXPECT_EQ(machine.err.str(),
            "{\"command\":\"status\",\"error\":{\"code\":\"failure\",\"message\":\"" + escaped + "\"},\"ok\":false}\n");
}

// Notes and an error's guidance are for people: standard error in human
// mode, nothing at all in JSON mode, where the envelope stays the whole story.
TEST(Output, NotesAndGuidanceReachPeopleOnly) {
  CliError failure(Exit::Timeout, "app did not converge (last phase: Pending)");
  // Guidance goes through the same gate as messages: its ESC is shown as \x1b.
  failure.add_guidance("hint: the rollout goes on \x1b[2J");
  Captured human;
  const Output out = human.output("deploy", false);
  out.note("note: -a is ignored by deploy");
  out.error(failure);
  EXPECT_EQ(human.out.str(), "");
  EXPECT_EQ(human.err.str(),
            "note: -a is ignored by deploy\n"
            "error: app did not converge (last phase: Pending)\n"
            "hint: the rollout goes on \\x1b[2J\n");

  Captured machine;
  const Output json_out = machine.output("deploy", true);
  json_out.note("note: -a is ignored by deploy");
  json_out.error(failure);
  // Neither the note nor the guidance appears, and nothing else reaches either stream besides the
  // envelope.
  EXPECT_EQ(machine.err.str(),
            "{\"command\":\"deploy\",\"error\":{\"code\":\"timeout\",\"message\":\"app did not converge (last "
            "phase: Pending)\"},\"ok\":false}\n");
}

// Without UTF-8 every human line spells its marks in ASCII; JSON keeps them.
TEST(Output, AnAsciiTerminalGetsAsciiMarks) {
  std::ostringstream out_stream, err_stream;
  // Only the listed marks change: ✓ to OK, ✗ to X, → to ->, · to - and ⚠ to !; "…" is kept, and
  // notes still go to the error stream.
  const Output out("deploy", false, out_stream, err_stream, false);
  out.line("✓ web is Running.");
  out.event("→ deploying web v3 …", Json{{"phase", "deploying"}});
  out.text("✗ one\n");
  out.note("1 rows · ⚠ truncated");
  out.error(CliError::failure("no registry (Admin → Registry)"));
  EXPECT_EQ(out_stream.str(), "OK web is Running.\n-> deploying web v3 …\nX one\n");
  EXPECT_EQ(err_stream.str(), "1 rows - ! truncated\nerror: no registry (Admin -> Registry)\n");

  std::ostringstream json_stream, json_err;
  const Output json_out("deploy", true, json_stream, json_err, false);
  // The ASCII switch touches human text only; JSON data keeps the original mark.
  json_out.success(Json{{"mark", "✓"}});
  EXPECT_EQ(json_stream.str(), "{\"command\":\"deploy\",\"data\":{\"mark\":\"✓\"},\"ok\":true}\n");
}

TEST(ExitCodes, EveryCodeHasItsSlug) {
  const std::pair<Exit, std::string_view> table[] = {
      {Exit::Ok, "ok"},
      {Exit::Failure, "failure"},
      {Exit::Usage, "usage"},
      {Exit::Auth, "auth"},
      {Exit::NotFound, "not_found"},
      {Exit::Conflict, "conflict"},
      {Exit::DeployFailed, "deploy_failed"},
      {Exit::Timeout, "timeout"},
      {Exit::Network, "network"},
      {Exit::Budget, "budget_exhausted"},
  };
  int expected_number = 0;
  // The row order is the number: exit_status must equal each row's position, so Ok is 0 and Budget
  // 9, and a code inserted anywhere shifts every later number.
  for (const auto& [code, name] : table) {
    EXPECT_EQ(slug(code), name);
    EXPECT_EQ(exit_status(code), expected_number++);
  }
  // Each CliError factory must carry its matching code, the one the JSON envelope's slug is taken
  // from.
  EXPECT_EQ(CliError::usage("x").code(), Exit::Usage);
  EXPECT_EQ(CliError::auth("x").code(), Exit::Auth);
  EXPECT_EQ(CliError::failure("x").code(), Exit::Failure);
  EXPECT_EQ(CliError::not_found("x").code(), Exit::NotFound);
  EXPECT_EQ(CliError(Exit::Conflict, "x").code(), Exit::Conflict);
}

}  // namespace
}  // namespace tovak
