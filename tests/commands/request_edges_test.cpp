// Where requests go and what counts as an answer, through the binary: dot
// segments in names and ids, answers that break off or never end, a login
// that outlives its session token, and an --api that a saved login overrides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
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
  // One command per case, with the app id the listing returns and the request that must be among
  // those it sends.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string app_id;  // the id the platform lists for "web"
    std::string method;
    std::string path;  // the request that must be sent
  };
  // A name or id of "." or ".." is sent with its dots percent-encoded, so dot-segment removal
  // cannot turn it into a step up the path.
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
    // json(...).dump() quotes the id as a JSON string inside the listing.
    platform.on("GET", "/v1/projects/shop/apps",
                CannedResponse{.body = R"([{"spec":{"name":"web"},"metadata":{"id":)" + json(c.app_id).dump() + "}}]"});
    // Only this run's requests are checked, because the fake platform keeps every earlier one.
    const std::size_t before = platform.requests().size();
    sandbox.run(c.args);
    const std::vector<RecordedRequest> all = platform.requests();
    ASSERT_GT(all.size(), before);
    const std::vector<RecordedRequest> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    const auto is_expected = [&](const RecordedRequest& r) { return r.method == c.method && r.path == c.path; };
    EXPECT_TRUE(std::ranges::any_of(sent, is_expected))
        << "last request: " << sent.back().method << " " << sent.back().path;
    // No request may hold a literal dot segment or end in a slash, whatever else it does.
    for (const RecordedRequest& request : sent) {
      EXPECT_THAT(request.path, Not(HasSubstr("/.")));
      EXPECT_FALSE(request.path.ends_with("/")) << request.path;
    }
  }
}

