// Every command that talks to the platform, against a platform that answers
// garbage: the client must always end with a classified exit code, never a
// signal, and in JSON mode with exactly one failure envelope whose slug
// matches that code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "cli/commands.hpp"
#include "cli/grammar.hpp"
#include "support/jwt.hpp"
#include "support/logged_in.hpp"

namespace tovak {
namespace {

using nlohmann::json;
using testing::AppCommandTest;
using testing::CannedResponse;

struct Hostility {
  std::string name;
  CannedResponse answer;
  bool apps_lookup_succeeds;  // so the commands get past the app lookup
};

// Test names show the case, never the struct's bytes (heap addresses among them).
void PrintTo(const Hostility& hostility, std::ostream* out) { *out << hostility.name; }

std::vector<Hostility> hostilities() {
  const std::string deep(20000, '[');
  return {
      {"wrong_types",
       {.body = R"({"metadata":{"id":7},"spec":{"name":[],"replicas":"3","image":{},"keys":7,
          "domain":false,"params":"x"},"status":{"phase":{},"currentVersion":"3","replicasReady":1.5,"url":1,
          "message":[],"vip":true},"data":"x","token":5,"detail":{},"pairingId":1,"status_message":2,"id":[],
          "hostname":{},"name":3,"version":"v","at":"now","kind":9})"},
       true},
      {"arrays_for_objects", {.body = R"([[1],[2,{"status":[]}],"x",null])"}, true},
      {"huge_numbers",
       {.body = R"({"metadata":{"id":"a1"},"status":{"currentVersion":18446744073709551616000,
          "replicasReady":-9223372036854775809,"phase":"Running","url":"https://x"},"spec":{"replicas":1e308},
          "version":-1e300,"at":99999999999999999999,"interval":1e20,"expiresIn":-1e20})"},
       true},
      {"nulls", {.body = R"({"metadata":null,"spec":null,"status":null,"data":null,"token":null})"}, true},
      {"bare_null", {.body = "null"}, true},
      {"deep_nesting", {.body = deep + std::string(20000, ']')}, true},
      {"invalid_utf8",
       {.body = "{\"status\":{\"phase\":\"\xff\xfe\",\"url\":\"https://\xc3(\"},\"spec\":{\"name\":\"\xff\"}}"},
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

// Every command that calls the platform (and the rest of their subcommands),
// in a form that cannot wait for long.
const std::vector<std::vector<std::string>> kCommands = {
    {"whoami"},
    {"projects", "list"},
    {"projects", "use", "shop"},
    {"doctor"},
    {"status"},
    {"open"},
    {"releases"},
    {"rollback"},
    {"rollback", "--to", "2"},
    {"destroy", "--yes"},
    {"events"},
    {"scale", "--replicas", "2", "--size", "small-1"},
    {"run", "--", "echo", "hi"},
    {"runs"},
    {"deploy", "--timeout", "1s"},
    {"deploy", "--detach"},
    {"diff"},
    {"secrets", "list"},
    {"secrets", "set", "A=1"},
    {"secrets", "unset", "A"},
    {"secrets", "import"},
    {"domains", "list"},
    {"domains", "add", "x.example"},
    {"domains", "remove", "x.example"},
    {"domains", "check", "x.example"},
    {"pg", "create", "db1", "--detach"},
    {"pg", "failover", "db1", "on"},
    {"pg", "list"},
    {"pg", "uri", "db1"},
    {"pg", "attach", "db1"},
    {"pg", "destroy", "db1"},
    {"logs", "--no-follow"},
    {"logs", "--since", "1h"},
    {"logs", "-q", "x", "--context", "5s", "--no-follow"},
    {"logs", "stats"},
    {"logs", "sql", "SELECT 1"},
    {"login", "--no-browser"},
    {"logout"},
    {"launch", "--project", "shop", "--name", "web", "--image", "acme/web:1", "--timeout", "1s"},
};

constexpr const char* kManifest = "app = \"web\"\nproject = \"shop\"\n[deploy]\nimage = \"acme/web:1\"\n";

// Runs one command of the table. `launch` writes an app.toml of its own, so it
// runs without the test's one, which is put back afterwards.
testing::ProcessResult run_table_command(const testing::TovakSandbox& sandbox, const std::vector<std::string>& args) {
  const bool launches = std::find(args.begin(), args.end(), "launch") != args.end();
  if (launches) std::filesystem::remove(sandbox.work() / "app.toml");
  testing::ProcessResult result = sandbox.run(args, "A=1\n");
  if (launches) sandbox.write_file("app.toml", kManifest);
  return result;
}

// The table holds every command that talks to the platform, by the command
// table's own account: each one that runs on its own, subcommands included.
TEST(HostilePlatformTable, HoldsEveryCommandThatTalksToThePlatform) {
  const std::vector<cli::GrammarCommand> grammar = cli::grammar_commands();
  std::set<std::vector<std::string>> paths;
  for (const auto& command : grammar) paths.insert(command.path);
  // The command an invocation selects: the words that name a command in turn.
  std::set<std::vector<std::string>> covered;
  for (const auto& words : kCommands) {
    std::vector<std::string> path;
    for (const auto& word : words) {
      auto longer = path;
      longer.push_back(word);
      if (paths.contains(longer)) path = std::move(longer);
    }
    covered.insert(path);
  }
  std::size_t platform_commands = 0;
  for (const cli::CommandDescription& description : cli::command_descriptions()) {
    if (!description.talks_to_platform) continue;
    ++platform_commands;
    for (const auto& command : grammar) {
      if (command.path.empty() || command.path.front() != description.name || command.needs_subcommand) continue;
      std::string name;
      for (const auto& word : command.path) name += (name.empty() ? "" : " ") + word;
      EXPECT_TRUE(covered.contains(command.path)) << "`" << name << "` talks to the platform but is not in kCommands";
    }
  }
  EXPECT_GT(platform_commands, 0u);
}

class HostilePlatformTest : public AppCommandTest, public ::testing::WithParamInterface<Hostility> {};

void expect_classified(const testing::ProcessResult& result, const std::string& what) {
  ASSERT_FALSE(result.timed_out) << what;
  ASSERT_EQ(result.signal, 0) << what << " died by signal\n" << result.err;
  ASSERT_GE(result.exit_code, 0) << what;
  ASSERT_LE(result.exit_code, 9) << what;

  static const char* const kSlugs[] = {"ok",       "failure",       "usage",   "auth",    "not_found",
                                       "conflict", "deploy_failed", "timeout", "network", "budget_exhausted"};
  std::istringstream lines(result.err);
  int failure_envelopes = 0;
  for (std::string line; std::getline(lines, line);) {
    const json parsed = json::parse(line, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("ok")) continue;  // e.g. the logs page summary
    ++failure_envelopes;
    EXPECT_EQ(parsed["ok"], false) << what;
    EXPECT_EQ(parsed.value("/error/code"_json_pointer, std::string()), kSlugs[result.exit_code])
        << what << ": " << line;
  }
  EXPECT_EQ(failure_envelopes, result.exit_code == 0 ? 0 : 1) << what << "\n" << result.err;
}

TEST_P(HostilePlatformTest, EveryCommandEndsWithAClassifiedExit) {
  const Hostility& hostility = GetParam();
  sandbox.write_file("app.toml", kManifest);
  if (!hostility.apps_lookup_succeeds) {
    platform.on("GET", "/v1/projects/shop/apps", hostility.answer);
  }
  platform.otherwise([&](const testing::RecordedRequest&) { return hostility.answer; });

  for (const auto& command : kCommands) {
    std::vector<std::string> args = command;
    args.insert(args.begin(), "--json");  // before the command: `run` takes every word after its own
    std::string what;
    for (const auto& word : args) what += word + " ";
    expect_classified(run_table_command(sandbox, args), what);
  }

  // A saved session whose refresh is answered with the same material.
  sandbox.env().erase("TOVAK_API_TOKEN");
  const auto credentials = sandbox.home() / ".config/tovak/credentials.json";
  std::filesystem::create_directories(credentials.parent_path());
  std::ofstream(credentials) << json{
      {"api_base", platform.base_url()},
      {"account", "a"},
      {"session_token", "expired"},
      {"refresh_token", "r"}}.dump();
  expect_classified(sandbox.run({"status", "--json"}), "status with a session to refresh");
  expect_classified(sandbox.run({"whoami", "--json"}), "whoami with a session to refresh");
  const auto helper = sandbox.run({"credential-helper", "get"}, "registry.example\n");
  EXPECT_EQ(helper.signal, 0);
  EXPECT_TRUE(helper.exit_code == 0 || helper.exit_code == 3) << helper.err;
}

// Where the first byte a terminal would act on sits in `text`, if anywhere:
// C0 controls other than TAB and LF, DEL, and the C1 controls as UTF-8.
std::optional<std::size_t> terminal_control_at(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F) return i;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return i;
  }
  return std::nullopt;
}

