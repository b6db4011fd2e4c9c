// whoami, logout and the session refresh every command goes through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/fake_platform.hpp"
#include "support/file_text.hpp"
#include "support/jwt.hpp"
#include "support/saved_login.hpp"
#include "support/tovak_sandbox.hpp"

namespace tovak {
namespace {

using testing::credential_file;
using testing::read_text;
using testing::save_login;

using nlohmann::json;
using testing::CannedResponse;
using testing::FakePlatform;
using ::testing::HasSubstr;
using testing::TovakSandbox;

class IdentityTest : public ::testing::Test {
 protected:
  FakePlatform platform;
  TovakSandbox sandbox;
};

// A static key is used as given once trimmed: the padded "  svc-key \n" still counts, and the
// doubled trailing slash of --api is dropped, so the report shows the key mode with no account or
// session lines.
TEST_F(IdentityTest, WhoamiWithAStaticTokenContactsNobody) {
  sandbox.env()["TOVAK_API_TOKEN"] = "  svc-key \n";
  const auto result = sandbox.run({"whoami", "--json", "--api", "https://api.example//"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "{\"command\":\"whoami\",\"data\":{\"api\":\"https://api.example\",\"mode\":\"service-account-key\"},"
            "\"ok\":true}\n");

  // With no --api flag the TOVAK_API variable supplies the base, and its trailing slash is dropped
  // the same way.
  sandbox.env()["TOVAK_API"] = "https://from-env.example/";
  const auto human = sandbox.run({"whoami"});
  EXPECT_EQ(human.out, "Account:  service-account key (TOVAK_API_TOKEN)\nAPI:      https://from-env.example\n");
}

// A key of only whitespace trims to nothing and counts as no login: exit 3 with the "auth" slug,
// the envelope on stderr and stdout left empty.
TEST_F(IdentityTest, WhoamiWithoutAnyLoginIsAnAuthFailure) {
  sandbox.env()["TOVAK_API_TOKEN"] = "   ";
  const auto result = sandbox.run({"whoami", "--json"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "{\"command\":\"whoami\",\"error\":{\"code\":\"auth\",\"message\":\"not logged in — run `tovak login` or "
            "set TOVAK_API_TOKEN\"},\"ok\":false}\n");
}

TEST_F(IdentityTest, WhoamiReportsTheSessionAndTheProfileLabel) {
  // 90 + 130 = 220 seconds, well above the two-minute refresh margin, so no refresh happens. The
  // saved base keeps its trailing slash in the report, unlike a base given by flag or variable.
  save_login(sandbox, platform.base_url() + "/", testing::jwt_expiring_in(90 + 130));
  platform.on("GET", "/v1/me", CannedResponse{.body = R"({"displayName":"Ada L."})"});
  const auto human = sandbox.run({"whoami"});
  EXPECT_EQ(human.exit_code, 0) << human.err;
  // 220 seconds is 3m40s, and the human line shows it as "3m", whole minutes only.
  EXPECT_THAT(human.out, HasSubstr("Account:  Ada L.  (ada@example.com)\nAPI:      " + platform.base_url() +
                                   "/\n"
                                   "Session:  valid for 3m (auto-refreshes)\n"));
  ASSERT_EQ(platform.requests_to("GET", "/v1/me").size(), 1u);
  // A JWT's base64 header begins with "ey", so this shows the saved session token itself was sent.
  EXPECT_THAT(platform.requests_to("GET", "/v1/me")[0].header("authorization"), HasSubstr("Bearer ey"));

  const auto machine = sandbox.run({"whoami", "--json"});
  const json envelope = json::parse(machine.out);
  const json& data = envelope["data"];
  EXPECT_EQ(data["account"], "ada@example.com");
  EXPECT_EQ(data["label"], "Ada L.");
  EXPECT_EQ(data["mode"], "session");
  EXPECT_EQ(data["session"], "valid");
  // The tolerance of 3 seconds covers the time between saving the token and the binary reading it.
  EXPECT_NEAR(data["expires_in_secs"].get<double>(), 220, 3);
}

TEST_F(IdentityTest, WhoamiSessionStatesFromTheTokenAsRead) {
  // An expired token is refreshed on the way to /v1/me, yet the report is
  // about the token that was on disk.
  save_login(sandbox, platform.base_url(), testing::jwt_expiring_in(-300));
  platform.on("POST", "/v1/auth/cli/refresh",
              CannedResponse{.body = json{{"token", testing::jwt_expiring_in(3600)}}.dump()});
  platform.on("GET", "/v1/me", CannedResponse{.body = R"({"nothing":"useful"})"});
  auto result = sandbox.run({"whoami", "--json"});
  json data = json::parse(result.out)["data"];
  // "expired" and -300 describe the token read from disk, although the call to /v1/me already used
  // the refreshed one.
  EXPECT_EQ(data["session"], "expired");
  EXPECT_NEAR(data["expires_in_secs"].get<double>(), -300, 3);
  EXPECT_EQ(data["label"], "ada@example.com");  // no usable profile member: the account itself
  EXPECT_EQ(platform.requests_to("POST", "/v1/auth/cli/refresh").size(), 1u);

  // An opaque token has no readable expiry, so the session state is "unknown", and the failed
  // refresh still lets whoami exit 0.
  save_login(sandbox, platform.base_url(), "opaque-not-a-jwt");
  platform.on("POST", "/v1/auth/cli/refresh", CannedResponse{.status = 401});
  result = sandbox.run({"whoami"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "Account:  ada@example.com\nAPI:      " + platform.base_url() + "\nSession:  unknown\n");
  data = json::parse(sandbox.run({"whoami", "--json"}).out)["data"];
  EXPECT_TRUE(data["expires_in_secs"].is_null());
  // With no usable session the profile supplies no label, not even the account name used in the
  // expired case above.
  EXPECT_TRUE(data["label"].is_null());
  EXPECT_EQ(data["session"], "unknown");
}

// 125 seconds leaves a few seconds of headroom above the margin once the binary starts, while 120
// already sits at it, so the margin is inclusive.
TEST_F(IdentityTest, RefreshHappensAtTheTwoMinuteMarginExactly) {
  platform.on("GET", "/v1/me", CannedResponse{.body = "{}"});
  platform.on("POST", "/v1/auth/cli/refresh", CannedResponse{.body = R"({"token":"fresh-token","extra":1})"});

  save_login(sandbox, platform.base_url(), testing::jwt_expiring_in(125));
  sandbox.run({"whoami"});
  EXPECT_EQ(platform.requests_to("POST", "/v1/auth/cli/refresh").size(), 0u);

  save_login(sandbox, platform.base_url(), testing::jwt_expiring_in(120));
  sandbox.run({"whoami"});
  const auto refreshes = platform.requests_to("POST", "/v1/auth/cli/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  // The refresh carries the saved refresh token as JSON and no bearer header.
  EXPECT_EQ(refreshes[0].body, R"({"refresh_token":"refresh-1"})");
  EXPECT_EQ(refreshes[0].header("authorization"), "");
  EXPECT_EQ(refreshes[0].header("content-type"), "application/json");
  // The new token is used at once for the request that triggered the refresh.
  EXPECT_EQ(platform.requests_to("GET", "/v1/me").back().header("authorization"), "Bearer fresh-token");

  // The rewritten file keeps the other members in this order with two-space indentation and no
  // trailing newline, and the response's "extra" member is not copied in.
  EXPECT_EQ(read_text(credential_file(sandbox)),
            "{\n  \"api_base\": \"" + platform.base_url() +
                "\",\n  \"account\": \"ada@example.com\",\n  \"session_token\": \"fresh-token\",\n"
                "  \"refresh_token\": \"refresh-1\"\n}");
  struct stat info {};
  ASSERT_EQ(::stat(credential_file(sandbox).c_str(), &info), 0);
  // Only the owner may read or write the rewritten file, the same as for a fresh login.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temporary credentials.tmp is left beside the credentials file after the rewrite.
  EXPECT_FALSE(std::filesystem::exists(credential_file(sandbox).parent_path() / "credentials.tmp"));
}

// A rejected refresh, a body that is not JSON, a token that is not a string and a dropped
// connection each leave the file byte for byte as it was, and whoami still succeeds from the saved
// account.
TEST_F(IdentityTest, RefreshFailuresKeepTheOldFile) {
  struct Case {
    CannedResponse answer;
    std::string label_hint;
  };
  const Case cases[] = {
      {CannedResponse{.status = 401, .body = R"({"detail":"revoked"})"}, "401"},
      {CannedResponse{.body = "not json"}, "bad body"},
      {CannedResponse{.body = R"({"token":7})"}, "mistyped token"},
      {CannedResponse{.drop_connection = true}, "no answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label_hint);
    save_login(sandbox, platform.base_url(), "expired-opaque");
    const std::string before = read_text(credential_file(sandbox));
    platform.on("POST", "/v1/auth/cli/refresh", c.answer);
    platform.on("GET", "/v1/me", CannedResponse{.body = R"({"email":"x"})"});
    const auto result = sandbox.run({"whoami"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_THAT(result.out, HasSubstr("Account:  ada@example.com\n"));  // no label without a session
    EXPECT_EQ(read_text(credential_file(sandbox)), before);
  }
}

// Each refresh hands out a distinct token of over 4000 bytes, so two interleaved writes would
// leave JSON that does not parse or a token that is not whole.
TEST_F(IdentityTest, ConcurrentRefreshesNeverCorruptTheFile) {
  std::atomic<int> issued{0};
  platform.on("POST", "/v1/auth/cli/refresh", [&](const testing::RecordedRequest&) {
    return CannedResponse{.body = json{{"token", "token-" + std::to_string(++issued) + std::string(4000, 'x')}}.dump()};
  });
  platform.on("GET", "/v1/me", CannedResponse{.body = "{}"});
  save_login(sandbox, platform.base_url(), "expired-opaque");
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> runners;
    for (int i = 0; i < 6; ++i) runners.emplace_back([&] { sandbox.run({"whoami"}); });
    for (auto& runner : runners) runner.join();
    // Parsing throws on a torn file, which fails the test.
    const json saved = json::parse(read_text(credential_file(sandbox)));
    EXPECT_THAT(saved["session_token"].get<std::string>(), ::testing::StartsWith("token-"));
    EXPECT_EQ(saved["refresh_token"], "refresh-1");
    // The expired login is restored so that every run of the next round refreshes again.
    save_login(sandbox, platform.base_url(), "expired-opaque");
  }
  // 6 runs in each of 3 rounds give 18, so every run reached the refresh endpoint.
  EXPECT_GE(issued.load(), 18);
  EXPECT_FALSE(std::filesystem::exists(credential_file(sandbox).parent_path() / "credentials.tmp"));
}

TEST_F(IdentityTest, MalformedCredentialFilesMeanNotLoggedIn) {
  std::filesystem::create_directories(credential_file(sandbox).parent_path());
  // A truncated object, an array, a missing account and a non-string account must all mean no
  // login, not a crash or partial session.
  for (const char* content : {"{", "[]", R"({"api_base":"x","session_token":"t","refresh_token":"r"})",
                              R"({"api_base":"x","account":1,"session_token":"t","refresh_token":"r"})"}) {
    std::ofstream(credential_file(sandbox)) << content;
    EXPECT_EQ(sandbox.run({"whoami"}).exit_code, 3) << content;
  }
  // Without HOME there is no credential path at all, which is also "not logged in".
  sandbox.env().erase("HOME");
  EXPECT_EQ(sandbox.run({"whoami"}).exit_code, 3);
}

TEST_F(IdentityTest, LogoutRevokesBestEffortAndDeletesTheFile) {
  // A 500 from the revoke endpoint does not stop logout from succeeding.
  platform.on("POST", "/v1/auth/cli/logout", CannedResponse{.status = 500});
  save_login(sandbox, platform.base_url() + "/", "tok");
  auto result = sandbox.run({"logout", "--json"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "{\"command\":\"logout\",\"data\":{\"logged_out\":true},\"ok\":true}\n");
  const auto revokes = platform.requests_to("POST", "/v1/auth/cli/logout");
  ASSERT_EQ(revokes.size(), 1u);
  // The revoke sends only the refresh token in the body and no bearer header.
  EXPECT_EQ(revokes[0].body, R"({"refresh_token":"refresh-1"})");
  EXPECT_EQ(revokes[0].header("authorization"), "");
  EXPECT_FALSE(std::filesystem::exists(credential_file(sandbox)));

  // Nobody logged in: nothing to revoke, still a success.
  result = sandbox.run({"logout"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "✓ Logged out.\n");

  // An empty refresh token is not sent; an unreachable platform does not matter.
  save_login(sandbox, platform.base_url(), "tok", "");
  EXPECT_EQ(sandbox.run({"logout"}).exit_code, 0);
  // Nothing listens on port 1, so the revoke fails to connect and logout still exits 0 and removes
  // the file.
  save_login(sandbox, "http://127.0.0.1:1", "tok");
  EXPECT_EQ(sandbox.run({"logout"}).exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(credential_file(sandbox)));
  // Of the three logged-in logouts only the first reached the fake: the empty token was never
  // sent, and the last went to the unreachable address.
  EXPECT_EQ(platform.requests_to("POST", "/v1/auth/cli/logout").size(), 1u);
}

}  // namespace
}  // namespace tovak