TEST_F(RequestEdgesTest, ASecretWithADotSegmentIdIsTheOneChanged) {
  // The secret's id is "..". unset reveals its values and then patches that same secret.
  platform.on("GET", "/v1/projects/shop/secrets",
              CannedResponse{.body = R"([{"spec":{"name":"app-web","keys":["A","B"]},"metadata":{"id":".."}}])"});
  platform.on("POST", "/v1/projects/shop/secrets/%2E%2E/reveal",
              CannedResponse{.body = R"({"data":{"A":"1","B":"2"}})"});
  platform.on("PATCH", "/v1/projects/shop/secrets/%2E%2E", CannedResponse{.body = "{}"});
  const auto result = run_for_app({"secrets", "unset", "A"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto patches = platform.requests_to("PATCH", "/v1/projects/shop/secrets/%2E%2E");
  ASSERT_EQ(patches.size(), 1u);
  // The patch writes back every key except A.
  EXPECT_EQ(json::parse(patches[0].body)["spec"]["data"], json({{"B", "2"}}));
}

// ---- Ids the platform left empty

// An empty id would name the collection instead of one of its members.
TEST_F(RequestEdgesTest, AnEmptyIdIsNotFoundAndNothingIsSent) {
  constexpr const char* kInstances = "/v1/projects/shop/service-instances";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;
  };
  // Each lookup finds the name but with an empty id, which must count as not found (exit 4).
  const Case cases[] = {
      {"destroy", {"destroy", "--yes", "--project", "shop", "-a", "web"}, "app 'web' not found in project shop"},
      {"scale", {"scale", "--replicas", "2", "--project", "shop", "-a", "web"}, "app 'web' not found in project shop"},
      {"pg destroy", {"pg", "destroy", "db1", "--yes", "--project", "shop"}, "no database 'db1'"},
      {"pg failover", {"pg", "failover", "db1", "on", "--project", "shop"}, "no database 'db1'"},
      {"domains remove",
       {"domains", "remove", "shop.example", "--project", "shop", "-a", "other"},
       "domain 'shop.example' not found"},
  };
  platform.on("GET", "/v1/projects/shop/apps", CannedResponse{.body = R"([{"spec":{"name":"web"},"metadata":{"id":""}},
                                         {"spec":{"name":"other"},"metadata":{"id":"a2"}}])"});
  platform.on("GET", kInstances, CannedResponse{.body = R"([{"spec":{"name":"db1"},"metadata":{"id":""}}])"});
  platform.on("GET", "/v1/projects/shop/apps/a2/domains",
              CannedResponse{.body = R"([{"hostname":"shop.example","id":""}])"});
  // Any request not matched above is accepted with 202, so a command that did send a change would
  // not fail. The method check below catches that.
  platform.otherwise([](const RecordedRequest&) { return CannedResponse{.status = 202, .body = "{}"}; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = sandbox.run(c.args);
    EXPECT_EQ(result.exit_code, 4) << result.err;
    EXPECT_EQ(result.err, "error: " + c.message + "\n");
  }
  // Only GET lookups were sent, and none ended in a slash.
  for (const RecordedRequest& request : platform.requests()) {
    EXPECT_EQ(request.method, "GET") << request.path;
    EXPECT_FALSE(request.path.ends_with("/")) << request.path;
  }
}

// ---- Incomplete and oversized answers

struct BrokenAnswer {
  const char* what;
  CannedResponse answer;
  int exit_code;
  std::string message;  // the start of the human error line
};

TEST_F(RequestEdgesTest, AnAnswerIsCompleteOrAFailure) {
  // A cut-off head is reported with the URL it came from, and every command here asks under /v1/.
  const std::string cut = "error: request failed: the answer from " + platform.base_url() + "/v1/";
  // A cut head or a cut 2xx body is a network failure (8). An error status keeps its usual exit, 4
  // for 404 and 5 for 409, with the HTTP status text, and the cut body goes unused. A body without
  // end is a bad response (1).
  const BrokenAnswer answers[] = {
      {"head cut after the status line",
       {.raw_reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"},
       8,
       cut},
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
      {"endless body", {.endless_body = true}, 1, "error: bad response: answer larger than "},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"projects", "list"}, {"secrets", "list"}, {"logs", "--no-follow"}};
  for (const BrokenAnswer& broken : answers) {
    // The handler captures broken by reference and is replaced on each pass before any run uses
    // it.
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

// Too much is a bad answer (exit 1), not a network failure: the network
// delivered every byte it was asked for.
TEST_F(RequestEdgesTest, TheLimitNamesItselfAndScalesWithTheLogPage) {
  platform.otherwise([](const RecordedRequest&) { return CannedResponse{.endless_body = true}; });
  // Requests other than log pages are capped at 8 MiB.
  EXPECT_EQ(sandbox.run({"projects", "list"}).err, "error: bad response: answer larger than 8 MiB\n");
  // 8 MiB and 64 KiB for each row of the page, in whole MiB.
  EXPECT_EQ(run_for_app({"logs", "--no-follow"}).err, "error: bad response: answer larger than 21 MiB\n");
  // The default limit of 200 rows adds 12.5 MiB, 20.5 MiB in all, shown as 21. A limit of 1000
  // adds 62.5 MiB, 70.5 MiB in all, shown as 71.
  EXPECT_EQ(run_for_app({"logs", "--no-follow", "--limit", "1000"}).err,
            "error: bad response: answer larger than 71 MiB\n");
  // In JSON mode the oversize answer carries the code failure.
  const auto result = run_for_app({"logs", "--no-follow", "--json"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(json::parse(result.err)["error"]["code"], "failure");
}

// ---- A login that outlives its session token

// A platform whose session tokens live a few seconds: each refresh issues a
// new one, and an API request with a token that has run out is refused.
class ShortSessionTest : public AppCommandTest {
 protected:
  // With polls 2 s apart, a token issued at one poll has run out by the poll after next.
  static constexpr int kTokenLifeSecs = 3;

  // The environment token is removed and the saved login holds a token that expired ten seconds
  // ago, so the first request must refresh.
  void SetUp() override {
    AppCommandTest::SetUp();
    sandbox.env().erase("TOVAK_API_TOKEN");
    testing::save_login(sandbox, platform.base_url(), testing::jwt_expiring_in(-10));
    // Each refresh records its token together with its end of life, which alive_only checks.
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
    // The lock is released at the end of the inner block, before answer runs.
    return [this, answer](const RecordedRequest& request) {
      {
        const std::lock_guard lock(mutex_);
        const std::string bearer = request.header("authorization");
        const auto found =
            std::ranges::find_if(issued_, [&](const auto& issued) { return "Bearer " + issued.first == bearer; });
        // A token counts as alive only until the end recorded at issue. An unknown bearer, such as
        // the expired saved token, is refused as well.
        if (found == issued_.end() || found->second <= std::chrono::steady_clock::now()) {
          return CannedResponse{.status = 401, .body = R"({"detail":"invalid or expired token — run `tovak login`"})"};
        }
      }
      return answer(request);
    };
  }

  // An empty string when nothing has been issued yet.
  std::string last_issued() const {
    const std::lock_guard lock(mutex_);
    return issued_.empty() ? "" : issued_.back().first;
  }

  // Counted from the recorded requests rather than from issued_.
  std::size_t refreshes() const { return platform.requests_to("POST", "/v1/auth/cli/refresh").size(); }

 private:
  // mutable so that the const last_issued can lock it. It guards issued_, which the refresh
  // handler writes and alive_only and last_issued read.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> issued_;  // token, end of life
};

// Each poll is 2 s apart, so by the third the first token has run out.
TEST_F(ShortSessionTest, FollowLoopsRefreshBeforeEachRequest) {
  // The app listing is guarded too, so the command's first lookup already needs a refreshed token.
  platform.on("GET", "/v1/projects/shop/apps", alive_only([](const RecordedRequest&) {
                return CannedResponse{.body = R"([{"spec":{"name":"web"},"metadata":{"id":"a1"}}])"};
              }));
  // Atomic because the handler increments it while the test reads it after the run.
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
  // At least three refreshes: one for the expired saved token, then more as tokens run out between
  // polls.
  EXPECT_GE(refreshes(), 3u);
  // Every refreshed token was saved for the next command.
  EXPECT_EQ(json::parse(testing::read_text(testing::credential_file(sandbox)))["session_token"], last_issued());
}

TEST_F(ShortSessionTest, ConvergenceWaitsRefreshBeforeEachPoll) {
  sandbox.write_file("app.toml", "app = \"web\"\nproject = \"shop\"\n\n[deploy]\nimage = \"acme/web:1\"\n");
  // deploy creates the app and then polls it until it runs. Every request goes through alive_only.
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
  // Three pending answers, then the running one.
  EXPECT_EQ(polls, 4);
}

TEST_F(ShortSessionTest, ARefreshThatFailsMidwayEndsWithAnAuthFailure) {
  // The first refresh succeeds and the second is refused.
  platform.on_sequence("POST", "/v1/auth/cli/refresh",
                       {CannedResponse{.body = json{{"token", testing::jwt_expiring_in(kTokenLifeSecs)}}.dump()},
                        CannedResponse{.status = 401, .body = "{}"}});
  // Ends a follow loop that wrongly went on with the first token.
  platform.on_sequence("GET", std::string(kAppPath) + "/events",
                       {CannedResponse{.body = "[]"}, CannedResponse{.status = 404, .body = "{}"}});
  const auto result = run_for_app({"events", "-f"});
  // Exit 3 comes from the refused refresh, not 4 from the second events answer.
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.err, "error: refresh rejected (401 Unauthorized) — run `tovak login`\n");
  EXPECT_EQ(refreshes(), 2u);
}

// Another terminal logs in as someone else, or logs out, while a follower
// runs: the follower's next refresh must not write its older login back.
TEST_F(ShortSessionTest, ARefreshNeverUndoesANewerLoginOrALogout) {
  // The credential file another terminal might leave, pretty printed.
  const std::string newer = json{
      {"api_base", platform.base_url()},
      {"account", "bob@example.com"},
      {"session_token", testing::jwt_expiring_in(3600)},
      {"refresh_token",
       "refresh-bob"}}.dump(2);
  struct Case {
    const char* what;
    std::optional<std::string> file_after;  // what the other terminal leaves; nothing after a logout
  };
  // For each case the saved login is reset to an expired token, so the run starts with a refresh.
  for (const Case& c : {Case{"login as another account", newer}, Case{"logout", std::nullopt}}) {
    SCOPED_TRACE(c.what);
    testing::save_login(sandbox, platform.base_url(), testing::jwt_expiring_in(-10));
    std::atomic<int> polls = 0;
    platform.on("GET", std::string(kAppPath) + "/events", [&](const RecordedRequest&) {
      // On the first poll the handler changes the file the way the other terminal would.
      if (++polls == 1) {
        if (c.file_after) {
          testing::write_text(testing::credential_file(sandbox), *c.file_after);
        } else {
          std::filesystem::remove(testing::credential_file(sandbox));
        }
      }
      // Ends a follower that goes on regardless.
      return polls < 5 ? CannedResponse{.body = "[]"} : CannedResponse{.status = 404, .body = "{}"};
    });
    const auto result = run_for_app({"events", "-f"});
    // The next refresh notices the changed file and stops with exit 3 instead of writing its own
    // tokens.
    EXPECT_EQ(result.exit_code, 3) << result.err;
    EXPECT_EQ(result.err,
              "error: the saved login changed while this command ran (a `tovak login` or `tovak logout` elsewhere) — "
              "run the command again\n");
    // The other terminal's file, or its absence, is left exactly as it was.
    if (c.file_after) {
      EXPECT_EQ(testing::read_text(testing::credential_file(sandbox)), *c.file_after);
    } else {
      EXPECT_FALSE(std::filesystem::exists(testing::credential_file(sandbox)));
    }
    // No credentials.tmp is left behind either.
    EXPECT_FALSE(std::filesystem::exists(testing::credential_file(sandbox).parent_path() / "credentials.tmp"));
  }
}

// A session that lives less than the refresh margin: each refresh buys a
// token that is already "about to expire" by the margin alone.
TEST_F(RequestEdgesTest, ARefreshedTokenServesRequestsBeforeTheNextRefresh) {
  sandbox.env().erase("TOVAK_API_TOKEN");
  platform.on("POST", "/v1/auth/cli/refresh", [](const RecordedRequest&) {
    return CannedResponse{.body = json{{"token", testing::jwt_expiring_in(60)}}.dump()};
  });
  platform.on("GET", "/v1/orgs", CannedResponse{.body = "[]"});
  const auto refreshes = [&] { return platform.requests_to("POST", "/v1/auth/cli/refresh").size(); };

  // With an expired saved token, one refresh is made and the listing then runs on the new token.
  testing::save_login(sandbox, platform.base_url(), testing::jwt_expiring_in(-10));
  EXPECT_EQ(sandbox.run({"projects", "list"}).exit_code, 0);
  EXPECT_EQ(refreshes(), 1u);
  ASSERT_EQ(platform.requests().back().path, "/v1/orgs");

  // Half of its minute is left for each poll of a follower.
  testing::save_login(sandbox, platform.base_url(), testing::jwt_expiring_in(-10));
  // Two empty pages, then a 404 that ends the follower. Across the whole run, only one refresh is
  // added.
  platform.on_sequence(
      "GET", std::string(kAppPath) + "/events",
      {CannedResponse{.body = "[]"}, CannedResponse{.body = "[]"}, CannedResponse{.status = 404, .body = "{}"}});
  EXPECT_EQ(run_for_app({"events", "-f"}).exit_code, 4);
  EXPECT_EQ(refreshes(), 2u);
}

TEST_F(RequestEdgesTest, ARefreshWithoutAnAnswerIsANetworkFailure) {
  sandbox.env().erase("TOVAK_API_TOKEN");
  sandbox.env().erase("TOVAK_API");  // the saved login names the platform
  struct Case {
    const char* what;
    CannedResponse refresh;
    int exit_code;
    std::string message_start;
  };
  // A dropped refresh is a network failure (8) naming the platform. A 401 is an auth failure (3)
  // that points to logging in.
  const Case cases[] = {
      {"cut", {.drop_connection = true}, 8, "refresh request failed: the connection to " + platform.base_url()},
      {"refused by the platform", {.status = 401}, 3, "refresh rejected (401 Unauthorized) — run `tovak login`"},
  };
  platform.on("GET", kAppPath, CannedResponse{.body = R"({"status":{"phase":"Running"}})"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::save_login(sandbox, platform.base_url(), testing::jwt_expiring_in(-10));
    platform.on("POST", "/v1/auth/cli/refresh", c.refresh);
    const auto result = run_for_app({"status", "--json"});
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    // The message is read from the JSON error envelope on standard error.
    EXPECT_THAT(json::parse(result.err)["error"]["message"].get<std::string>(), StartsWith(c.message_start));
  }
  // The platform is down altogether.
  testing::save_login(sandbox, "http://127.0.0.1:1", testing::jwt_expiring_in(-10));
  // Nothing answers on port 1 of loopback, so the refresh cannot connect. That gives exit 8 and
  // the doctor hint.
  const auto down = run_for_app({"status"});
  EXPECT_EQ(down.exit_code, 8);
  EXPECT_THAT(down.err, StartsWith("error: refresh request failed: cannot connect to http://127.0.0.1:1/"));
  EXPECT_THAT(down.err, HasSubstr("`tovak doctor`"));
}

TEST_F(ShortSessionTest, ARefreshCutMidwayIsANetworkFailure) {
  // The first refresh succeeds and the second connection is dropped.
  platform.on_sequence("POST", "/v1/auth/cli/refresh",
                       {CannedResponse{.body = json{{"token", testing::jwt_expiring_in(3)}}.dump()},
                        CannedResponse{.drop_connection = true}});
  platform.on_sequence(
      "GET", std::string(kAppPath) + "/events",
      {CannedResponse{.body = "[]"}, CannedResponse{.body = "[]"}, CannedResponse{.status = 404, .body = "{}"}});
  const auto result = run_for_app({"events", "-f"});
  // The dropped refresh mid-follow is a network failure, not the 404 that would end the loop.
  EXPECT_EQ(result.exit_code, 8) << result.err;
  EXPECT_THAT(result.err, StartsWith("error: refresh request failed: "));
}

// Another process holds the credential file's lock and does not let go.
TEST_F(RequestEdgesTest, AHeldCredentialLockEndsTheWaitWithAFailure) {
  sandbox.env().erase("TOVAK_API_TOKEN");
  testing::save_login(sandbox, platform.base_url(), testing::jwt_expiring_in(-10));
  const std::string before = testing::read_text(testing::credential_file(sandbox));
  platform.on("POST", "/v1/auth/cli/refresh",
              CannedResponse{.body = json{{"token", testing::jwt_expiring_in(3600)}}.dump()});
  platform.on("GET", kAppPath, CannedResponse{.body = R"({"status":{"phase":"Running"}})"});
  // credentials.tmp is the file the command locks before changing the credential file.
  const std::filesystem::path lock_file = testing::credential_file(sandbox).parent_path() / "credentials.tmp";
  // O_CLOEXEC keeps the descriptor, and with it the lock, out of any process the test starts.
  const int held = ::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  // The lock is held for the whole run and released only after it ends.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  const auto result = run_for_app({"status"});
  ::close(held);
  // A signal of 0 means the run ended by itself instead of being stopped while still waiting.
  EXPECT_EQ(result.signal, 0) << "still waiting when the test gave up";
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_EQ(result.err, "error: another tovak command holds the lock on " + lock_file.string() +
                            " — wait for it to finish (or stop it), then run this command again\n");
  // The credential file is unchanged and the app was never requested.
  EXPECT_EQ(testing::read_text(testing::credential_file(sandbox)), before);
  EXPECT_TRUE(platform.requests_to("GET", kAppPath).empty());
}

TEST_F(RequestEdgesTest, AStaticTokenIsNeverRefreshed) {
  std::atomic<int> polls = 0;
  platform.on("GET", std::string(kAppPath) + "/events", [&](const RecordedRequest& request) {
    // The environment token is sent as is on every poll.
    EXPECT_EQ(request.header("authorization"), "Bearer svc-token");
    return ++polls < 3 ? CannedResponse{.body = "[]"} : CannedResponse{.status = 404, .body = "{}"};
  });
  // The third poll's 404 ends the follower with exit 4, and no refresh is ever requested.
  EXPECT_EQ(run_for_app({"events", "-f"}).exit_code, 4);
  EXPECT_TRUE(platform.requests_to("POST", "/v1/auth/cli/refresh").empty());
}

// ---- What a failure tells a person to do next

TEST_F(RequestEdgesTest, ARejectedEnvironmentTokenSaysLoginCannotHelp) {
  platform.on("GET", kAppPath, CannedResponse{.status = 401, .body = R"({"detail":"invalid token"})"});
  const auto human = run_for_app({"status"});
  EXPECT_EQ(human.exit_code, 3);
  // The hint appears only for people, and only when the refused token came from TOVAK_API_TOKEN.
  EXPECT_EQ(human.err,
            "error: invalid token\n"
            "hint: the platform rejected the token in TOVAK_API_TOKEN — `tovak login` cannot help while it is set: "
            "unset it to use your saved login, or set a valid token\n");
  const auto machine = run_for_app({"status", "--json"});
  EXPECT_EQ(machine.exit_code, 3);
  // JSON mode carries the code auth and the platform's detail, with no hint.
  EXPECT_EQ(machine.err, R"({"command":"status","error":{"code":"auth","message":"invalid token"},"ok":false})"
                         "\n");

  // A saved login that is refused has nothing to do with the variable.
  sandbox.env().erase("TOVAK_API_TOKEN");
  testing::save_login(sandbox, platform.base_url(), testing::jwt_expiring_in(3600));
  // With a saved login, the same refusal prints the detail alone.
  EXPECT_EQ(run_for_app({"status"}).err, "error: invalid token\n");
}

TEST_F(RequestEdgesTest, ANetworkFailureNamesTheAddressOnceAndPointsAtDoctor) {
  // The address's trailing slash is not doubled in the request URL.
  sandbox.env()["TOVAK_API"] = "http://127.0.0.1:1/";
  const auto result = run_for_app({"status"});
  EXPECT_EQ(result.exit_code, 8);
  EXPECT_EQ(result.err,
            "error: request failed: cannot connect to http://127.0.0.1:1/v1/projects/shop/apps (Connection "
            "refused)\nhint: check the address and your network, or run `tovak doctor`\n");
  // The hint is for people; the envelope carries the message alone.
  const auto machine = run_for_app({"status", "--json"});
  EXPECT_EQ(machine.exit_code, 8);
  EXPECT_EQ(json::parse(machine.err)["error"]["message"],
            "request failed: cannot connect to http://127.0.0.1:1/v1/projects/shop/apps (Connection refused)");

  const auto doctor = sandbox.run({"doctor"});
  // doctor reports the same failure as a failing api check on standard output.
  EXPECT_THAT(doctor.out, HasSubstr("✗ api: request failed: cannot connect to http://127.0.0.1:1/v1/openapi.json "
                                    "(Connection refused)\n"));
}

// ---- --api beside a saved login

TEST_F(RequestEdgesTest, AnIgnoredApiFlagIsNotedForPeopleOnly) {
  sandbox.env().erase("TOVAK_API_TOKEN");
  testing::save_login(sandbox, platform.base_url(), testing::jwt_expiring_in(3600));
  platform.on("GET", kAppPath, CannedResponse{.body = R"({"status":{"phase":"Running"}})"});
  const std::string note = "note: --api ignored — your login is for " + platform.base_url() +
                           "; run `tovak login --api https://other.example` to switch\n";

  // The flag differs from the login's base, so a note goes to standard error and the request still
  // reaches the login's platform.
  auto result = run_for_app({"status", "--api", "https://other.example/"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, note);
  // JSON mode never prints the note.
  result = run_for_app({"status", "--json", "--api", "https://other.example"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  // The login's own base, however the flag spells it, needs no note.
  EXPECT_EQ(run_for_app({"status", "--api", platform.base_url() + "//"}).err, "");
  // All three runs reached the login's platform.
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
  // An empty TOVAK_API counts as unset and gets no note.
  sandbox.env()["TOVAK_API"] = "";
  EXPECT_EQ(run_for_app({"status"}).err, "");
  // Four runs, one app request each.
  EXPECT_EQ(platform.requests_to("GET", kAppPath).size(), 4u);
}

}  // namespace
}  // namespace tovak
