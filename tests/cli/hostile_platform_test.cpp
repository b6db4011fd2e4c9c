// Every command that talks to the platform, against a platform that answers
// garbage: the client must always end with a classified exit code, never a
// signal, and in JSON mode with exactly one failure envelope whose slug
// matches that code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fstream>
#include <sstream>

#include "cli/app_fixture.hpp"
#include "support/jwt.hpp"

namespace tovak {
namespace {

using nlohmann::json;
using testing::CannedResponse;

// One kind of misbehaviour: a name, which also becomes the test's suffix, and the reply the fake
// platform gives.
struct Hostility {
  std::string name;
  CannedResponse answer;
  bool apps_lookup_succeeds;  // so the commands get past the app lookup
};

std::vector<Hostility> hostilities() {
  // 20000 '[' followed by 20000 ']' make a valid array nested 20000 deep. The other entries cover
  // wrong JSON types, numbers outside the 64-bit ranges (18446744073709551616000,
  // -9223372036854775809), broken bodies and connections, and error statuses.
  const std::string deep(20000, '[');
  return {
      {"wrong_types", {.body = R"({"metadata":{"id":7},"spec":{"name":[],"replicas":"3","image":{},"keys":7,
          "domain":false,"params":"x"},"status":{"phase":{},"currentVersion":"3","replicasReady":1.5,"url":1,
          "message":[],"vip":true},"data":"x","token":5,"detail":{},"pairingId":1,"status_message":2,"id":[],
          "hostname":{},"name":3,"version":"v","at":"now","kind":9})"}, true},
      {"arrays_for_objects", {.body = R"([[1],[2,{"status":[]}],"x",null])"}, true},
      {"huge_numbers", {.body = R"({"metadata":{"id":"a1"},"status":{"currentVersion":18446744073709551616000,
          "replicasReady":-9223372036854775809,"phase":"Running","url":"https://x"},"spec":{"replicas":1e308},
          "version":-1e300,"at":99999999999999999999,"interval":1e20,"expiresIn":-1e20})"}, true},
      {"nulls", {.body = R"({"metadata":null,"spec":null,"status":null,"data":null,"token":null})"}, true},
      {"bare_null", {.body = "null"}, true},
      {"deep_nesting", {.body = deep + std::string(20000, ']')}, true},
      {"invalid_utf8", {.body = "{\"status\":{\"phase\":\"\xff\xfe\",\"url\":\"https://\xc3(\"},\"spec\":{\"name\":\"\xff\"}}"},
       true},
      {"truncated", {.body = R"({"status":{"phase":"Runn)"}, true},
      {"not_json", {.body = "<html><body>hello</body></html>", .content_type = "text/html"}, true},
      {"dropped", {.drop_connection = true}, true},
      {"truncated_head", {.raw_reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"}, true},
      {"endless_body", {.endless_body = true}, true},
      {"server_error_with_odd_detail", {.status = 500, .body = R"({"detail":{"nested":[1]}})"}, true},
      {"quota", {.status = 429, .body = R"({"code":"budget","detail":7})"}, true},
      {"everything_hostile", {.body = R"({"metadata":{"id":7}})"}, false},
  };
}

// Every command that calls the platform, in a form that cannot wait for long.
const std::vector<std::vector<std::string>> kCommands = {
    {"whoami"}, {"projects", "list"}, {"doctor"},
    {"status"}, {"open"}, {"releases"}, {"rollback"}, {"rollback", "--to", "2"}, {"destroy", "--yes"},
    {"events"}, {"scale", "--replicas", "2", "--size", "small-1"}, {"run", "--", "echo", "hi"}, {"runs"},
    {"deploy", "--timeout", "1s"}, {"deploy", "--detach"}, {"diff"},
    {"secrets", "list"}, {"secrets", "set", "A=1"}, {"secrets", "unset", "A"}, {"secrets", "import"},
    {"domains", "list"}, {"domains", "add", "x.example"}, {"domains", "remove", "x.example"},
    {"domains", "check", "x.example"},
    {"pg", "create", "db1", "--detach"}, {"pg", "failover", "db1", "on"}, {"pg", "list"}, {"pg", "uri", "db1"},
    {"pg", "attach", "db1"}, {"pg", "destroy", "db1"},
    {"logs", "--no-follow"}, {"logs", "--since", "1h"}, {"logs", "-q", "x", "--context", "5s", "--no-follow"},
    {"logs", "stats"}, {"logs", "sql", "SELECT 1"},
    {"login", "--no-browser"},
};

// The sandbox and platform members used below come from AppCommandTest.
class HostilePlatformTest : public AppCommandTest, public ::testing::WithParamInterface<Hostility> {};

// Fails when a run times out, dies by a signal or leaves the exit range 0 to 9, then checks its
// JSON envelopes on stderr.
void expect_classified(const testing::ProcessResult& result, const std::string& what) {
  ASSERT_FALSE(result.timed_out) << what;
  ASSERT_EQ(result.signal, 0) << what << " died by signal\n" << result.err;
  ASSERT_GE(result.exit_code, 0) << what;
  ASSERT_LE(result.exit_code, 9) << what;

  // Indexed by exit code, so the order must match the client's numbering: exit 4 expects
  // "not_found" and exit 9 expects "budget_exhausted".
  static const char* const kSlugs[] = {"ok", "failure", "usage", "auth", "not_found", "conflict",
                                       "deploy_failed", "timeout", "network", "budget_exhausted"};
  std::istringstream lines(result.err);
  int failure_envelopes = 0;
  for (std::string line; std::getline(lines, line);) {
    const json parsed = json::parse(line, nullptr, false);
    // Lines that do not parse as objects carrying "ok" are skipped.
    if (!parsed.is_object() || !parsed.contains("ok")) continue;  // e.g. the logs page summary
    ++failure_envelopes;
    EXPECT_EQ(parsed["ok"], false) << what;
    // A missing /error/code reads as "", which matches no slug and so fails.
    EXPECT_EQ(parsed.value("/error/code"_json_pointer, std::string()), kSlugs[result.exit_code]) << what << ": " << line;
  }
  // A success must print no failure envelope, and a failure exactly one.
  EXPECT_EQ(failure_envelopes, result.exit_code == 0 ? 0 : 1) << what << "\n" << result.err;
}

TEST_P(HostilePlatformTest, EveryCommandEndsWithAClassifiedExit) {
  const Hostility& hostility = GetParam();
  // The manifest names app "web" in project "shop", which gives the apps path routed below.
  sandbox.write_file("app.toml", "app = \"web\"\nproject = \"shop\"\n[deploy]\nimage = \"acme/web:1\"\n");
  if (!hostility.apps_lookup_succeeds) {
    // When apps_lookup_succeeds is false, the app lookup itself also gets the hostile answer; when
    // it is true, that route is not overridden here.
    platform.on("GET", "/v1/projects/shop/apps", hostility.answer);
  }
  // Every other request gets the same hostile answer.
  platform.otherwise([&](const testing::RecordedRequest&) { return hostility.answer; });

  for (const auto& command : kCommands) {
    std::vector<std::string> args = command;
    args.insert(args.begin(), "--json");  // before the command: `run` takes every word after its own
    std::string what;
    for (const auto& word : args) what += word + " ";
    // "A=1\n" on standard input feeds `secrets import`, so that command ends instead of waiting.
    expect_classified(sandbox.run(args, "A=1\n"), what);
  }

  // A saved session whose refresh is answered with the same material.
  sandbox.env().erase("TOVAK_API_TOKEN");
  // The credentials point at the same hostile platform, so a refresh attempt meets the same
  // answer.
  const auto credentials = sandbox.home() / ".config/tovak/credentials.json";
  std::filesystem::create_directories(credentials.parent_path());
  std::ofstream(credentials) << json{{"api_base", platform.base_url()}, {"account", "a"},
                                     {"session_token", "expired"}, {"refresh_token", "r"}}.dump();
  expect_classified(sandbox.run({"status", "--json"}), "status with a session to refresh");
  expect_classified(sandbox.run({"whoami", "--json"}), "whoami with a session to refresh");
  // The helper runs without --json, so only its exit is checked: 0 or 3, which kSlugs names
  // "auth".
  const auto helper = sandbox.run({"credential-helper", "get"}, "registry.example\n");
  EXPECT_EQ(helper.signal, 0);
  EXPECT_TRUE(helper.exit_code == 0 || helper.exit_code == 3) << helper.err;
}

// Each hostility's name becomes the test name suffix, so names must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, HostilePlatformTest, ::testing::ValuesIn(hostilities()),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace tovak
