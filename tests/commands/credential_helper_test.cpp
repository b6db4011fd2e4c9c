// The docker credential-helper protocol, reached through the link docker
// runs and through the hidden command, which must behave the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "support/fake_platform.hpp"
#include "support/file_text.hpp"
#include "support/jwt.hpp"
#include "support/temp_dir.hpp"
#include "support/tovak_sandbox.hpp"

namespace tovak {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CannedResponse;
using testing::FakePlatform;
using testing::ProcessResult;
using testing::read_text;
using testing::TempDir;
using testing::TovakSandbox;

// What standard error says when neither a saved login nor TOVAK_API_TOKEN is usable.
constexpr const char* kNotLoggedIn = "not logged in — run `tovak login` or set TOVAK_API_TOKEN\n";

// One line of docker's get reply, with keys in the order Secret, ServerURL, Username. Values are
// pasted in without escaping, which works only for the plain strings used here.
std::string reply(const std::string& secret, const std::string& server, const std::string& user) {
  return R"({"Secret":")" + secret + R"(","ServerURL":")" + server + R"(","Username":")" + user + "\"}\n";
}

// Every test runs twice: the parameter "link" starts the binary through a docker-credential-tovak
// symlink, and "command" starts it through `tovak credential-helper`.
class CredentialHelperTest : public ::testing::TestWithParam<std::string> {
 protected:
  CredentialHelperTest() {
    // Named as docker names it; the target stays in the build directory.
    fs::create_symlink(testing::tovak_binary(), link_dir.path() / "docker-credential-tovak");
  }

  // The helper with `verb`, started the way the test parameter says.
  ProcessResult helper(const std::vector<std::string>& verb, const std::string& input = {}) {
    // The link form gets the verb as its first argument, with no command word before it.
    if (GetParam() == "link") {
      return testing::run_process(link_dir.path() / "docker-credential-tovak", verb,
                                  {.cwd = sandbox.work(), .env = sandbox.env(), .stdin_text = input});
    }
    // The command form puts the hidden command name first and runs through the sandbox.
    std::vector<std::string> args{"credential-helper"};
    args.insert(args.end(), verb.begin(), verb.end());
    return sandbox.run(args, input);
  }

  fs::path credential_file() const { return sandbox.home() / ".config" / "tovak" / "credentials.json"; }

  // Writes a saved login whose api_base is the fake platform, so any refresh reaches it.
  void save_login(const std::string& session_token) {
    fs::create_directories(credential_file().parent_path());
    std::ofstream(credential_file()) << json{
        {"api_base", platform.base_url()},
        {"account", "ada@example.com"},
        {"session_token", session_token},
        {"refresh_token", "refresh-1"}}.dump(2);
  }

  FakePlatform platform;
  TovakSandbox sandbox;
  TempDir link_dir;
};

// Spaces, CR LF and a missing newline around the server name are all trimmed. A session token goes
// out with username _token, and a token valid for an hour needs no call to the platform.
TEST_P(CredentialHelperTest, GetHandsOutTheSessionTokenForTheTrimmedServer) {
  const std::string token = testing::jwt_expiring_in(3600);
  save_login(token);
  for (const auto& input : {"registry.host\n", "  registry.host \r\n", "registry.host"}) {
    SCOPED_TRACE(input);
    const auto result = helper({"get"}, input);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, reply(token, "registry.host", "_token"));
    EXPECT_EQ(result.err, "");
  }
  EXPECT_TRUE(platform.requests().empty());
}

TEST_P(CredentialHelperTest, AServiceTokenWinsAndIsAnApiKey) {
  save_login(testing::jwt_expiring_in(3600));
  // The environment token wins over the saved login, is trimmed of its space and newline, and goes
  // out with username _apikey.
  sandbox.env()["TOVAK_API_TOKEN"] = " svc-key\n";
  const auto result = helper({"get"}, "registry.host\n");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, reply("svc-key", "registry.host", "_apikey"));
}

