// The pure pieces of deploy, the lifecycle commands and the capacity commands.
#include <gtest/gtest.h>

#include "app/capacity.hpp"
#include "app/lifecycle.hpp"
#include "deploy/deploy.hpp"

namespace tovak::app {
namespace {

using namespace tovak::deploy;

TEST(Convergence, StatusLineAndTimeout) {
  EXPECT_EQ(convergence_line(Json::parse(R"({"status":{"phase":"Pending","replicasReady":0}})")), "Pending (0 ready)");
  EXPECT_EQ(convergence_line(Json::parse(R"({"status":{"phase":"Rolling","replicasReady":1,"message":"pulling"}})")),
            "Rolling (1 ready) — pulling");
  EXPECT_EQ(convergence_line(Json::parse(R"({"status":{"phase":5,"replicasReady":1.5,"message":""}})")),
            "Unknown (0 ready)");
  EXPECT_EQ(convergence_line(Json::parse("[]")), "Unknown (0 ready)");

  EXPECT_EQ(deploy_timeout("5m").count(), 300);
  EXPECT_EQ(deploy_timeout("90").count(), 90);
  EXPECT_EQ(deploy_timeout("0s").count(), 1);
  EXPECT_EQ(deploy_timeout("-3m").count(), 1);
  EXPECT_EQ(deploy_timeout("soon").count(), 300);
  EXPECT_EQ(deploy_timeout("").count(), 300);

  EXPECT_EQ(progress_text("Pending", std::chrono::seconds(12), 0), "⠋ Pending · 12s");
  EXPECT_EQ(progress_text("Pend\x1b]52;c;eA==\x07", std::chrono::seconds(1), 0), "⠋ Pend\\x1b]52;c;eA==\\x07 · 1s");
  EXPECT_NE(progress_text("Pending", std::chrono::seconds(12), 1), progress_text("Pending", std::chrono::seconds(12), 0));
}

TEST(DeployDeadline, SaturatesWhereTheClockEnds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(deploy_deadline(now, std::chrono::seconds(300)), now + std::chrono::seconds(300));
  // Timeouts the grammar lets through that overflow nanoseconds: never reached.
  for (const char* timeout : {"9999999999", "3000000h", "9223372036854775807"}) {
    const Clock::time_point deadline = deploy_deadline(now, deploy_timeout(timeout));
    EXPECT_EQ(deadline, Clock::time_point::max()) << timeout;
    EXPECT_GT(deadline, now) << timeout;
  }
  // Right at the edge of the clock's range.
  const Clock::time_point late = Clock::time_point::max() - std::chrono::seconds(10);
  EXPECT_EQ(deploy_deadline(late, std::chrono::seconds(5)), late + std::chrono::seconds(5));
  EXPECT_EQ(deploy_deadline(late, std::chrono::seconds(11)), Clock::time_point::max());
}

TEST(ProgressLine, OnlyForATerminalThatAsksForNothingPlain) {
  struct Case {
    ProgressEnvironment env;
    bool terminal;
    bool enabled;
  };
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

TEST(StatusLines, ValuesStartInTheEleventhColumnWithDefaults) {
  EXPECT_EQ(status_lines("web", Json::parse(R"({"spec":{"replicas":2},"status":{"phase":"Running","currentVersion":4,
              "replicasReady":2,"url":"https://web.example","message":"ok"}})")),
            "app:      web\nphase:    Running\nversion:  v4\nreplicas: 2/2\nurl:      https://web.example\nmessage:  ok");
  EXPECT_EQ(status_lines("web", Json::parse(R"({"spec":{"replicas":3}})")),
            "app:      web\nphase:    ?\nversion:  v0\nreplicas: 0/3");
}

TEST(ReleaseLine, PadsVersionAndOutcomeWithoutCutting) {
  EXPECT_EQ(release_line(Json::parse(R"({"version":12,"outcome":"ok","image":"acme/api:1","createdBy":"ada"})")),
            "v12  ok         acme/api:1  ada");
  EXPECT_EQ(release_line(Json::parse(R"({"version":1234,"outcome":"superseded-by-x","image":"i","createdBy":"b"})")),
            "v1234 superseded-by-x i  b");
  EXPECT_EQ(release_line(Json::parse(R"({"outcome":"ünïcode"})")), "v0   ünïcode      ");
  EXPECT_EQ(release_line(Json::parse("{}")), "v0   ?            ");
}

TEST(Sizes, TableColumnsLineUpUnderTheirHeaders) {
  const auto lines = size_table_lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "SIZE           vCPU     MEMORY");
  EXPECT_EQ(lines[1], "nano-1         100m      128Mi");
  EXPECT_EQ(lines[6], "large-1       4000m     4096Mi");
  for (const auto& line : lines) EXPECT_EQ(line.size(), lines[0].size());
}

TEST(ScalePatch, CatalogValuesOnlyForKnownSizes) {
  cmd::Scale args;
  args.size = "small-2";
  EXPECT_EQ(scale_patch(args), Json::parse(R"({"size":"small-2","cpuMillis":500,"memoryMb":512})"));
  args.size = "huge-9";
  EXPECT_EQ(scale_patch(args), Json::parse(R"({"size":"huge-9"})"));
  args.size.reset();
  args.replicas = 0;
  EXPECT_EQ(scale_patch(args), Json::parse(R"({"replicas":0})"));
}

TEST(RunSpec, DropsOnlyLeadingDoubleDashes) {
  const auto command_of = [](std::vector<std::string> words) {
    cmd::Run args;
    args.command = std::move(words);
    return run_spec(args)["command"];
  };
  EXPECT_EQ(command_of({"--", "echo", "hi"}), Json::parse(R"(["echo","hi"])"));
  EXPECT_EQ(command_of({"--", "--", "x"}), Json::parse(R"(["x"])"));
  EXPECT_EQ(command_of({"echo", "--", "hi"}), Json::parse(R"(["echo","--","hi"])"));
  EXPECT_EQ(command_of({}), Json::array());
  cmd::Run with_image;
  with_image.image = "acme/migrate:2";
  EXPECT_EQ(run_spec(with_image), Json::parse(R"({"command":[],"image":"acme/migrate:2"})"));
  EXPECT_FALSE(run_spec(cmd::Run{}).contains("image"));

  EXPECT_EQ(run_line(Json::parse(R"({"name":"migrate-1","status":"Succeeded"})")),
            "migrate-1                    Succeeded");
  EXPECT_EQ(run_line(Json::parse(R"({"name":7})")), "                             ?");
}

}  // namespace
}  // namespace tovak::app
