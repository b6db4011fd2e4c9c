// `tovak login`: the browser flow driven by a stand-in `xdg-open`, and device pairing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/fake_platform.hpp"
#include "support/file_text.hpp"
#include "support/tovak_sandbox.hpp"

namespace tovak {
namespace {

using testing::read_text;

using nlohmann::json;
using testing::CannedResponse;
using testing::FakePlatform;
using ::testing::HasSubstr;
using testing::TovakSandbox;

// Plays the browser: records the URL it was asked to open, then calls the
// loopback address from `return_to` with $CALLBACK (a path and query).
constexpr const char* kBrowserStub = R"(#!/bin/sh
printf '%s' "$1" > "$STUB_DIR/opened-url"
return_to=$(printf '%s' "$1" | sed -n 's/.*return_to=\([^&]*\).*/\1/p' | sed 's/%3A/:/g; s/%2F/\//g')
origin=${return_to%/callback}
curl -s "$origin$CALLBACK" > "$STUB_DIR/page.part" 2>/dev/null
mv "$STUB_DIR/page.part" "$STUB_DIR/page"
)";

// Each test gets its own fake platform and sandbox. SetUp puts the browser stub first on PATH,
// tells it where to write (STUB_DIR) and points tovak at the fake platform (TOVAK_API).
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bin = sandbox.home() / "stub-bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "xdg-open") << kBrowserStub;
    // Without the execute bit, the PATH lookup would skip the stub.
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    sandbox.env()["PATH"] = bin.string() + ":/usr/bin:/bin";
    sandbox.env()["STUB_DIR"] = sandbox.home().string();
    sandbox.env()["TOVAK_API"] = platform.base_url();
  }

  std::string opened_url() const { return read_text(sandbox.home() / "opened-url"); }
  // The stand-in browser may still be saving the page when tovak exits.
  std::string browser_page() const {
    const auto page = sandbox.home() / "page";
    // The test waits up to 100 × 50 ms = 5 s for the renamed page file.
    for (int attempt = 0; attempt < 100 && !std::filesystem::exists(page); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string text = read_text(page);
    // Removing the page makes the next case in a loop wait for its own page instead of reading the
    // previous one.
    std::filesystem::remove(page);
    return text;
  }
  std::filesystem::path credential_file() const { return sandbox.home() / ".config/tovak/credentials.json"; }

  FakePlatform platform;
  TovakSandbox sandbox;
};