TEST_P(CredentialHelperTest, AnExpiringSessionIsRefreshedAndSaved) {
  // A token one minute from expiry is refreshed. The saved refresh token is posted once, the new
  // token is handed out, and it replaces session_token in the credentials file.
  save_login(testing::jwt_expiring_in(60));
  const std::string fresh = testing::jwt_expiring_in(3600);
  platform.on("POST", "/v1/auth/cli/refresh", CannedResponse{.body = json{{"token", fresh}}.dump()});

  const auto result = helper({"get"}, "registry.host\n");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, reply(fresh, "registry.host", "_token"));
  ASSERT_EQ(platform.requests_to("POST", "/v1/auth/cli/refresh").size(), 1u);
  EXPECT_EQ(json::parse(platform.requests_to("POST", "/v1/auth/cli/refresh")[0].body)["refresh_token"], "refresh-1");
  EXPECT_EQ(json::parse(read_text(credential_file()))["session_token"], fresh);
}

TEST_P(CredentialHelperTest, GetWithoutAUsableLoginIsAnAuthFailure) {
  // No login at all gives exit 3 and nothing on standard output.
  const auto nobody = helper({"get"}, "registry.host\n");
  EXPECT_EQ(nobody.exit_code, 3);
  EXPECT_EQ(nobody.out, "");
  EXPECT_EQ(nobody.err, kNotLoggedIn);

  save_login(testing::jwt_expiring_in(60));
  // A refresh answered with 401 also gives exit 3, with the status and a pointer to tovak login.
  platform.on("POST", "/v1/auth/cli/refresh", CannedResponse{.status = 401, .body = "{}"});
  const auto rejected = helper({"get"}, "registry.host\n");
  EXPECT_EQ(rejected.exit_code, 3);
  EXPECT_EQ(rejected.out, "");
  EXPECT_EQ(rejected.err, "refresh rejected (401 Unauthorized) — run `tovak login`\n");
}

TEST_P(CredentialHelperTest, ListStoreAndEraseNeedNoLogin) {
  // list answers an empty JSON object with no trailing newline.
  const auto list = helper({"list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out, "{}");
  EXPECT_EQ(list.err, "");

  for (const auto& verb : {"store", "erase"}) {
    SCOPED_TRACE(verb);
    // store and erase accept their input but print nothing and create no credentials file.
    const auto result = helper({verb}, R"({"ServerURL":"registry.host","Username":"u","Secret":"s"})");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_FALSE(fs::exists(credential_file()));
}

TEST_P(CredentialHelperTest, UnknownVerbsAreUsageErrors) {
  // Verbs must match exactly. Upper case, another word and a trailing space are each rejected with
  // exit 2, and the verb is quoted back.
  for (const auto& verb : {"GET", "version", "get "}) {
    SCOPED_TRACE(verb);
    const auto result = helper({verb}, "registry.host\n");
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "docker-credential-tovak: unknown verb '" + std::string(verb) + "'\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Entry, CredentialHelperTest, ::testing::Values("link", "command"));

// Only the link can be started without a verb; the command requires one.
TEST(CredentialHelperLink, NoVerbIsTheEmptyVerb) {
  TempDir link_dir;
  TovakSandbox sandbox;
  fs::create_symlink(testing::tovak_binary(), link_dir.path() / "docker-credential-tovak");
  // Started through the link with no arguments, the helper reports an empty verb with exit 2.
  const auto result = testing::run_process(link_dir.path() / "docker-credential-tovak", {},
                                           {.cwd = sandbox.work(), .env = sandbox.env()});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "docker-credential-tovak: unknown verb ''\n");
}

// The helper speaks docker's protocol, so --json never wraps it in an envelope.
TEST(CredentialHelperCommand, IgnoresJsonMode) {
  TovakSandbox sandbox;
  sandbox.env()["TOVAK_API_TOKEN"] = "svc-key";
  // --json before the command or after the verb changes nothing; the output is docker's plain
  // reply.
  const auto get = sandbox.run({"--json", "credential-helper", "get"}, "registry.host\n");
  EXPECT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(get.out, reply("svc-key", "registry.host", "_apikey"));

  const auto list = sandbox.run({"credential-helper", "list", "--json"});
  EXPECT_EQ(list.out, "{}");

  sandbox.env().erase("TOVAK_API_TOKEN");
  // A failure also stays the plain protocol message and is never wrapped in an envelope.
  const auto failed = sandbox.run({"credential-helper", "get", "--json"}, "registry.host\n");
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(failed.err, kNotLoggedIn);
}

}  // namespace
}  // namespace tovak
