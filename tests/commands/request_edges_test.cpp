// Where requests go and what counts as an answer, through the binary: dot
// segments in names and ids, answers that break off or never end, a login
// that outlives its session token, and an --api that a saved login overrides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/jwt.hpp"
#include "support/logged_in.hpp"
#include "support/saved_login.hpp"

namespace tovak {
namespace {

using nlohmann::json;
using testing::AppCommandTest;
using testing::CannedResponse;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRequest;
using ::testing::StartsWith;

using RequestEdgesTest = AppCommandTest;

// ---- Dot segments

TEST_F(RequestEdgesTest, DotSegmentsStayInsideTheSegmentTheyFill) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string app_id;  // the id the platform lists for "web"
    std::string method;
    std::string path;  // the request that must be sent
  };
  const std::vector<Case> cases = {
      {"status, project ..", {"status", "--project", "..", "-a", "web"}, "a1", "GET", "/v1/projects/%2E%2E/apps"},
      {"status, project .", {"status", "--project", ".", "-a", "web"}, "a1", "GET", "/v1/projects/%2E/apps"},
      {"destroy, app id ..",
       {"destroy", "--yes", "--project", "shop", "-a", "web"},
       "..",
       "DELETE",
       "/v1/projects/shop/apps/%2E%2E"},
      {"status, app id .", {"status", "--project", "shop", "-a", "web"}, ".", "GET", "/v1/projects/shop/apps/%2E"},
      {"secrets list, project ..",
       {"secrets", "list", "--project", "..", "-a", "web"},
       "a1",
       "GET",
       "/v1/projects/%2E%2E/secrets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform.on("GET", "/v1/projects/shop/apps",
                CannedResponse{.body = R"([{"spec":{"name":"web"},"metadata":{"id":)" + json(c.app_id).dump() + "}}]"});
    const std::size_t before = platform.requests().size();
    sandbox.run(c.args);
    const std::vector<RecordedRequest> all = platform.requests();
    ASSERT_GT(all.size(), before);
    const std::vector<RecordedRequest> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    const auto is_expected = [&](const RecordedRequest& r) { return r.method == c.method && r.path == c.path; };
    EXPECT_TRUE(std::ranges::any_of(sent, is_expected))
        << "last request: " << sent.back().method << " " << sent.back().path;
    for (const RecordedRequest& request : sent) {
      EXPECT_THAT(request.path, Not(HasSubstr("/.")));
      EXPECT_FALSE(request.path.ends_with("/")) << request.path;
    }
  }
}

