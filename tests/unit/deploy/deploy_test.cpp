// The pure pieces of deploy and launch: the convergence line, the deadline and
// the progress line.
#include "deploy/deploy.hpp"

#include <gtest/gtest.h>

namespace tovak::deploy {
namespace {

// A phase counts only as a string and a ready count only as an integer, so a numeric phase, a
// count of 1.5 or a non-object answer fall back to Unknown and 0; an empty message adds no dash.
TEST(Convergence, StatusLineAndTimeout) {
  EXPECT_EQ(convergence_line(Json::parse(R"({"status":{"phase":"Pending","replicasReady":0}})")), "Pending (0 ready)");
  EXPECT_EQ(convergence_line(Json::parse(R"({"status":{"phase":"Rolling","replicasReady":1,"message":"pulling"}})")),
            "Rolling (1 ready) — pulling");
  EXPECT_EQ(convergence_line(Json::parse(R"({"status":{"phase":5,"replicasReady":1.5,"message":""}})")),
            "Unknown (0 ready)");
  EXPECT_EQ(convergence_line(Json::parse("[]")), "Unknown (0 ready)");

  // A bare number is seconds and 5m is 5 × 60 = 300; zero and negative durations are raised to 1
  // second, and text that is no duration, the empty string included, falls back to 300.
  EXPECT_EQ(deploy_timeout("5m").count(), 300);
  EXPECT_EQ(deploy_timeout("90").count(), 90);
  EXPECT_EQ(deploy_timeout("0s").count(), 1);
  EXPECT_EQ(deploy_timeout("-3m").count(), 1);
  EXPECT_EQ(deploy_timeout("soon").count(), 300);
  EXPECT_EQ(deploy_timeout("").count(), 300);

  // The warning appears only for text that fails to parse as a duration, and it names the 300
  // second fallback that is used instead.
  EXPECT_EQ(timeout_warning("10x"),
            "warning: --timeout '10x' is not a duration (such as 90, 90s, 5m or 2h) — waiting 300s");
  EXPECT_EQ(timeout_warning("90"), std::nullopt);
  EXPECT_EQ(timeout_warning("-3m"), std::nullopt);  // a duration, raised to 1 s without a word
}

TEST(ProgressLine, ShowsTheReadyCountClimbing) {
  using std::chrono::seconds;
  // Arguments are phase, ready, desired, elapsed time, spinner frame and whether UTF-8 may be
  // drawn; with desired at 0 the /total part is left out.
  EXPECT_EQ(progress_text("Starting", 1, 3, seconds(3), 0, true), "⠋ Starting 1/3 ready · 3s");
  EXPECT_EQ(progress_text("Pending", 0, 0, seconds(12), 0, true), "⠋ Pending 0 ready · 12s");
  // The phase is escaped as terminal_safe escapes it, so an embedded OSC 52 sequence prints as
  // plain text.
  EXPECT_EQ(progress_text("Pend\x1b]52;c;eA==\x07", 0, 1, seconds(1), 0, true),
            "⠋ Pend\\x1b]52;c;eA==\\x07 0/1 ready · 1s");
  EXPECT_NE(progress_text("Pending", 0, 1, seconds(12), 1, true), progress_text("Pending", 0, 1, seconds(12), 0, true));
  // Without UTF-8: an ASCII spinner and separator.
  EXPECT_EQ(progress_text("Starting", 1, 3, seconds(3), 0, false), "| Starting 1/3 ready - 3s");
  // Frame 0 draws | and frame 3 draws a backslash, so the ASCII spinner turns with the frame
  // number.
  EXPECT_EQ(progress_text("Starting", 1, 3, seconds(3), 3, false), "\\ Starting 1/3 ready - 3s");
}

TEST(DeployDeadline, SaturatesWhereTheClockEnds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(deploy_deadline(now, std::chrono::seconds(300)), now + std::chrono::seconds(300));
  // Timeouts the grammar lets through that overflow nanoseconds: never reached.
  for (const char* timeout : {"9999999999", "3000000h", "9223372036854775807"}) {
    // Held as int64 nanoseconds, a duration ends near 9.22e9 seconds; 9999999999 s or 3000000 h
    // (1.08e10 s) cannot be added, so the deadline saturates at the clock's maximum instead of
    // wrapping into the past.
    const Clock::time_point deadline = deploy_deadline(now, deploy_timeout(timeout));
    EXPECT_EQ(deadline, Clock::time_point::max()) << timeout;
    EXPECT_GT(deadline, now) << timeout;
  }
  // Right at the edge of the clock's range.
  const Clock::time_point late = Clock::time_point::max() - std::chrono::seconds(10);
  EXPECT_EQ(deploy_deadline(late, std::chrono::seconds(5)), late + std::chrono::seconds(5));
  // late plus 11 s lies 1 s past the maximum and saturates, while plus 5 s still fits and is added
  // exactly.
  EXPECT_EQ(deploy_deadline(late, std::chrono::seconds(11)), Clock::time_point::max());
}

TEST(ProgressLine, OnlyForATerminalThatAsksForNothingPlain) {
  struct Case {
    ProgressEnvironment env;
    bool terminal;
    bool enabled;
  };
  // The fields are NO_COLOR, TERM and CI in that order; the line is on only for a terminal whose
  // TERM is set, non-empty and not dumb, with NO_COLOR and CI each unset or empty.
  const Case cases[] = {
      {{std::nullopt, "xterm-256color", std::nullopt}, true, true},
      {{std::nullopt, "xterm-256color", std::nullopt}, false, false},  // a pipe or a file
      {{"1", "xterm", std::nullopt}, true, false},                     // NO_COLOR
      {{"", "xterm", std::nullopt}, true, true},                       // ... set to nothing counts as unset
      {{std::nullopt, "dumb", std::nullopt}, true, false},
      {{std::nullopt, std::nullopt, std::nullopt}, true, false},  // no TERM
      {{std::nullopt, "", std::nullopt}, true, false},
      {{std::nullopt, "xterm", "true"}, true, false},  // CI
      {{std::nullopt, "xterm", ""}, true, true},
  };
  for (const auto& [env, terminal, enabled] : cases) {
    EXPECT_EQ(progress_line_enabled(env, terminal), enabled)
        << env.no_color.value_or("(unset)") << " " << env.term.value_or("(unset)") << " " << env.ci.value_or("(unset)")
        << " " << terminal;
  }
}

}  // namespace
}  // namespace tovak::deploy
