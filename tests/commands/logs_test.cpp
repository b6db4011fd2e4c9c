// `tovak logs`, `logs stats` and `logs sql` run as the built binary against
// the fake platform.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/fake_platform.hpp"
#include "support/file_text.hpp"
#include "support/jwt.hpp"
#include "support/logged_in.hpp"
#include "support/tovak_sandbox.hpp"

namespace tovak {
namespace {

using testing::read_text;

using nlohmann::json;
using testing::CannedResponse;
using testing::FakePlatform;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRequest;
using testing::TovakSandbox;

// Nanoseconds per second. The log API's since and until values are whole nanoseconds, so a clock
// reading in seconds times kNanos gives a bound to compare them against.
constexpr std::int64_t kNanos = 1'000'000'000;

// Splits text at each newline. A trailing newline adds no empty last line, so "a\nb\n" gives two
// lines and an empty text gives none; tests use this to count printed rows.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The value of one query parameter, still percent-encoded; nothing when absent.
std::optional<std::string> param(const RecordedRequest& request, const std::string& key) {
  // The query is cut at each '&' by turning it into a newline and reusing lines_of. Matching on
  // "key=" rather than the bare key stops "since" from matching a longer name that starts with it.
  // If a key repeats, the first one wins.
  for (const std::string& part : lines_of([&] {
         std::string separated = request.query;
         std::replace(separated.begin(), separated.end(), '&', '\n');
         return separated;
       }())) {
    if (part.starts_with(key + "=")) return part.substr(key.size() + 1);
  }
  return std::nullopt;
}

// Builds a canned answer from a body and optional headers and leaves every other field at its
// default. The tests pass page headers such as link and x-tovak-log-meta this way.
CannedResponse rows(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return {.body = std::move(body), .headers = std::move(headers)};
}

// Fixture for the logs command, logged in with the token "tok"; this is why each request is
// expected to carry "Bearer tok".
class LogsCommandTest : public testing::LoggedInTest {
 protected:
  LogsCommandTest() : LoggedInTest("tok") {}
  // Every GET /v1/logs request the fake platform has recorded so far, across all runs in the test.
  // Tests that run the binary several times therefore read .back() or count the requests
  // cumulatively.
  std::vector<RecordedRequest> log_requests() const { return platform.requests_to("GET", "/v1/logs"); }
};

// Three rows, newest first, as the platform serves them. Each names its source in a different way:
// process with instance, resourceId, or component. The human output shows these as web/1, pod-1
// and vmm.
constexpr std::string_view kThreeRows =
    R"([{"id":"r3","createdAt":1709287447000000000,"level":"error","process":"web","instance":1,"message":"three"},)"
    R"({"id":"r2","createdAt":1709287446000000000,"level":"info","resourceId":"pod-1","message":"two"},)"
    R"({"id":"r1","createdAt":1709287445000000000,"level":"warn","component":"vmm","message":"one"}])";

TEST_F(LogsCommandTest, OneShotJsonPrintsRowsOldestFirstThenTheSummaryAndEnvelope) {
  platform.on("GET", "/v1/logs", rows(std::string(kThreeRows)));
  const std::int64_t before = testing::unix_now();
  // --no-follow makes this a single page. With no time flag, the window starts one hour back.
  const auto result = sandbox.run({"logs", "--no-follow", "--json", "--project", "acme", "-a", "web"});
  const std::int64_t after = testing::unix_now();
  ASSERT_EQ(result.exit_code, 0) << result.err;

  // The three row lines come out reversed, oldest first, and the success envelope is the fourth
  // line.
  const auto out = lines_of(result.out);
  ASSERT_EQ(out.size(), 4u) << result.out;
  EXPECT_EQ(json::parse(out[0])["id"], "r1");
  EXPECT_EQ(json::parse(out[1])["id"], "r2");
  EXPECT_EQ(json::parse(out[2])["id"], "r3");
  // Rows are printed with sorted keys and with absent fields as null. That is why r1, which has no
  // attributes, still starts with that key.
  EXPECT_THAT(out[0], ::testing::StartsWith(R"({"attributes":null,"component":"vmm",)"));
  EXPECT_EQ(out[3], R"({"command":"logs","data":{"cursor":null,"partial":false,"rows":3},"ok":true})");

  ASSERT_EQ(log_requests().size(), 1u);
  const RecordedRequest request = log_requests().at(0);
  EXPECT_EQ(request.header("authorization"), "Bearer tok");
  // since is checked against the clock readings taken on either side of the run. It must be a
  // whole second and lie between one hour before `before` and one hour before `after`. For
  // example, with before 5000 and after 5001, since must be 1400 or 1401 seconds, in nanoseconds.
  const std::int64_t since = std::stoll(param(request, "since").value_or("0"));
  EXPECT_EQ(since % kNanos, 0);
  EXPECT_GE(since, (before - 3'600) * kNanos);
  EXPECT_LE(since, (after - 3'600) * kNanos);
  // The parameter order is fixed: scope, scope id, app, excludeAudit, limit with its default of
  // 200, then since.
  EXPECT_EQ(request.query, "scope=app&scopeId=acme&app=web&excludeAudit=true&limit=200&since=" + std::to_string(since));

  // In JSON mode, standard error holds only the summary line.
  const auto err = lines_of(result.err);
  ASSERT_EQ(err.size(), 1u);
  const json summary = json::parse(err[0]);
  EXPECT_EQ(summary["scope"], (json{{"kind", "app"}, {"app", "web"}}));
  EXPECT_EQ(summary["rows"], 3);
  EXPECT_EQ(summary["until"], nullptr);
  // 24 characters is the length of a millisecond UTC timestamp ending in Z, the form --utc prints
  // in the next test.
  EXPECT_EQ(summary["since"].get<std::string>().size(), 24u);
}

TEST_F(LogsCommandTest, HumanRowsWithoutColourOnAPipeAndTheCostLineOnStandardError) {
  platform.on("GET", "/v1/logs",
              rows(std::string(kThreeRows),
                   {{"x-tovak-log-meta", R"({"segmentsFetched":3,"segmentsListed":10,"bytesScanned":2048})"}}));
  // With --since the command reads one window and stops instead of following, so the single
  // repeating answer ends the run.
  auto result = sandbox.run({"logs", "--since", "2h", "--project", "acme", "-a", "web"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // Levels are padded to seven columns and sources to fifteen, so "WARN" gains three spaces and
  // "vmm" twelve. A pipe gets no colour codes.
  EXPECT_EQ(result.out,
            "10:04:05 WARN   vmm            one\n"
            "10:04:06 INFO   pod-1          two\n"
            "10:04:07 ERROR  web/1          three\n");
  // A bytesScanned of 2048 is shown as 2.0 KB, and segmentsFetched over segmentsListed as 3/10.
  EXPECT_EQ(result.err, "3 rows · scanned 3/10 segments (2.0 KB)\n");

  // An absolute --until is sent as nanoseconds, and --utc switches each row's time to the full
  // 24-character timestamp.
  result = sandbox.run({"logs", "--utc", "--until", "2024-03-01T10:00:00Z", "--all", "--project", "acme"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(lines_of(result.out).front(), "2024-03-01T10:04:05.000Z WARN   vmm            one");
  EXPECT_EQ(param(log_requests().back(), "until"), "1709287200000000000");
}

TEST_F(LogsCommandTest, ALinkCursorMakesThePagePartialAndACursorFlagIsSentBack) {
  // The cursor is read from the cursor parameter of the link header's URL, among the other
  // parameters there.
  platform.on("GET", "/v1/logs", rows("[]", {{"link", "</v1/logs?scope=app&cursor=abc&x=1>; rel=\"next\""}}));
  // The flag's value holds a space and an ampersand, so the request must percent-encode both.
  auto result = sandbox.run({"logs", "--cursor", "a b&c", "--json", "--platform"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // A next link makes the page partial even with no rows, and the envelope hands the cursor back
  // to the caller.
  EXPECT_EQ(result.out, R"({"command":"logs","data":{"cursor":"abc","partial":true,"rows":0},"ok":true})"
                        "\n");
  EXPECT_EQ(param(log_requests()[0], "cursor"), "a%20b%26c");

  // A body that is an object rather than an array yields no rows, so the count is 0 here even
  // though the object holds one.
  platform.on("GET", "/v1/logs", rows(R"({"rows":[{"id":"x"}]})"));
  result = sandbox.run({"logs", "--no-follow", "--json", "--platform"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, R"({"command":"logs","data":{"cursor":null,"partial":false,"rows":0},"ok":true})"
                        "\n");
}

// People see how to ask for the next page; in follow mode live rows come
// instead, and a cursor would end following, so nothing points at one.
TEST_F(LogsCommandTest, ATruncatedPageShowsItsCursorUnlessLiveRowsFollow) {
  // One row with a next link and a cost header. Every case below reuses this answer.
  const CannedResponse truncated =
      rows(R"([{"id":"a","resourceId":"pod-1","createdAt":1709287445000000000,"message":"first"}])",
           {{"link", "</v1/logs?scope=platform&cursor=eyJ0Ijo1fQ==>"},
            {"x-tovak-log-meta", R"({"segmentsFetched":1,"segmentsListed":4,"bytesScanned":10})"}});
  platform.on("GET", "/v1/logs", truncated);
  auto result = sandbox.run({"logs", "--since", "2h", "--platform"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // Human mode adds the truncated warning to the footer, plus a hint line naming the cursor to
  // pass.
  EXPECT_EQ(result.err,
            "1 rows · scanned 1/4 segments (10 B) · ⚠ truncated — pass --cursor to continue\n"
            "hint: more rows — run the same command with --cursor eyJ0Ijo1fQ==\n");

  result = sandbox.run({"logs", "--since", "2h", "--platform", "--json"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // JSON mode puts the cursor into its single summary line instead of printing a hint.
  EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
  EXPECT_EQ(json::parse(result.err)["cursor"], "eyJ0Ijo1fQ==");

  // With no time flag the command follows. The footer loses the truncated warning, and the next
  // poll's 503 ends the run with exit 1 after the footer.
  platform.on_sequence("GET", "/v1/logs", {truncated, CannedResponse{.status = 503}});
  result = sandbox.run({"logs", "--platform"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "1 rows · scanned 1/4 segments (10 B)\nerror: HTTP 503 Service Unavailable\n");

  // A context window never follows, without a time flag too: its footer stays.
  platform.on("GET", "/v1/logs", truncated);
  result = sandbox.run({"logs", "--platform", "-q", "first", "--context", "30s"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The truncated warning is kept here, but no hint line follows it.
  EXPECT_EQ(result.err, "1 rows · scanned 1/4 segments (10 B) · ⚠ truncated — pass --cursor to continue\n");
}

TEST_F(LogsCommandTest, QuotaAndBudgetAnswersExitNine) {
  // One case each: a canned reply, the expected exit code, and the start of the human error line.
  struct Case {
    CannedResponse response;
    int exit_code;
    std::string human_error;
  };
  // Quota and budget answers exit 9: a 429 with no body, and a 403 or 400 carrying those codes. A
  // 403 with any other code is an auth failure (3), and a dropped connection is a network failure
  // (8). A detail in the body replaces the HTTP status text; the 400 without one shows the status
  // instead.
  const Case cases[] = {
      {{.status = 429, .body = ""}, 9, "error: HTTP 429 Too Many Requests\n"},
      {{.status = 403, .body = R"({"code":"quota_exceeded","detail":"log quota used up"})"},
       9,
       "error: log quota used up\n"},
      {{.status = 400, .body = R"({"code":"budget_exhausted"})"}, 9, "error: HTTP 400 Bad Request\n"},
      {{.status = 403, .body = R"({"code":"forbidden","detail":"no log access"})"}, 3, "error: no log access\n"},
      {{.status = 200, .drop_connection = true}, 8, "error: request failed: "},
  };
  for (const auto& c : cases) {
    platform.on("GET", "/v1/logs", c.response);
    auto result = sandbox.run({"logs", "--no-follow", "--platform"});
    EXPECT_EQ(result.exit_code, c.exit_code) << c.response.body;
    EXPECT_THAT(result.err, ::testing::StartsWith(c.human_error));
    // No failure prints anything on standard output.
    EXPECT_EQ(result.out, "");
  }
  // In JSON mode, a bare 429 is reported with the code budget_exhausted.
  platform.on("GET", "/v1/logs", CannedResponse{.status = 429});
  const auto result = sandbox.run({"logs", "--no-follow", "--platform", "--json"});
  EXPECT_EQ(
      result.err,
      R"({"command":"logs","error":{"code":"budget_exhausted","message":"HTTP 429 Too Many Requests"},"ok":false})"
      "\n");
}

TEST_F(LogsCommandTest, ScopeComesFromFlagsThenTheManifestAndLoginIsCheckedFirst) {
  platform.on("GET", "/v1/logs", rows("[]"));
  struct Case {
    std::vector<std::string> args;
    std::string scope_query;
  };
  // The cases run from explicit flags down to the manifest alone. --platform wins over both
  // --resource and --project. --all with a project gives project scope, and --resource narrows it.
  // Values are percent-encoded in the query: a space as %20, a slash as %2F.
  const Case cases[] = {
      {{"--resource", "pod/1", "--all", "--project", "my proj"}, "scope=project&scopeId=my%20proj&resource=pod%2F1"},
      {{"--platform", "--resource", "pod-1", "--project", "ignored"}, "scope=platform"},
      {{"--all", "--project", "acme"}, "scope=project&scopeId=acme"},
      {{"-a", "api"}, "scope=app&scopeId=shop&app=api"},
      {{}, "scope=app&scopeId=shop&app=web"},
  };
  // The manifest supplies app "web" and project "shop" for the cases that leave them out.
  sandbox.write_file("app.toml", "app = \"web\"\nproject = \"shop\"\n");
  for (const auto& c : cases) {
    std::vector<std::string> args = {"logs", "--no-follow"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = sandbox.run(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Only the scope part is compared, and excludeAudit=true always follows it.
    EXPECT_THAT(log_requests().back().query, ::testing::StartsWith(c.scope_query + "&excludeAudit=true&"));
  }

  // Without the manifest, a missing app or project is a usage error (exit 2) and nothing is sent.
  std::filesystem::remove(sandbox.work() / "app.toml");
  auto result = sandbox.run({"logs", "--no-follow", "--project", "acme"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "error: no app — pass -a/--app or run inside a directory with an app.toml\n");
  result = sandbox.run({"logs", "--no-follow", "-a", "web"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_THAT(result.err, HasSubstr("no project"));
  // A bare number is read as a duration whose last character is the unit, so "1700000000" fails on
  // the unit '0'.
  result = sandbox.run({"logs", "--since", "1700000000", "--platform"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "error: unknown duration unit '0' (use s/m/h/d)\n");
  // A duration large enough to leave the representable time range is rejected with exit 2 rather
  // than wrapping.
  result = sandbox.run({"logs", "--since", "-106751d", "--platform"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_THAT(result.err, HasSubstr("time out of range: '-106751d'"));

  // Login is checked before the flags: with no token, even a bogus --since ends with exit 3.
  sandbox.env().erase("TOVAK_API_TOKEN");
  result = sandbox.run({"logs", "--no-follow", "-a", "web", "--since", "bogus"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_THAT(result.err, HasSubstr("not logged in"));
  // Only the five successful cases sent requests, one each. The failures above sent none.
  EXPECT_EQ(log_requests().size(), std::size(cases));
}

TEST_F(LogsCommandTest, FollowPrintsEachIdOnceAndEndsWithAFailingPoll) {
  // The first two pages share row b and a row without an id. The third poll fails.
  platform.on_sequence(
      "GET", "/v1/logs",
      {rows(R"([{"id":"b","createdAt":20},{"message":"no id","createdAt":15},{"id":"a","createdAt":10}])"),
       rows(R"([{"id":"c","createdAt":30},{"id":"b","createdAt":20},{"message":"no id","createdAt":15}])"),
       CannedResponse{.status = 503}});
  // The first request carries --until and --cursor. The follow polls after it drop both.
  const auto result =
      sandbox.run({"logs", "--follow", "--until", "1m", "--cursor", "c0", "--limit", "7", "--json", "--platform"});
  EXPECT_EQ(result.exit_code, 1);

  std::vector<json> printed;
  for (const std::string& line : lines_of(result.out)) printed.push_back(json::parse(line));
  // Rows are deduplicated by id across polls, so b from the second page is not printed again. A
  // row without an id is printed every time it arrives, which makes five rows in all.
  ASSERT_EQ(printed.size(), 5u) << result.out;
  EXPECT_EQ(printed[0]["id"], "a");
  EXPECT_EQ(printed[1]["message"], "no id");
  EXPECT_EQ(printed[2]["id"], "b");
  EXPECT_EQ(printed[3]["message"], "no id");
  EXPECT_EQ(printed[4]["id"], "c");

  // There is one summary per page, then the error envelope. The second summary counts only its two
  // new rows, not the three the page returned.
  const auto err = lines_of(result.err);
  ASSERT_EQ(err.size(), 3u) << result.err;
  EXPECT_EQ(json::parse(err[0])["rows"], 3);
  EXPECT_EQ(json::parse(err[1])["rows"], 2);
  EXPECT_EQ(json::parse(err[1])["until"], nullptr);
  EXPECT_EQ(err[2],
            R"({"command":"logs","error":{"code":"failure","message":"HTTP 503 Service Unavailable"},"ok":false})");

  const auto requests = log_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(param(requests[0], "until"));
  EXPECT_EQ(param(requests[0], "cursor"), "c0");
  // Each later poll asks from one past the newest createdAt seen, keeping the --limit of 7: 20
  // gives since=21, and 30 gives since=31.
  EXPECT_EQ(requests[1].query, "scope=platform&excludeAudit=true&limit=7&since=21");
  EXPECT_EQ(requests[2].query, "scope=platform&excludeAudit=true&limit=7&since=31");
}

// Runs the binary in the sandbox, interrupts it once the fake platform has
// seen `requests_before_interrupt` log requests, and reports how it ended.
struct InterruptedRun {
  // Holds the exit status from waitpid, or -1 when the child did not exit normally.
  int exit_code = -1;
  bool killed_by_signal = false;
  // Whatever the child wrote, read back from the files its standard output and error were sent to.
  std::string out, err;
};

InterruptedRun run_until_interrupted(TovakSandbox& sandbox, const FakePlatform& platform,
                                     const std::vector<std::string>& args, std::size_t requests_before_interrupt) {
  const std::string binary = testing::tovak_binary().string();
  std::vector<std::string> words = {binary};
  words.insert(words.end(), args.begin(), args.end());
  // These pointers point into words, which is not changed after this point, so they stay valid
  // through execve. Both argv and envp end with nullptr, as execve requires.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  // The child gets exactly the sandbox environment, not the test's own.
  for (const auto& [name, value] : sandbox.env()) variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  // Because output goes to files, the parent need not read anything while it polls. Both files are
  // truncated on open, so each run starts empty.
  const std::string out_file = (sandbox.home() / "interrupted.out").string();
  const std::string err_file = (sandbox.home() / "interrupted.err").string();
  const std::string work = sandbox.work().string();

  // Everything the child needs is built before fork. After it, the child only opens, duplicates,
  // changes directory and execs, and exit status 127 marks a failure in any of these steps.
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(work.c_str()) != 0) _exit(127);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }

  // One 20-second deadline covers both the wait for requests and the wait for the exit. Time spent
  // reaching the request count is therefore not available afterwards.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 20 ms. If the count is never reached, the interrupt is still sent at the deadline.
  while (platform.requests_to("GET", "/v1/logs").size() < requests_before_interrupt &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // SIGINT is the signal a terminal sends on Ctrl-C.
  kill(child, SIGINT);
  int status = 0;
  // WNOHANG keeps this loop polling so the deadline can be checked. Past the deadline the child is
  // killed with SIGKILL and reaped, which makes killed_by_signal true.
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  InterruptedRun ended;
  ended.killed_by_signal = WIFSIGNALED(status);
  ended.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ended.out = read_text(out_file);
  ended.err = read_text(err_file);
  return ended;
}

TEST_F(LogsCommandTest, CtrlCEndsFollowingQuietlyWithExit130) {
  // The first poll returns one row and the second an empty page. The interrupt comes once two
  // requests have been seen.
  platform.on_sequence("GET", "/v1/logs",
                       {rows(R"([{"id":"a","createdAt":1709287445000000000,"message":"first"}])"), rows("[]")});
  const InterruptedRun ended = run_until_interrupted(sandbox, platform, {"logs", "--platform"}, 2);
  EXPECT_FALSE(ended.killed_by_signal);
  // 130 follows the shell convention of 128 plus SIGINT's number 2. Not being killed by the signal
  // means the binary handled SIGINT itself.
  EXPECT_EQ(ended.exit_code, 130);
  EXPECT_EQ(ended.out, "10:04:05 INFO   -              first\n");
  // Following prints no footer when interrupted. A row with no source shows "-" in the source
  // column.
  EXPECT_EQ(ended.err, "");
  // The second poll starts one nanosecond past the row's createdAt.
  EXPECT_EQ(param(log_requests().at(1), "since"), "1709287445000000001");
}

TEST_F(LogsCommandTest, ContextExpandsHitsIntoMergedResourceWindows) {
  // The answer depends on the query. The pod-1 and pod-2 window queries get their own rows, and
  // any other query gets the hit search.
  platform.on("GET", "/v1/logs", [](const RecordedRequest& request) {
    if (request.query.find("resource=pod-1") != std::string::npos) {
      return rows(R"([{"id":"after","createdAt":210000000000},{"id":"h1","createdAt":200000000000}])",
                  {{"x-tovak-log-meta", R"({"segmentsFetched":1,"segmentsListed":2})"}});
    }
    if (request.query.find("resource=pod-2") != std::string::npos) {
      return rows(R"([{"id":"h1","createdAt":200000000000},{"id":"h2","createdAt":190000000000}])");
    }
    // The search finds hits on pod-1 and pod-2, plus one row with no resource, which opens no
    // window.
    return rows(R"([{"id":"h1","resourceId":"pod-1","createdAt":200000000000},)"
                R"({"id":"h2","resourceId":"pod-2","createdAt":190000000000},{"id":"no resource","createdAt":1}])");
  });
  // --follow is given, but a context search ends once its windows are read.
  auto result = sandbox.run({"logs", "-q", "err", "--context", "30s", "--level", "error", "--json", "--follow",
                             "--project", "acme", "-a", "web"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto out = lines_of(result.out);
  // h1 comes back in both windows yet is printed once. Rows are merged oldest first: h2 at 190 s,
  // h1 at 200 s, after at 210 s. The envelope names the context instead of a cursor.
  ASSERT_EQ(out.size(), 4u) << result.out;
  EXPECT_EQ(json::parse(out[0])["id"], "h2");
  EXPECT_EQ(json::parse(out[1])["id"], "h1");
  EXPECT_EQ(json::parse(out[2])["id"], "after");
  EXPECT_EQ(out[3], R"({"command":"logs","data":{"context":"30s","rows":3},"ok":true})");
  // Only the pod-1 window sent a cost header. The summary's meta matches it, with partial false
  // added.
  EXPECT_EQ(json::parse(result.err)["meta"], (json{{"segmentsFetched", 1}, {"segmentsListed", 2}, {"partial", false}}));

  const auto requests = log_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(param(requests[0], "q"), "err");
  // Window queries drop q and the level filter and span the hit's time plus and minus 30 s. For
  // example, h1 at 200000000000 gives since 170000000000 and until 230000000000.
  EXPECT_EQ(
      requests[1].query,
      "scope=project&scopeId=acme&resource=pod-1&excludeAudit=true&limit=200&since=170000000000&until=230000000000");
  // In the same way, h2 at 190 s gives a window from 160 s to 220 s.
  EXPECT_EQ(
      requests[2].query,
      "scope=project&scopeId=acme&resource=pod-2&excludeAudit=true&limit=200&since=160000000000&until=220000000000");

  // Duration units are case sensitive, so "H" is rejected.
  result = sandbox.run({"logs", "-q", "err", "--context", "2H", "--platform"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "error: unknown duration unit 'H' (use s/m/h/d)\n");

  // Without -q, --context leaves an ordinary page, which ends with the cursor envelope.
  result = sandbox.run({"logs", "--context", "30s", "--no-follow", "--json", "--platform"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr(R"({"command":"logs","data":{"cursor":null,"partial":false,"rows":3},"ok":true})"));
  EXPECT_EQ(log_requests().size(), 5u);
}

TEST_F(LogsCommandTest, StatsSendTheRowQueryWithBucketsAndRenderTheAnswer) {
  // Four bucket totals with a peak of 10, a level facet, and meta with partial true.
  const std::string answer =
      R"({"total":17,"buckets":[{"total":0},{"total":5},{"total":10},{"total":2}],"since":1709283600000000000,)"
      R"("until":1709287200000000000,"facets":{"level":{"info":15,"error":2}},)"
      R"("meta":{"segmentsFetched":1,"segmentsListed":4,"bytesScanned":100,"partial":true}})";
  platform.on("GET", "/v1/logs/stats", CannedResponse{.body = answer});
  // Row filters given before the subcommand go into the stats query, and --buckets is sent as
  // limit.
  auto result = sandbox.run({"logs", "--level", "warn+", "--project", "acme", "-a", "web", "stats", "--buckets", "30"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The output is one sparkline character per bucket (a blank for zero), then the window with the
  // peak, the total, and one line per facet.
  EXPECT_EQ(result.out,
            " ▅█▂\n2024-03-01T09:00:00.000Z  →  2024-03-01T10:00:00.000Z   (peak 10/bucket)\n17 rows\n"
            "  level      info 15 · error 2\n");
  // partial true adds the budget warning to the cost line.
  EXPECT_EQ(result.err,
            "scanned 1/4 segments (100 B) · ⚠ the scan budget bit — this answer covers only part of the window\n");
  const auto request = platform.requests_to("GET", "/v1/logs/stats").at(0);
  // The level filter warn+ arrives as severityMin=13. Without --until, no until is sent.
  EXPECT_THAT(
      request.query,
      ::testing::MatchesRegex("scope=app&scopeId=acme&app=web&excludeAudit=true&limit=30&severityMin=13&since=[0-9]+"));

  // A global --json before the subcommand name still applies. The answer is parsed and printed
  // again with sorted keys, and the cost line still goes to standard error.
  result = sandbox.run({"--json", "logs", "--platform", "stats"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, json::parse(answer).dump() + "\n");
  EXPECT_THAT(result.err, ::testing::StartsWith("scanned 1/4 segments"));
  // The default bucket count is 60.
  EXPECT_EQ(param(platform.requests_to("GET", "/v1/logs/stats").at(1), "limit"), "60");

  platform.on("GET", "/v1/logs/stats", CannedResponse{.status = 429});
  result = sandbox.run({"logs", "--platform", "stats"});
  EXPECT_EQ(result.exit_code, 1);  // the ordinary mapping: no quota exit here
  EXPECT_EQ(result.err, "error: HTTP 429 Too Many Requests\n");
}

TEST_F(LogsCommandTest, SqlPostsTheStatementWithScopeAndWindowOnly) {
  platform.on("POST", "/v1/logs/query",
              CannedResponse{.body = R"({"columns":["route","n"],"rows":[{"route":"/a","n":2},{"n":null}]})"});
  // Columns are padded to the widest of header and values, two spaces apart, and a missing or null
  // value shows as a dash.
  auto result = sandbox.run({"logs", "--level", "error", "--project", "acme", "-a", "web", "sql", "SELECT 1"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "route  n\n─────  ─\n/a     2\n—      —\n");
  EXPECT_EQ(result.err, "");
  // The body holds only the SQL, scope id, app and since; --level error does not reach it.
  json body = json::parse(platform.requests_to("POST", "/v1/logs/query").at(0).body);
  EXPECT_TRUE(body["since"].is_number_integer());
  // since depends on the clock, so only its type is checked before it is removed and the rest
  // compared.
  body.erase("since");
  EXPECT_EQ(body, (json{{"app", "web"}, {"scopeId", "acme"}, {"sql", "SELECT 1"}}));

  // With --platform the body carries scope platform and no scopeId, and --until adds an until.
  result = sandbox.run({"logs", "--platform", "--until", "1m", "sql", "SELECT 2"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  body = json::parse(platform.requests_to("POST", "/v1/logs/query").at(1).body);
  EXPECT_EQ(body["scope"], "platform");
  EXPECT_FALSE(body.contains("scopeId"));
  EXPECT_TRUE(body["until"].is_number_integer());
}

TEST_F(LogsCommandTest, SchemaNeedsNoLoginAndMatchesTheGoldenDocument) {
  sandbox.env().erase("TOVAK_API_TOKEN");
  const std::filesystem::path golden =
      std::filesystem::path(TOVAK_SOURCE_DIR) / "tests" / "data" / "logs" / "row_schema.json";
  const auto result = sandbox.run({"logs", "--schema"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // Setting TOVAK_ACCEPT_GOLDEN rewrites the golden file from this run before the comparison, so
  // the comparison then matches what was just written.
  if (std::getenv("TOVAK_ACCEPT_GOLDEN") != nullptr) {
    std::filesystem::create_directories(golden.parent_path());
    std::ofstream(golden, std::ios::binary) << result.out;
  }
  EXPECT_EQ(result.out, read_text(golden));
  EXPECT_THAT(result.out, Not(HasSubstr("\\u")));

  const auto machine = sandbox.run({"logs", "--schema", "--json"});
  // JSON mode prints the schema unchanged, then its envelope.
  EXPECT_EQ(machine.out, read_text(golden) + R"({"command":"logs","data":{"schema":"printed"},"ok":true})"
                                             "\n");
  // Neither run contacts the platform.
  EXPECT_TRUE(platform.requests().empty());
}

}  // namespace
}  // namespace tovak