// Every string the platform could hand a command, as escape sequences: a
// clipboard write (OSC 52), a screen wipe, a carriage return, a bell, a C1 CSI.
std::vector<Hostility> terminal_hostilities() {
  // JSON escapes: the platform's answers are JSON text.
  const std::string evil = R"(\u001b]52;c;cm0gLXJmIH4=\u0007\u001b[2J\rgotcha\u0007\u009b31m\u007f)";
  const std::string object = R"({"metadata":{"id":"a1"},"spec":{"name":"E","replicas":1,"keys":["E"],"image":"E",
      "hostname":"E","service":"E"},"status":{"phase":"E","url":"E","message":"E","currentVersion":1,"vip":"E"},
      "kind":"E","message":"E","detail":"E","outcome":"E","image":"E","createdBy":"E","name":"E","email":"E",
      "hostname":"E","version":1,"at":1,"columns":["E","n"],"rows":[{"E":"E","n":1}],"total":1,
      "buckets":[{"total":1}],"facets":{"E":{"E":1}},"data":{"E":"E"},"user_code":"E","verification_uri":"E",
      "verificationUri":"E","userCode":"E","pairingId":"E","interval":1,"expiresIn":1,"createdAt":1,"level":"E",
      "process":"E","component":"E"})";
  std::string filled;
  for (const char c : object) filled += c == 'E' ? evil : std::string(1, c);
  // "E" marks every hostile place, member names of free-form maps included.
  return {
      {"object", {.body = filled}, true},
      {"array", {.body = "[" + filled + "," + filled + "]"}, true},
      {"error_detail", {.status = 422, .body = R"({"detail":")" + evil + R"("})"}, true},
  };
}

