// deploy and launch against the fake platform. Each poll waits 2 s, so the
// sequences here are as short as the behaviour allows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/logged_in.hpp"

namespace tovak {
namespace {

using nlohmann::json;
using testing::AppCommandTest;
using testing::CannedResponse;
using ::testing::HasSubstr;
using ::testing::Not;

// A minimal manifest: app web in project shop, with an image and an HTTP port. It has no [scale]
// section, and the live line then counts 1 wanted replica.
constexpr const char* kManifest =
    "app = \"web\"\nproject = \"shop\"\n\n[deploy]\nimage = \"acme/web:1\"\n\n[http]\nport = 8080\n";

class DeployTest : public AppCommandTest {
 protected:
  // Every test starts with this manifest in the working directory and a POST answered with 201, id
  // a1 and currentVersion 3, which is why the output speaks of v3.
  void SetUp() override {
    AppCommandTest::SetUp();
    sandbox.write_file("app.toml", kManifest);
    platform.on("POST", "/v1/projects/shop/apps",
                CannedResponse{.status = 201, .body = R"({"metadata":{"id":"a1"},"status":{"currentVersion":3}})"});
  }

  // A shell command run on a terminal: `script` gives it a pseudo-terminal
  // for all three streams, so standard output and error arrive together.
  testing::ProcessResult run_on_terminal(const std::string& command) {
    // Nothing is stripped here, so lines end in CR LF and both streams arrive mixed in result.out.
    return testing::run_process("/usr/bin/script", {"-qec", command, "/dev/null"},
                                {.cwd = sandbox.work(), .env = sandbox.env()});
  }