TEST_F(LoginTest, BrowserCallbackSavesTheSession) {
  // A display name of a single space counts as absent, so the label falls back to the email.
  platform.on("GET", "/v1/me", CannedResponse{.body = R"({"displayName":" ","email":"ada@example.com"})"});
  // The account is percent-encoded here and saved decoded, as "me too".
  sandbox.env()["CALLBACK"] = "/callback?token=tok-1&refresh=ref-1&account=me%20too&state=ignored";
  const auto result = sandbox.run({"login", "--json", "--email", "a+b"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "{\"command\":\"login\",\"data\":{\"account\":\"me too\",\"api\":\"" + platform.base_url() +
                            "\",\"label\":\"ada@example.com\"},\"ok\":true}\n");
  EXPECT_THAT(opened_url(), ::testing::MatchesRegex(platform.base_url() +
                                                    "/v1/auth/cli/hrd\\?return_to=http%3A%2F%2F127\\.0\\.0\\.1%3A[0-9]+"
                                                    "%2Fcallback&login_hint=a%2Bb"));
  EXPECT_THAT(browser_page(),
              HasSubstr("<p>You're signed in to tovak. You can close this tab and return to the terminal.</p>"));
  // The new session token is used right away to ask /v1/me who signed in.
  EXPECT_EQ(platform.requests_to("GET", "/v1/me").at(0).header("authorization"), "Bearer tok-1");

  const json saved = json::parse(read_text(credential_file()));
  EXPECT_EQ(saved, (json{{"api_base", platform.base_url()},
                         {"account", "me too"},
                         {"session_token", "tok-1"},
                         {"refresh_token", "ref-1"}}));
  struct stat info {};
  ASSERT_EQ(::stat(credential_file().c_str(), &info), 0);
  // The credentials file holds the session and refresh tokens, so it must be readable by its owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LoginTest, BrowserFlowHumanLines) {
  // A failing /v1/me does not fail the login. The name falls back to the account, where "a+b" in
  // the query decodes to "a b".
  platform.on("GET", "/v1/me", CannedResponse{.status = 500});
  sandbox.env()["CALLBACK"] = "/callback?token=t&refresh=r&account=a+b";
  const auto result = sandbox.run({"login"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Opening your browser to sign in…\nIf it doesn't open, visit:\n  " + opened_url() +
                            "\n\n✓ Logged in as a b.\n");
}

TEST_F(LoginTest, BrowserFailuresAreAuthErrors) {
  struct Case {
    std::string callback;
    std::string message;
    std::string page;
  };
  // In the third case the tokens look fine to the browser, which is told it is signed in, but the
  // refresh token is missing. The CLI still fails with exit 3 and saves nothing.
  const Case cases[] = {
      {"/callback?error=access_denied", "identity provider returned an error: access_denied",
       "Login failed. You can close this tab and try again."},
      {"/favicon.ico", "login callback did not carry the expected tokens",
       "Unexpected callback. You can close this tab."},
      {"/callback?token=t&account=a", "login callback did not carry the expected tokens", "You're signed in to tovak."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.callback);
    sandbox.env()["CALLBACK"] = c.callback;
    const auto result = sandbox.run({"login"});
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.err, "error: " + c.message + "\n");
    EXPECT_THAT(browser_page(), HasSubstr(c.page));
    EXPECT_FALSE(std::filesystem::exists(credential_file()));
  }
}

TEST_F(LoginTest, ServiceAccountKeyShortCircuits) {
  sandbox.env()["TOVAK_API_TOKEN"] = "svc";
  // With TOVAK_API_TOKEN set, login succeeds at once. The platform is never contacted and the
  // browser is never opened, even with --api given.
  const auto result = sandbox.run({"login", "--api", "https://api.example/"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "✓ Using the TOVAK_API_TOKEN service-account key — no browser login needed.\n");
  EXPECT_TRUE(platform.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(sandbox.home() / "opened-url"));
}

TEST_F(LoginTest, PlainHttpToARemoteHostIsRefused) {
  const auto result = sandbox.run({"login", "--no-browser", "--api", "http://api.example", "--json"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_THAT(result.err, HasSubstr("\"code\":\"usage\""));
  EXPECT_THAT(result.err, HasSubstr("https://"));
}

// The pairing answer that the device-flow tests reuse. Its fields are checked strictly: a pairing
// answer without expiresIn is rejected in PairingFailures.
constexpr const char* kPairing =
    R"({"pairingId":"pair-1","secret":"s3cret","verificationUrl":"https://verify.example/ABCD","interval":0,"expiresIn":5})";

TEST_F(LoginTest, PairingPollsUntilReady) {
  // An SSH_TTY that is set, even to an empty string, selects device pairing instead of the
  // browser.
  sandbox.env()["SSH_TTY"] = "";  // present, even empty, means remote
  platform.on("POST", "/v1/auth/cli/pair", CannedResponse{.body = kPairing});
  // A 500 between the pending answer and the ready one does not end the login. Polling goes on, so
  // three claims are made.
  platform.on_sequence("POST", "/v1/auth/cli/claim",
                       {CannedResponse{.body = R"({"status":"pending"})"}, CannedResponse{.status = 500},
                        CannedResponse{.body = R"({"status":"ready","token":"t","refresh":"r","account":"ada"})"}});
  platform.on("GET", "/v1/me", CannedResponse{.body = R"({"username":"ada-l"})"});
  const auto result = sandbox.run({"login"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "To sign in, open this URL in a browser on any device:\n\n  https://verify.example/ABCD\n\n"
            "Waiting for you to finish signing in… (Ctrl-C to cancel)\n✓ Logged in as ada-l.\n");
  // Without --email the login hint is sent as null.
  EXPECT_EQ(platform.requests_to("POST", "/v1/auth/cli/pair").at(0).body, R"({"login_hint":null})");
  const auto claims = platform.requests_to("POST", "/v1/auth/cli/claim");
  ASSERT_EQ(claims.size(), 3u);
  for (const auto& claim : claims) {
    EXPECT_EQ(claim.body, R"({"pairing_id":"pair-1","secret":"s3cret"})");
    // Claims prove themselves with the secret in the body, not with an authorization header.
    EXPECT_EQ(claim.header("authorization"), "");
  }
  // The account saved comes from the claim ("ada"). The name printed comes from /v1/me ("ada-l").
  EXPECT_EQ(json::parse(read_text(credential_file()))["account"], "ada");
  EXPECT_FALSE(std::filesystem::exists(sandbox.home() / "opened-url"));
}

TEST_F(LoginTest, PairingFailures) {
  struct Case {
    std::string pair_answer;
    int pair_status;
    std::string claim_answer;
    int claim_status;
    int exit_code;
    std::string message;
  };
  // A 410 on the claim means the pairing expired (exit 3). Bad claim or pairing answers exit 1. A
  // failed pairing start exits 8, showing the platform's detail when there is one, or else the
  // HTTP status line.
  const Case cases[] = {
      {kPairing, 200, "", 410, 3, "login expired — run `tovak login` again"},
      {kPairing, 200, R"({"status":"ready","token":"t","refresh":"r"})", 200, 1,
       "server returned an incomplete login result"},
      {kPairing, 200, R"({"token":"t"})", 200, 1, "bad claim response: missing or non-string member `status`"},
      {R"({"pairingId":"p","secret":"s","verificationUrl":"u","interval":1})", 200, "", 200, 1,
       "bad pairing response: missing or non-integer member `expiresIn`"},
      {R"({"detail":"pairing disabled"})", 503, "", 200, 8, "could not start remote login: pairing disabled"},
      {"", 500, "", 200, 8, "could not start remote login: HTTP 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    platform.on("POST", "/v1/auth/cli/pair", CannedResponse{.status = c.pair_status, .body = c.pair_answer});
    platform.on("POST", "/v1/auth/cli/claim", CannedResponse{.status = c.claim_status, .body = c.claim_answer});
    // --no-browser forces pairing without SSH_TTY. In --json mode stdout stays empty, and the
    // error goes to stderr as JSON.
    const auto result = sandbox.run({"login", "--no-browser", "--email", "ada@example.com", "--json"});
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, HasSubstr("\"message\":\"" + c.message + "\""));
  }
  // The email given with --email reaches the pairing request as its login_hint.
  EXPECT_EQ(platform.requests_to("POST", "/v1/auth/cli/pair").at(0).body, R"({"login_hint":"ada@example.com"})");
}

}  // namespace
}  // namespace tovak