class TerminalHostilityTest : public AppCommandTest, public ::testing::WithParamInterface<Hostility> {};

// Human output of every command, whatever the platform says, carries nothing
// a terminal would act on: no output path may print server text raw.
TEST_P(TerminalHostilityTest, HumanOutputCarriesNoControlSequences) {
  sandbox.write_file("app.toml", kManifest);
  platform.otherwise([&](const testing::RecordedRequest&) { return GetParam().answer; });
  std::size_t shown_escaped = 0;  // runs that printed the hostile text, made visible
  for (const auto& command : kCommands) {
    std::string what;
    for (const auto& word : command) what += word + " ";
    const auto result = run_table_command(sandbox, command);
    EXPECT_FALSE(result.timed_out) << what;
    for (const auto& [stream, text] : {std::pair{"stdout", result.out}, std::pair{"stderr", result.err}}) {
      const auto at = terminal_control_at(text);
      EXPECT_FALSE(at) << what << stream << " has a control byte at " << at.value_or(0) << ":\n" << text;
    }
    shown_escaped += (result.out + result.err).find(R"(\x1b]52;c;cm0gLXJmIH4=\x07)") != std::string::npos;
  }
  // Each shape of answer reaches the output of several commands (lists,
  // status, errors), so the check above saw the platform's text.
  EXPECT_GE(shown_escaped, 5u);
}

INSTANTIATE_TEST_SUITE_P(Answers, TerminalHostilityTest, ::testing::ValuesIn(terminal_hostilities()),
                         [](const auto& param_info) { return param_info.param.name; });

INSTANTIATE_TEST_SUITE_P(Answers, HostilePlatformTest, ::testing::ValuesIn(hostilities()),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace tovak