TEST_F(RequestEdgesTest, ASecretWithADotSegmentIdIsTheOneChanged) {
  platform.on("GET", "/v1/projects/shop/secrets",
              CannedResponse{.body = R"([{"spec":{"name":"app-web","keys":["A","B"]},"metadata":{"id":".."}}])"});
  platform.on("POST", "/v1/projects/shop/secrets/%2E%2E/reveal",
              CannedResponse{.body = R"({"data":{"A":"1","B":"2"}})"});
  platform.on("PATCH", "/v1/projects/shop/secrets/%2E%2E", CannedResponse{.body = "{}"});
  const auto result = run_for_app({"secrets", "unset", "A"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto patches = platform.requests_to("PATCH", "/v1/projects/shop/secrets/%2E%2E");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(json::parse(patches[0].body)["spec"]["data"], json({{"B", "2"}}));
}

// ---- Incomplete and oversized answers

struct BrokenAnswer {
  const char* what;
  CannedResponse answer;
  int exit_code;
  const char* message;  // the start of the human error line
};

TEST_F(RequestEdgesTest, AnAnswerIsCompleteOrAFailure) {
  const BrokenAnswer answers[] = {
      {"head cut after the status line",
       {.raw_reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"},
       8,
       "error: request failed: request to 127.0.0.1 failed: the answer ended inside its headers"},
      {"no head at all", {.raw_reply = "HTTP/1.1 2"}, 8, "error: request failed: "},
      {"2xx body cut", {.raw_reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[]"}, 8, "error: request failed: "},
      {"404 body cut",
       {.raw_reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n{\"detail\":\"x\"}"},
       4,
       "error: HTTP 404 Not Found\n"},
      {"409 body cut",
       {.raw_reply = "HTTP/1.1 409 Conflict\r\nContent-Length: 100\r\n\r\n{"},
       5,
       "error: HTTP 409 Conflict\n"},
      {"endless body",
       {.endless_body = true},
       8,
       "error: request failed: request to 127.0.0.1 failed: the answer exceeds the limit of "},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"projects", "list"}, {"secrets", "list"}, {"logs", "--no-follow"}};
  for (const BrokenAnswer& broken : answers) {
    platform.otherwise([&](const RecordedRequest&) { return broken.answer; });
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(broken.what) + ": " + command[0]);
      const auto result = run_for_app(command);
      EXPECT_EQ(result.exit_code, broken.exit_code) << result.err;
      EXPECT_THAT(result.err, StartsWith(broken.message));
      EXPECT_EQ(result.out, "");
    }
  }
}

TEST_F(RequestEdgesTest, TheLimitNamesItselfAndScalesWithTheLogPage) {
  platform.otherwise([](const RecordedRequest&) { return CannedResponse{.endless_body = true}; });
  EXPECT_THAT(sandbox.run({"projects", "list"}).err, HasSubstr("limit of 8 MiB\n"));
  // 8 MiB and 2 KiB for each row of the page.
  EXPECT_THAT(run_for_app({"logs", "--no-follow"}).err, HasSubstr("limit of 8592 KiB\n"));
  EXPECT_THAT(run_for_app({"logs", "--no-follow", "--limit", "1000"}).err, HasSubstr("limit of 10192 KiB\n"));
  const auto result = run_for_app({"logs", "--no-follow", "--json"});
  EXPECT_EQ(result.exit_code, 8);
  EXPECT_EQ(json::parse(result.err)["error"]["code"], "network");
}

// ---- A login that outlives its session token

// A platform whose session tokens live a few seconds: each refresh issues a
// new one, and an API request with a token that has run out is refused.
class ShortSessionTest : public AppCommandTest {
 protected:
  static constexpr int kTokenLifeSecs = 3;

  void SetUp() override {
    AppCommandTest::SetUp();
    sandbox.env().erase("TOVAK_API_TOKEN");
    testing::save_login(sandbox, platform.base_url(), testing::jwt_expiring_in(-10));
    platform.on("POST", "/v1/auth/cli/refresh", [this](const RecordedRequest&) {
      const std::lock_guard lock(mutex_);
      // The count keeps tokens issued within one second apart.
      const std::string token = testing::jwt_expiring_in(kTokenLifeSecs) + std::to_string(issued_.size());
      issued_.emplace_back(token, std::chrono::steady_clock::now() + std::chrono::seconds(kTokenLifeSecs));
      return CannedResponse{.body = json{{"token", token}}.dump()};
    });
  }

  // `answer` when the bearer token is one we issued and still alive, else 401.
  testing::FakePlatform::Handler alive_only(testing::FakePlatform::Handler answer) {
    return [this, answer](const RecordedRequest& request) {
      {
        const std::lock_guard lock(mutex_);
        const std::string bearer = request.header("authorization");
        const auto found =
            std::ranges::find_if(issued_, [&](const auto& issued) { return "Bearer " + issued.first == bearer; });
        if (found == issued_.end() || found->second <= std::chrono::steady_clock::now()) {
          return CannedResponse{.status = 401, .body = R"({"detail":"invalid or expired token — run `tovak login`"})"};
        }
      }
      return answer(request);
    };
  }

  std::string last_issued() const {
    const std::lock_guard lock(mutex_);
    return issued_.empty() ? "" : issued_.back().first;
  }

  std::size_t refreshes() const { return platform.requests_to("POST", "/v1/auth/cli/refresh").size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> issued_;  // token, end of life
};

// Each poll is 2 s apart, so by the third the first token has run out.
TEST_F(ShortSessionTest, FollowLoopsRefreshBeforeEachRequest) {
  platform.on("GET", "/v1/projects/shop/apps", alive_only([](const RecordedRequest&) {
                return CannedResponse{.body = R"([{"spec":{"name":"web"},"metadata":{"id":"a1"}}])"};
              }));
  std::atomic<int> polls = 0;
  // The fourth poll ends the loop with a failure of the platform's own.
  const auto events_then_gone = [&](const RecordedRequest&) {
    return ++polls < 4 ? CannedResponse{.body = R"([{"at":1,"kind":"A"}])"}
                       : CannedResponse{.status = 404, .body = R"({"detail":"app deleted"})"};
  };
  platform.on("GET", std::string(kAppPath) + "/events", alive_only(events_then_gone));
  const auto result = run_for_app({"events", "-f"});
  EXPECT_EQ(result.exit_code, 4) << result.err;
  EXPECT_EQ(result.err, "error: app deleted\n");
  EXPECT_EQ(polls, 4);
  EXPECT_GE(refreshes(), 3u);
  // Every refreshed token was saved for the next command.
  EXPECT_EQ(json::parse(testing::read_text(testing::credential_file(sandbox)))["session_token"], last_issued());
}

TEST_F(ShortSessionTest, ConvergenceWaitsRefreshBeforeEachPoll) {
  sandbox.write_file("app.toml", "app = \"web\"\nproject = \"shop\"\n\n[deploy]\nimage = \"acme/web:1\"\n");
  platform.on("POST", "/v1/projects/shop/apps", alive_only([](const RecordedRequest&) {
                return CannedResponse{.status = 201,
                                      .body = R"({"metadata":{"id":"a1"},"status":{"currentVersion":3}})"};
              }));
  std::atomic<int> polls = 0;
  platform.on("GET", kAppPath, alive_only([&](const RecordedRequest&) {
                return ++polls < 4 ? CannedResponse{.body = R"({"status":{"phase":"Pending"}})"}
                                   : CannedResponse{.body = R"({"status":{"phase":"Running","url":"https://w"}})"};
              }));
  const auto result = sandbox.run({"deploy"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("✓ web is Running. URL: https://w\n"));
  EXPECT_EQ(polls, 4);
}

TEST_F(ShortSessionTest, ARefreshThatFailsMidwayEndsWithAnAuthFailure) {
  platform.on_sequence("POST", "/v1/auth/cli/refresh",
                       {CannedResponse{.body = json{{"token", testing::jwt_expiring_in(60)}}.dump()},
                        CannedResponse{.status = 401, .body = "{}"}});
  // Ends a follow loop that wrongly went on with the first token.
  platform.on_sequence("GET", std::string(kAppPath) + "/events",
                       {CannedResponse{.body = "[]"}, CannedResponse{.status = 404, .body = "{}"}});
  const auto result = run_for_app({"events", "-f"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.err, "error: refresh rejected (401 Unauthorized) — run `tovak login`\n");
  EXPECT_EQ(refreshes(), 2u);
}

TEST_F(RequestEdgesTest, AStaticTokenIsNeverRefreshed) {
  std::atomic<int> polls = 0;
  platform.on("GET", std::string(kAppPath) + "/events", [&](const RecordedRequest& request) {
    EXPECT_EQ(request.header("authorization"), "Bearer svc-token");
    return ++polls < 3 ? CannedResponse{.body = "[]"} : CannedResponse{.status = 404, .body = "{}"};
  });
  EXPECT_EQ(run_for_app({"events", "-f"}).exit_code, 4);
  EXPECT_TRUE(platform.requests_to("POST", "/v1/auth/cli/refresh").empty());
}

// ---- --api beside a saved login

TEST_F(RequestEdgesTest, AnIgnoredApiFlagIsNotedForPeopleOnly) {
  sandbox.env().erase("TOVAK_API_TOKEN");
  testing::save_login(sandbox, platform.base_url(), testing::jwt_expiring_in(3600));
  platform.on("GET", kAppPath, CannedResponse{.body = R"({"status":{"phase":"Running"}})"});
  const std::string note = "note: --api ignored — your login is for " + platform.base_url() +
                           "; run `tovak login --api https://other.example` to switch\n";

  auto result = run_for_app({"status", "--api", "https://other.example/"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, note);
  result = run_for_app({"status", "--json", "--api", "https://other.example"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  // The login's own base, however the flag spells it, needs no note.
  EXPECT_EQ(run_for_app({"status", "--api", platform.base_url() + "//"}).err, "");
  EXPECT_EQ(platform.requests_to("GET", kAppPath).size(), 3u);
}

// TOVAK_API is passed over by a saved login as --api is, and people hear it
// the same way; an --api naming the login's own base leaves nothing ignored.
TEST_F(RequestEdgesTest, AnIgnoredApiVariableIsNotedToo) {
  sandbox.env().erase("TOVAK_API_TOKEN");
  testing::save_login(sandbox, platform.base_url(), testing::jwt_expiring_in(3600));
  platform.on("GET", kAppPath, CannedResponse{.body = R"({"status":{"phase":"Running"}})"});
  sandbox.env()["TOVAK_API"] = "https://other.example/";
  auto result = run_for_app({"status"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "note: TOVAK_API ignored — your login is for " + platform.base_url() +
                            "; run `tovak login --api https://other.example` to switch\n");
  EXPECT_EQ(run_for_app({"status", "--json"}).err, "");
  EXPECT_EQ(run_for_app({"status", "--api", platform.base_url()}).err, "");
  sandbox.env()["TOVAK_API"] = "";
  EXPECT_EQ(run_for_app({"status"}).err, "");
  EXPECT_EQ(platform.requests_to("GET", kAppPath).size(), 4u);
}

}  // namespace
}  // namespace tovak