  // Each raw status is wrapped as {"status": ...}, and the wrapped answers are served in order to
  // successive GETs of kAppPath.
  void poll_answers(const std::vector<std::string>& statuses) {
    std::vector<CannedResponse> answers;
    for (const auto& status : statuses) answers.push_back(CannedResponse{.body = R"({"status":)" + status + "}"});
    platform.on_sequence("GET", kAppPath, answers);
  }
};

// What people read after a deploy of v3 stops without running.
const std::string kGoesOnHint = "hint: the rollout goes on — watch it with `tovak status` or `tovak events -f`\n";
// Printed after a failed deploy in human output.
const std::string kFailedHint =
    "hint: `tovak logs --since 15m` shows more; fix the cause and run `tovak deploy` again, or `tovak rollback` to the "
    "version before\n";

// Two identical Pending answers, then Running with a URL: three GETs in all.
const std::vector<std::string> kConverging = {
    R"({"phase":"Pending","replicasReady":0,"message":"pulling"})",
    R"({"phase":"Pending","replicasReady":0,"message":"pulling"})",
    R"({"phase":"Running","replicasReady":2,"url":"https://web.shop.example"})",
};

TEST_F(DeployTest, FollowsTheAppUntilItRuns) {
  poll_answers(kConverging);
  // -a other renames nothing. The app from app.toml is deployed, and a note says -a was ignored.
  // The two Pending polls print a single line because an unchanged status is not repeated.
  const auto result = sandbox.run({"deploy", "-a", "other"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "→ deploying web v3 …\n"
            "  Pending (0 ready) — pulling\n"
            "  Running (2 ready)\n"
            "✓ web is Running. URL: https://web.shop.example\n");
  EXPECT_EQ(result.err, "note: -a is ignored by deploy; app.toml deploys 'web'\n");
  const auto posts = platform.requests_to("POST", "/v1/projects/shop/apps");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body)["spec"]["name"], "web");  // -a never renames the deployed app
  EXPECT_EQ(json::parse(posts[0].body)["spec"]["image"], "acme/web:1");
  // One GET per answer, and polling stops at Running.
  EXPECT_EQ(platform.requests_to("GET", kAppPath).size(), 3u);
}

// On a terminal the waiting line shows the platform's phase; it is escaped
// there like every other human line, and only the line's own redraw codes
// stay. `script` gives the run a pseudo-terminal for all three streams.
TEST_F(DeployTest, TheProgressLineOnATerminalEscapesThePhase) {
  // The phase holds an escape sequence, a BEL and the C1 control U+009B. Each must appear as
  // visible escape text.
  poll_answers({R"({"phase":"Pend\u001b]52;c;eA==\u0007\u009bing","replicasReady":0})",
                R"({"phase":"Running","replicasReady":1,"url":"https://web.shop.example"})"});
  sandbox.env()["TERM"] = "xterm";
  const auto result = testing::run_process("/usr/bin/script",
                                           {"-qec", "'" + testing::tovak_binary().string() + "' deploy", "/dev/null"},
                                           {.cwd = sandbox.work(), .env = sandbox.env()});
  ASSERT_EQ(result.exit_code, 0) << result.out;
  // CR followed by ESC[2K clears and redraws the live line: spinner frame, escaped phase, ready
  // over wanted replicas, then elapsed time.
  EXPECT_THAT(result.out, HasSubstr("\r\x1b[2K⠋ Pend\\x1b]52;c;eA==\\x07\\u009bing 0/1 ready · 0s"));
  // The settled line for the same phase is escaped the same way.
  EXPECT_THAT(result.out, HasSubstr("  Pend\\x1b]52;c;eA==\\x07\\u009bing (0 ready)"));
  EXPECT_THAT(result.out, Not(HasSubstr("\x1b]52")));
  // C2 9B is U+009B encoded in UTF-8; neither raw control may reach the terminal.
  EXPECT_THAT(result.out, Not(HasSubstr("\xC2\x9B")));
}

// The binary path in single quotes, for use inside a shell line.
std::string quoted_tovak() { return "'" + testing::tovak_binary().string() + "'"; }

TEST_F(DeployTest, ALocaleWithoutUtf8GetsAsciiMarksAndSpinner) {
  poll_answers({R"({"phase":"Pending","replicasReady":0})", R"({"phase":"Running","replicasReady":1})"});
  sandbox.env()["TERM"] = "xterm";
  // With LANG=C the marks turn into ->, OK, the | spinner frame and a - separator. Only →, ✓, ⠋
  // and · are checked for absence, so the … after v3 is still expected.
  sandbox.env()["LANG"] = "C";
  const auto result = run_on_terminal(quoted_tovak() + " deploy");
  ASSERT_EQ(result.exit_code, 0) << result.out;
  EXPECT_THAT(result.out, HasSubstr("-> deploying web v3 …\r\n"));
  EXPECT_THAT(result.out, HasSubstr("\r\x1b[2K| Pending 0/1 ready - 0s"));
  EXPECT_THAT(result.out, HasSubstr("OK web is Running.\r\n"));
  for (const char* mark : {"→", "✓", "⠋", "·"}) EXPECT_THAT(result.out, Not(HasSubstr(mark))) << mark;
}

// Ctrl-C ends the wait as it always did, but wipes the live line first and
// says that the platform carries on.
TEST_F(DeployTest, CtrlCWipesTheLiveLineAndSaysTheRolloutGoesOn) {
  // One Starting answer with one replica ready, against [scale] replicas = 3, so the live line
  // reads 1/3.
  poll_answers({R"({"phase":"Starting","replicasReady":1})"});
  sandbox.write_file("app.toml", std::string(kManifest) + "\n[scale]\nreplicas = 3\n");
  sandbox.env()["TERM"] = "xterm";
  // timeout sends SIGINT after 4 s, and --preserve-status passes on tovak's own status. 130 is 128
  // plus 2, the number of SIGINT.
  const auto result = run_on_terminal("timeout --preserve-status -s INT 4 " + quoted_tovak() + " deploy");
  EXPECT_EQ(result.exit_code, 130) << result.out;
  EXPECT_THAT(result.out, HasSubstr("\r\x1b[2K⠋ Starting 1/3 ready · 0s"));
  // The output must end by clearing the live line and printing the hint. The hint's own newline is
  // cut from the expected text because the terminal writes it as CR LF.
  EXPECT_TRUE(result.out.ends_with("\r\x1b[2K" + kGoesOnHint.substr(0, kGoesOnHint.size() - 1) + "\r\n")) << result.out;
}

TEST_F(DeployTest, AFailureIsSaidOnceThenWhatTheAppLoggedAndTheNextStep) {
  poll_answers({R"({"phase":"Pending","replicasReady":0})",
                R"({"phase":"Failed","replicasReady":0,"message":"container exited with code 1"})"});
  // Newest first, as the platform sends them: its own narration, then eleven
  // lines of the app, of which the newest ten are shown.
  constexpr long long kNineOClock = 1709283600;  // 2024-03-01T09:00:00Z
  // createdAt is in nanoseconds, seconds times 1e9. The first row is the reconciler's narration at
  // 09:00:12, and it is not among the app lines shown.
  std::string rows = R"([{"id":"n","createdAt":)" + std::to_string((kNineOClock + 12) * 1'000'000'000LL) +
                     R"(,"level":"error","component":"reconciler","message":"Failed: container exited with code 1"})";
  // Adds rows c11 down to c1, newest first, each stamped 09:00:<n>.
  for (int second = 11; second >= 1; --second) {
    rows += R"(,{"id":"c)" + std::to_string(second) + R"(","createdAt":)" +
            std::to_string((kNineOClock + second) * 1'000'000'000LL) +
            R"(,"level":"info","process":"web","instance":0,"component":null,"message":"line )" +
            std::to_string(second) + "\"}";
  }
  platform.on("GET", "/v1/logs", CannedResponse{.body = rows + "]"});

  // The wall clock in nanoseconds before the run, used as the lower bound for the since parameter.
  const long long before_ns = static_cast<long long>(std::time(nullptr)) * 1'000'000'000LL;
  auto result = sandbox.run({"deploy"});
  EXPECT_EQ(result.exit_code, 6);
  // Standard output carries only the progress; the failure message itself appears once, on
  // standard error.
  EXPECT_EQ(result.out, "→ deploying web v3 …\n  Pending (0 ready)\n  Failed (0 ready)\n");
  std::string expected_err =
      "error: container exited with code 1\n"
      "last lines logged by web during the deploy of v3:\n";
  // The ten newest app lines, c2 to c11, oldest first, each with its level padded to a column and
  // then process/instance.
  for (int second = 2; second <= 11; ++second) {
    expected_err += "  09:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) +
                    " INFO   web/0          line " + std::to_string(second) + "\n";
  }
  EXPECT_EQ(result.err, expected_err + kFailedHint);
  // The app's lines since the deploy was sent.
  const auto queries = platform.requests_to("GET", "/v1/logs");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_THAT(queries[0].query, HasSubstr("scope=app&scopeId=shop&app=web&"));
  // std::stoll reads the digits after since= and stops at any & that follows.
  const std::string since = queries[0].query.substr(queries[0].query.find("since=") + 6);
  // since must lie between one second before the run began and the end of the run.
  EXPECT_GE(std::stoll(since), before_ns - 1'000'000'000LL);
  EXPECT_LE(std::stoll(since), static_cast<long long>(std::time(nullptr)) * 1'000'000'000LL);

  // Machines get the envelope alone, and the platform no log query.
  result = sandbox.run({"deploy", "--json"});
  EXPECT_EQ(result.exit_code, 6);
  EXPECT_EQ(result.err,
            "{\"command\":\"deploy\",\"error\":{\"code\":\"deploy_failed\",\"message\":\"container exited with "
            "code 1\"},\"ok\":false}\n");
  EXPECT_THAT(result.out, HasSubstr(R"({"data":{"message":"container exited with code 1","phase":"Failed")"));
  EXPECT_EQ(platform.requests_to("GET", "/v1/logs").size(), 1u);
}

// The lines are a courtesy: a log store that fails or keeps the client
// waiting changes neither the exit code nor the rest of the story.
TEST_F(DeployTest, TheLastLinesNeverHoldTheFailureBack) {
  // One log line to offer; each answer below must leave the failure report as it would be with no
  // lines.
  const std::string line = R"([{"id":"c1","createdAt":1,"level":"error","process":"web","message":"boom"}])";
  // A log-store error, and a reply held back for 30 s. The expected standard error has no lines
  // from either.
  const CannedResponse answers[] = {
      {.status = 500, .body = R"({"detail":"log store down"})"},
      {.body = line, .delay = std::chrono::seconds(30)},
  };
  for (const CannedResponse& answer : answers) {
    poll_answers({R"({"phase":"Failed","message":"crashed"})"});
    platform.on("GET", "/v1/logs", answer);
    const auto result = sandbox.run({"deploy"});
    EXPECT_EQ(result.exit_code, 6);
    // Both times the exit and the text match: there is no section of last lines, and the hint
    // follows the error directly.
    EXPECT_EQ(result.err, "error: crashed\n" + kFailedHint);
  }
}

TEST_F(DeployTest, IgnoredChoicesAndKeysAreSaidToPeople) {
  poll_answers({R"({"phase":"Running","replicasReady":1})"});
  sandbox.write_file("app.toml", std::string(kManifest) + "\n[scale]\nreplica = 2\n");
  // An unknown key gets a did-you-mean, -a naming another app gets a note, and a --timeout that is
  // not a duration gets a warning and the 300 s wait, in that order.
  auto result = sandbox.run({"deploy", "-a", "api", "--timeout", "10x"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err,
            "warning: unknown key scale.replica — did you mean scale.replicas?\n"
            "note: -a is ignored by deploy; app.toml deploys 'web'\n"
            "warning: --timeout '10x' is not a duration (such as 90, 90s, 5m or 2h) — waiting 300s\n");

  // Nothing was ignored: -a names the manifest's app, and a detached deploy
  // has no wait for --timeout to set.
  result = sandbox.run({"deploy", "-a", "web", "--timeout", "10x", "--detach", "--project", "shop"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err,
            "warning: unknown key scale.replica — did you mean scale.replicas?\n"
            "hint: the rollout goes on in the background — follow it with `tovak events -f --project shop` or check "
            "`tovak status --project shop`\n");

  // In JSON mode none of these notes or warnings reach standard error.
  result = sandbox.run({"deploy", "--json", "-a", "api", "--timeout", "10x"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(result.out, HasSubstr(R"({"command":"deploy","data":{"app":"web",)"));

  std::filesystem::remove(sandbox.work() / "app.toml");
  // launch without app.toml also notes that -a was ignored.
  result =
      sandbox.run({"launch", "--name", "web", "--image", "acme/web:1", "-a", "api", "--project", "shop", "--detach"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(result.err, HasSubstr("note: -a is ignored by launch; app.toml deploys 'web'\n"));
}

TEST_F(DeployTest, JsonModePrintsEventsAndOneEnvelope) {
  poll_answers(kConverging);
  // Pending appears once despite two identical answers. message is an empty string where the
  // status had none, and the final envelope carries id, phase, url and version. --image replaces
  // the manifest's image in the POST.
  const auto result = sandbox.run({"deploy", "--json", "--image", "acme/web:2"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "{\"data\":{\"app\":\"web\",\"phase\":\"deploying\",\"version\":3},\"event\":\"deploy\"}\n"
            "{\"data\":{\"message\":\"pulling\",\"phase\":\"Pending\",\"replicasReady\":0},\"event\":\"deploy\"}\n"
            "{\"data\":{\"message\":\"\",\"phase\":\"Running\",\"replicasReady\":2},\"event\":\"deploy\"}\n"
            "{\"command\":\"deploy\",\"data\":{\"app\":\"web\",\"id\":\"a1\",\"phase\":\"Running\",\"url\":"
            "\"https://web.shop.example\",\"version\":3},\"ok\":true}\n");
  EXPECT_EQ(json::parse(platform.requests_to("POST", "/v1/projects/shop/apps")[0].body)["spec"]["image"], "acme/web:2");
}

TEST_F(DeployTest, SettledOutcomesOnTheFirstPoll) {
  struct Case {
    std::string status;
    int exit_code;
    std::string err;
  };
  // A message that is not a string falls back to the text "deploy failed".
  const Case cases[] = {
      {R"({"phase":"Running","replicasReady":1})", 0, ""},
      {R"({"phase":"Failed","message":"image pull backoff"})", 6, "error: image pull backoff\n" + kFailedHint},
      {R"({"phase":"Failed","message":42})", 6, "error: deploy failed\n" + kFailedHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    poll_answers({c.status});
    const auto result = sandbox.run({"deploy"});
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err, c.err);
  }
  // For Running without a URL, the human line ends after "Running." and JSON gives url as null.
  poll_answers({R"({"phase":"Running"})"});
  EXPECT_THAT(sandbox.run({"deploy"}).out, HasSubstr("✓ web is Running.\n"));
  EXPECT_THAT(sandbox.run({"deploy", "--json"}).out, HasSubstr("\"url\":null"));
}

TEST_F(DeployTest, TheDeadlineEndsTheWaitAfterALastPoll) {
  // "running" is not "Running"; a zero timeout still allows one pause.
  poll_answers({R"({"phase":"running","replicasReady":1})"});
  auto result = sandbox.run({"deploy", "--timeout", "0s", "--json"});
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_EQ(result.err,
            "{\"command\":\"deploy\",\"error\":{\"code\":\"timeout\",\"message\":\"app did not converge (last phase: "
            "running)\"},\"ok\":false}\n");
  EXPECT_EQ(platform.requests_to("GET", kAppPath).size(), 2u);

  // A response with no status field reads as phase Unknown with 0 ready. A negative timeout also
  // ends in exit 7, followed by the hint that the rollout goes on.
  platform.on("GET", kAppPath, CannedResponse{.body = R"({"spec":{}})"});
  result = sandbox.run({"deploy", "--timeout", "-5"});
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_THAT(result.out, HasSubstr("  Unknown (0 ready)\n"));
  EXPECT_EQ(result.err, "error: app did not converge (last phase: Unknown)\n" + std::string(kGoesOnHint));
}

// "--image=" is the empty image, not a request to take --detach as one.
TEST_F(DeployTest, AnAttachedEmptyImageIsNoImage) {
  // The empty attached value counts as no image: usage exit 2, and no POST is made.
  const auto result = sandbox.run({"deploy", "--image=", "--detach", "--json"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(json::parse(result.err)["error"]["message"], "no image — set [deploy].image in app.toml or pass --image");
  EXPECT_TRUE(platform.requests_to("POST", "/v1/projects/shop/apps").empty());
}

// A timeout beyond what the clock can count never passes: the wait goes on
// until the app settles.
TEST_F(DeployTest, ATimeoutTooLongForTheClockIsNoDeadline) {
  poll_answers({R"({"phase":"Pending"})", R"({"phase":"Running"})"});
  // Polling goes on past the first Pending answer and ends on Running after two GETs, with exit 0.
  const auto result = sandbox.run({"deploy", "--timeout", "9999999999", "--json"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(platform.requests_to("GET", kAppPath).size(), 2u);
}

TEST_F(DeployTest, DetachReturnsAfterTheWrite) {
  // With --detach an unusable --timeout goes unreported, no GET is made, and the envelope carries
  // detached: true and no phase.
  const auto result = sandbox.run({"deploy", "--detach", "--timeout", "whenever", "--json"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out,
            "{\"data\":{\"app\":\"web\",\"phase\":\"deploying\",\"version\":3},\"event\":\"deploy\"}\n"
            "{\"command\":\"deploy\",\"data\":{\"app\":\"web\",\"detached\":true,\"id\":\"a1\",\"version\":3},\"ok\":"
            "true}\n");
  EXPECT_TRUE(platform.requests_to("GET", kAppPath).empty());
}

TEST_F(DeployTest, FailuresBeforeAndAfterTheWrite) {
  // An id that is a number rather than a string counts as missing: exit 1, after the POST was
  // made.
  platform.on("POST", "/v1/projects/shop/apps", CannedResponse{.body = R"({"metadata":{"id":7}})"});
  auto result = sandbox.run({"deploy"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "error: deploy response missing id\n");

  platform.on("POST", "/v1/projects/shop/apps", CannedResponse{.status = 409, .body = R"({"detail":"busy"})"});
  // A 409 from the platform gives exit 5.
  EXPECT_EQ(sandbox.run({"deploy"}).exit_code, 5);

  sandbox.write_file("app.toml", "app = \"web\"\nproject = \"shop\"\n");
  // A manifest without an image fails with exit 2 before any POST, so the count stays at two.
  result = sandbox.run({"deploy"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "error: no image — set [deploy].image in app.toml or pass --image\n");
  EXPECT_EQ(platform.requests_to("POST", "/v1/projects/shop/apps").size(), 2u);  // none for the last one

  std::filesystem::remove(sandbox.work() / "app.toml");
  result = sandbox.run({"deploy"});
  // A missing app.toml gives exit 4.
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.err, "error: no app.toml in the current directory (run `tovak init`)\n");
}

TEST_F(DeployTest, LaunchWritesTheManifestThenDeploys) {
  std::filesystem::remove(sandbox.work() / "app.toml");
  // With --json, launch first prints an envelope for the written manifest (kind web), then the
  // deploy event and envelope, both under the command name launch.
  const auto result =
      sandbox.run({"launch", "--name", "web", "--image", "acme/web:9", "--detach", "--json", "--project", "shop"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "{\"command\":\"launch\",\"data\":{\"app\":\"web\",\"file\":\"app.toml\",\"kind\":\"web\"},\"ok\":true}\n"
            "{\"data\":{\"app\":\"web\",\"phase\":\"deploying\",\"version\":3},\"event\":\"launch\"}\n"
            "{\"command\":\"launch\",\"data\":{\"app\":\"web\",\"detached\":true,\"id\":\"a1\",\"version\":3},\"ok\":"
            "true}\n");
  EXPECT_EQ(json::parse(platform.requests_to("POST", "/v1/projects/shop/apps")[0].body)["spec"]["image"], "acme/web:9");
  EXPECT_TRUE(std::filesystem::exists(sandbox.work() / "app.toml"));

  // A second launch finds the manifest and deploys nothing.
  const auto again = sandbox.run({"launch", "--name", "web", "--project", "shop"});
  EXPECT_EQ(again.exit_code, 5);
  EXPECT_EQ(again.err, "error: app.toml already exists (edit it, or delete it to re-init)\n");
  EXPECT_EQ(platform.requests_to("POST", "/v1/projects/shop/apps").size(), 1u);
}

}  // namespace
}  // namespace tovak
