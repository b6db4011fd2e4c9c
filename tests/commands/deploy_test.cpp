// deploy and launch against the fake platform. Each poll waits 2 s, so the
// sequences here are as short as the behaviour allows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

constexpr const char* kManifest =
    "app = \"web\"\nproject = \"shop\"\n\n[deploy]\nimage = \"acme/web:1\"\n\n[http]\nport = 8080\n";

class DeployTest : public AppCommandTest {
 protected:
  void SetUp() override {
    AppCommandTest::SetUp();
    sandbox.write_file("app.toml", kManifest);
    platform.on("POST", "/v1/projects/shop/apps",
                CannedResponse{.status = 201, .body = R"({"metadata":{"id":"a1"},"status":{"currentVersion":3}})"});
  }

  void poll_answers(const std::vector<std::string>& statuses) {
    std::vector<CannedResponse> answers;
    for (const auto& status : statuses) answers.push_back(CannedResponse{.body = R"({"status":)" + status + "}"});
    platform.on_sequence("GET", kAppPath, answers);
  }
};

const std::vector<std::string> kConverging = {
    R"({"phase":"Pending","replicasReady":0,"message":"pulling"})",
    R"({"phase":"Pending","replicasReady":0,"message":"pulling"})",
    R"({"phase":"Running","replicasReady":2,"url":"https://web.shop.example"})",
};

TEST_F(DeployTest, FollowsTheAppUntilItRuns) {
  poll_answers(kConverging);
  const auto result = sandbox.run({"deploy", "-a", "other"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "→ deploying web v3 …\n"
            "  Pending (0 ready) — pulling\n"
            "  Running (2 ready)\n"
            "✓ web is Running. URL: https://web.shop.example\n");
  EXPECT_EQ(result.err, "");
  const auto posts = platform.requests_to("POST", "/v1/projects/shop/apps");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body)["spec"]["name"], "web");  // -a never renames the deployed app
  EXPECT_EQ(json::parse(posts[0].body)["spec"]["image"], "acme/web:1");
  EXPECT_EQ(platform.requests_to("GET", kAppPath).size(), 3u);
}

// On a terminal the waiting line shows the platform's phase; it is escaped
// there like every other human line, and only the line's own redraw codes
// stay. `script` gives the run a pseudo-terminal for all three streams.
TEST_F(DeployTest, TheProgressLineOnATerminalEscapesThePhase) {
  poll_answers({R"({"phase":"Pend\u001b]52;c;eA==\u0007\u009bing","replicasReady":0})",
                R"({"phase":"Running","replicasReady":1,"url":"https://web.shop.example"})"});
  sandbox.env()["TERM"] = "xterm";
  const auto result = testing::run_process("/usr/bin/script",
                                           {"-qec", "'" + testing::tovak_binary().string() + "' deploy", "/dev/null"},
                                           {.cwd = sandbox.work(), .env = sandbox.env()});
  ASSERT_EQ(result.exit_code, 0) << result.out;
  EXPECT_THAT(result.out, HasSubstr("\r\x1b[2K⠋ Pend\\x1b]52;c;eA==\\x07\\u009bing · 0s"));
  EXPECT_THAT(result.out, HasSubstr("  Pend\\x1b]52;c;eA==\\x07\\u009bing (0 ready)"));
  EXPECT_THAT(result.out, Not(HasSubstr("\x1b]52")));
  EXPECT_THAT(result.out, Not(HasSubstr("\xC2\x9B")));
}

TEST_F(DeployTest, JsonModePrintsEventsAndOneEnvelope) {
  poll_answers(kConverging);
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
  const Case cases[] = {
      {R"({"phase":"Running","replicasReady":1})", 0, ""},
      {R"({"phase":"Failed","message":"image pull backoff"})", 6, "error: image pull backoff\n"},
      {R"({"phase":"Failed","message":42})", 6, "error: deploy failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    poll_answers({c.status});
    const auto result = sandbox.run({"deploy"});
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err, c.err);
  }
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

  platform.on("GET", kAppPath, CannedResponse{.body = R"({"spec":{}})"});
  result = sandbox.run({"deploy", "--timeout", "-5"});
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_THAT(result.out, HasSubstr("  Unknown (0 ready)\n"));
  EXPECT_EQ(result.err, "error: app did not converge (last phase: Unknown)\n");
}

// "--image=" is the empty image, not a request to take --detach as one.
TEST_F(DeployTest, AnAttachedEmptyImageIsNoImage) {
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
  const auto result = sandbox.run({"deploy", "--timeout", "9999999999", "--json"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(platform.requests_to("GET", kAppPath).size(), 2u);
}

TEST_F(DeployTest, DetachReturnsAfterTheWrite) {
  const auto result = sandbox.run({"deploy", "--detach", "--timeout", "whenever", "--json"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out,
            "{\"data\":{\"app\":\"web\",\"phase\":\"deploying\",\"version\":3},\"event\":\"deploy\"}\n"
            "{\"command\":\"deploy\",\"data\":{\"app\":\"web\",\"detached\":true,\"id\":\"a1\",\"version\":3},\"ok\":"
            "true}\n");
  EXPECT_TRUE(platform.requests_to("GET", kAppPath).empty());
}

TEST_F(DeployTest, FailuresBeforeAndAfterTheWrite) {
  platform.on("POST", "/v1/projects/shop/apps", CannedResponse{.body = R"({"metadata":{"id":7}})"});
  auto result = sandbox.run({"deploy"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "error: deploy response missing id\n");

  platform.on("POST", "/v1/projects/shop/apps", CannedResponse{.status = 409, .body = R"({"detail":"busy"})"});
  EXPECT_EQ(sandbox.run({"deploy"}).exit_code, 5);

  sandbox.write_file("app.toml", "app = \"web\"\nproject = \"shop\"\n");
  result = sandbox.run({"deploy"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "error: no image — set [deploy].image in app.toml or pass --image\n");
  EXPECT_EQ(platform.requests_to("POST", "/v1/projects/shop/apps").size(), 2u);  // none for the last one

  std::filesystem::remove(sandbox.work() / "app.toml");
  result = sandbox.run({"deploy"});
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.err, "error: no app.toml in the current directory (run `tovak init`)\n");
}

TEST_F(DeployTest, LaunchWritesTheManifestThenDeploys) {
  std::filesystem::remove(sandbox.work() / "app.toml");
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
