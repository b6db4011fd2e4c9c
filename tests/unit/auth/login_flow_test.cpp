/*
 * Checks the pieces of the browser sign-in flow as pure functions: reading the query of the local
 * callback request, choosing and wrapping the page sent back, building the sign-in URL, and
 * reading the profile and pairing JSON the API returns. Every output is compared exactly, so any
 * change in decoding, encoding or clamping fails a check.
 */
#include "auth/login_flow.hpp"

#include <gtest/gtest.h>

namespace tovak::auth {
namespace {

TEST(CallbackRequest, ReadsTheQueryOfTheRequestTarget) {
  const auto params = parse_callback_request(
      "GET /callback?token=t1&refresh=r1&account=me%20too&ignored=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(params.token, "t1");
  EXPECT_EQ(params.refresh, "r1");
  EXPECT_EQ(params.account, "me too");
  EXPECT_FALSE(params.error);
}

// Later duplicates win, and a value keeps every = after the first. Keys with no = or an empty name
// are skipped. Extra blanks after the method, and a request line with no HTTP version or line end,
// are both tolerated.
TEST(CallbackRequest, EdgeCasesOfTheQuery) {
  EXPECT_EQ(parse_callback_request("GET /?account=a+b HTTP/1.1\r\n").account, "a b");
  EXPECT_EQ(parse_callback_request("GET /?token=first&token=last HTTP/1.1\r\n").token, "last");
  EXPECT_EQ(parse_callback_request("GET /?token=a=b&flag&=x HTTP/1.1\r\n").token, "a=b");
  EXPECT_EQ(parse_callback_request("POST /anything?error=access_denied HTTP/1.1").error, "access_denied");
  EXPECT_EQ(parse_callback_request("GET  \t /x?token=spaced HTTP/1.1").token, "spaced");
  EXPECT_EQ(parse_callback_request("GET /x?token=no-line-end").token, "no-line-end");
  // A lone %FF is not valid UTF-8, so the expected value is the UTF-8 replacement character rather
  // than the raw byte.
  EXPECT_EQ(parse_callback_request("GET /x?token=%FF HTTP/1.1").token, "\xEF\xBF\xBD");

  // The last input shows that only the first line of the request is read; a query on a later line
  // yields nothing.
  for (const char* empty : {"", "GET", "GET /favicon.ico HTTP/1.1\r\n", "\r\nGET /?token=second-line HTTP/1.1"}) {
    const auto params = parse_callback_request(empty);
    EXPECT_FALSE(params.token || params.refresh || params.account || params.error) << empty;
  }
}

TEST(CallbackPage, MessageFollowsWhatArrived) {
  CallbackParams params;
  EXPECT_EQ(callback_message(params), "Unexpected callback. You can close this tab.");
  params.token = "t";
  EXPECT_EQ(callback_message(params), "You're signed in to tovak. You can close this tab and return to the terminal.");
  // An error outranks a token that is also set.
  params.error = "denied";
  EXPECT_EQ(callback_message(params), "Login failed. You can close this tab and try again.");
}

TEST(CallbackPage, AnswerIsACompleteHttpResponse) {
  const std::string page =
      "<!doctype html><meta charset=utf-8><title>tovak</title><body style=\"font-family:system-ui;max-width:32rem;"
      "margin:4rem auto;text-align:center\"><h2>tovak CLI</h2><p>Done ✓</p></body>";
  // Content-Length is computed from the page's byte size. The check mark takes several bytes in
  // UTF-8, so a length counted in characters would not match.
  EXPECT_EQ(callback_answer("Done ✓"), "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
}

TEST(SignInUrl, EncodesTheReturnAddressAndTheHint) {
  EXPECT_EQ(sign_in_url("https://api.example", 5123, std::nullopt),
            "https://api.example/v1/auth/cli/hrd?return_to=http%3A%2F%2F127.0.0.1%3A5123%2Fcallback");
  // The whole return address is percent-encoded, colons and slashes included. The hint's + becomes
  // %2B so the server does not read it as a space.
  EXPECT_EQ(sign_in_url("https://api.example", 80, std::string("a+b")),
            "https://api.example/v1/auth/cli/hrd?return_to=http%3A%2F%2F127.0.0.1%3A80%2Fcallback&login_hint=a%2Bb");
}

// Members are tried in the order displayName, display_name, username, email. Blank and non-string
// values are skipped, surrounding spaces are trimmed, and anything that is not an object gives the
// fallback.
TEST(AccountLabel, FirstNonBlankProfileMemberElseFallback) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"displayName":"Ada","email":"ada@x"})", "Ada"},
      {R"({"displayName":"  ","email":" ada@x "})", "ada@x"},
      {R"({"display_name":"snake","username":"u"})", "snake"},
      {R"({"username":7,"email":"e"})", "e"},
      {R"({"other":"x"})", "fallback"},
      {R"(["Ada"])", "fallback"},
      {"null", "fallback"},
  };
  for (const auto& [me, label] : cases) EXPECT_EQ(account_label(Json::parse(me), "fallback"), label) << me;
}

TEST(PairingMessages, RequiredMembersAndTypes) {
  const auto pairing = parse_pair_response(Json::parse(
      R"({"pairingId":"p","secret":"s","verificationUrl":"https://v","interval":3,"expiresIn":600,"extra":1})"));
  EXPECT_EQ(pairing.pairing_id, "p");
  EXPECT_EQ(pairing.secret, "s");
  EXPECT_EQ(pairing.verification_url, "https://v");
  EXPECT_EQ(pairing.interval, 3);
  EXPECT_EQ(pairing.expires_in, 600);

  for (const char* broken :
       {R"({"pairingId":"p","secret":"s","verificationUrl":"https://v","interval":3})",
        R"({"pairingId":"p","secret":"s","verificationUrl":"https://v","interval":1.5,"expiresIn":600})",
        R"({"pairingId":1,"secret":"s","verificationUrl":"https://v","interval":3,"expiresIn":600})", R"([])"}) {
    // A missing expiresIn, a fractional interval, a wrongly typed member or a non-object each
    // throw std::runtime_error; unknown members such as extra are ignored.
    EXPECT_THROW(parse_pair_response(Json::parse(broken)), std::runtime_error) << broken;
  }

  const auto ready = parse_claim_response(Json::parse(R"({"status":"ready","token":"t","refresh":null})"));
  EXPECT_EQ(ready.status, "ready");
  EXPECT_EQ(ready.token, "t");
  // A null refresh reads as absent, the same as the account member that was never sent.
  EXPECT_FALSE(ready.refresh);
  EXPECT_FALSE(ready.account);
  EXPECT_THROW(parse_claim_response(Json::parse(R"({"token":"t"})")), std::runtime_error);
  EXPECT_THROW(parse_claim_response(Json::parse(R"({"status":"ready","token":5})")), std::runtime_error);
}

// The server's suggestions are clamped: the poll interval to 1..10 seconds and the pairing
// lifetime to 30..1800 seconds, so 86400 becomes 1800.
TEST(PairingMessages, SuggestedTimesAreClamped) {
  EXPECT_EQ(poll_interval(0).count(), 1);
  EXPECT_EQ(poll_interval(-5).count(), 1);
  EXPECT_EQ(poll_interval(4).count(), 4);
  EXPECT_EQ(poll_interval(30).count(), 10);
  EXPECT_EQ(pairing_lifetime(5).count(), 30);
  EXPECT_EQ(pairing_lifetime(600).count(), 600);
  EXPECT_EQ(pairing_lifetime(86400).count(), 1800);
}

}  // namespace
}  // namespace tovak::auth
