// Api against the fake platform in-process: URL joining, the bearer header,
// JSON bodies and the one mapping from HTTP outcomes to exit codes.
#include "auth/api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace tovak::auth {
namespace {

using testing::CannedResponse;
using testing::FakePlatform;
using ::testing::HasSubstr;

// Runs call and returns the CliError it throws. If nothing is thrown, it records a failure and
// returns a placeholder so the caller can carry on; other exception types propagate.
CliError failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const CliError& error) {
    return error;
  }
  ADD_FAILURE() << "expected a CliError";
  return CliError::failure("none");
}

// Trailing slashes on the base are dropped, so base and path meet at one slash. A path prefix in
// the base is kept.
TEST(Api, JoinsTheBaseAndPathWithOneSlash) {
  EXPECT_EQ(Api("https://api.example///", "t").url("/v1/orgs"), "https://api.example/v1/orgs");
  EXPECT_EQ(Api("https://api.example/prefix", "t").url("/v1/orgs"), "https://api.example/prefix/v1/orgs");
}

// Covers each verb. A JSON body is parsed, while a 204 or a whitespace-only body gives null. Every
// request carries the bearer token, and only requests with a body get a JSON content type.
// Non-ASCII text goes out unescaped.
TEST(Api, SendsTheBearerAndJsonBodies) {
  FakePlatform platform;
  platform.on("POST", "/v1/things", CannedResponse{.status = 201, .body = R"({"b":2,"a":1})"});
  platform.on("PATCH", "/v1/things/1", CannedResponse{.status = 204});
  platform.on("DELETE", "/v1/things/1", CannedResponse{.body = "  \n "});
  platform.on("GET", "/v1/things", CannedResponse{.body = "[1,2]"});
  const Api api(platform.base_url() + "/", "tok");

  EXPECT_EQ(api.post("/v1/things", Json{{"spec", {{"name", "ü"}}}}), Json::parse(R"({"a":1,"b":2})"));
  EXPECT_TRUE(api.patch("/v1/things/1", Json{{"spec", {{"replicas", 2}}}}).is_null());
  EXPECT_TRUE(api.del("/v1/things/1").is_null());
  EXPECT_EQ(api.get("/v1/things"), Json::parse("[1,2]"));

  const auto requests = platform.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) EXPECT_EQ(request.header("authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].body, "{\"spec\":{\"name\":\"ü\"}}");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"spec":{"replicas":2}})");
  EXPECT_EQ(requests[2].body, "");
  EXPECT_EQ(requests[2].header("content-type"), "");
  EXPECT_EQ(requests[3].header("content-type"), "");
}

// 400 and 422 map to usage, 401 and 403 to auth, 404 to not found, 409 and 412 to conflict, and
// every other status to failure. The message is the body's detail only when it is a string in a
// JSON object; otherwise it is HTTP, the code and its reason phrase, with no phrase for 599.
TEST(Api, StatusesMapToExitCodesAndMessages) {
  struct Case {
    int status;
    std::string body;
    Exit code;
    std::string message;
  };
  const Case cases[] = {
      {400, R"({"detail":"bad spec"})", Exit::Usage, "bad spec"},
      {422, "", Exit::Usage, "HTTP 422 Unprocessable Entity"},
      {401, "", Exit::Auth, "HTTP 401 Unauthorized"},
      {403, R"({"detail":"no access"})", Exit::Auth, "no access"},
      {404, R"({"detail":"app gone"})", Exit::NotFound, "app gone"},
      {404, "<html>nope</html>", Exit::NotFound, "HTTP 404 Not Found"},
      {409, "", Exit::Conflict, "HTTP 409 Conflict"},
      {412, "", Exit::Conflict, "HTTP 412 Precondition Failed"},
      {429, R"({"detail":7})", Exit::Failure, "HTTP 429 Too Many Requests"},
      {500, R"({"detail":{"nested":"x"}})", Exit::Failure, "HTTP 500 Internal Server Error"},
      {502, R"(["detail"])", Exit::Failure, "HTTP 502 Bad Gateway"},
      {599, "", Exit::Failure, "HTTP 599"},
      {302, "", Exit::Failure, "HTTP 302 Found"},
  };
  FakePlatform platform;
  const Api api(platform.base_url(), "tok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Registering the same route again replaces its canned response, so each pass sees its own
    // status. The Location header makes the 302 a redirect candidate.
    platform.on(
        "GET", "/v1/x",
        CannedResponse{.status = c.status, .body = c.body, .headers = {{"Location", "https://elsewhere.example/"}}});
    const CliError error = failure_of([&] { api.get("/v1/x"); });
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.message(), c.message);
  }
  EXPECT_EQ(platform.requests().size(), std::size(cases));  // a redirect is never followed
}

// A body that is not valid JSON is a failure, while a dropped connection or a refused loopback
// port is a network error.
TEST(Api, UnreadableAnswersAndMissingAnswers) {
  FakePlatform platform;
  const Api api(platform.base_url(), "tok");
  platform.on("GET", "/v1/broken", CannedResponse{.body = "{\"a\":"});
  const CliError bad = failure_of([&] { api.get("/v1/broken"); });
  EXPECT_EQ(bad.code(), Exit::Failure);
  EXPECT_THAT(bad.message(), ::testing::StartsWith("bad response: "));

  platform.on("GET", "/v1/dropped", CannedResponse{.drop_connection = true});
  const CliError dropped = failure_of([&] { api.get("/v1/dropped"); });
  EXPECT_EQ(dropped.code(), Exit::Network);
  EXPECT_THAT(dropped.message(), ::testing::StartsWith("request failed: "));

  const CliError refused = failure_of([] { Api("http://127.0.0.1:1", "tok").get("/v1/orgs"); });
  EXPECT_EQ(refused.code(), Exit::Network);
}

// Certificate verification happens during the handshake, so with no trust in the throwaway CA the
// body never reaches the fake. Setting SSL_CERT_FILE afterwards works on the same Api, so the
// trust store is read at request time.
TEST(Api, HttpsIsVerifiedAgainstTheConfiguredTrustStore) {
  FakePlatform platform(FakePlatform::Scheme::https);
  platform.on("POST", "/v1/x", CannedResponse{.body = R"({"ok":true})"});
  const Api api(platform.base_url(), "tok");

  ::unsetenv("SSL_CERT_FILE");  // the system store does not know the throwaway CA
  ::unsetenv("SSL_CERT_DIR");
  const CliError untrusted = failure_of([&] { api.post("/v1/x", Json{{"secret", "body"}}); });
  EXPECT_EQ(untrusted.code(), Exit::Network);
  EXPECT_TRUE(platform.requests().empty());

  ::setenv("SSL_CERT_FILE", platform.ca_cert_file().c_str(), 1);
  EXPECT_EQ(api.post("/v1/x", Json{{"secret", "body"}}), Json::parse(R"({"ok":true})"));
  ::unsetenv("SSL_CERT_FILE");
}

// HOME points at an empty temporary directory and both variables are cleared, so no stored login
// or leftover setting reaches connect. home is built before SetUp runs.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("TOVAK_API");
    ::unsetenv("TOVAK_API_TOKEN");
  }
  testing::TempDir home;
};

// With no token in the environment and none stored under the empty HOME, connect refuses with
// Exit::Auth.
TEST_F(ConnectTest, NeedsALogin) {
  const CliError error = failure_of([] { Api::connect(GlobalOptions{}); });
  EXPECT_EQ(error.code(), Exit::Auth);
  EXPECT_EQ(error.message(), "not logged in — run `tovak login` or set TOVAK_API_TOKEN");
}

// The flag beats TOVAK_API, which beats the default https base. Trailing slashes are stripped and
// the token is trimmed.
TEST_F(ConnectTest, StaticTokenBaseComesFromFlagThenEnvironmentThenDefault) {
  ::setenv("TOVAK_API_TOKEN", " svc ", 1);
  GlobalOptions cli;
  cli.api = "https://flag.example/";
  ::setenv("TOVAK_API", "https://env.example//", 1);
  Api api = Api::connect(cli);
  EXPECT_EQ(api.base(), "https://flag.example");
  EXPECT_EQ(api.token(), "svc");
  EXPECT_EQ(Api::connect(GlobalOptions{}).base(), "https://env.example");
  ::unsetenv("TOVAK_API");
  EXPECT_THAT(Api::connect(GlobalOptions{}).base(), ::testing::StartsWith("https://"));
}

TEST_F(ConnectTest, RefusesPlainHttpToRemoteHosts) {
  ::setenv("TOVAK_API_TOKEN", "svc", 1);
  for (const char* base : {"http://api.example", "http://127.0.0.1.evil.example", "http://10.0.0.1:8080"}) {
    GlobalOptions cli;
    cli.api = base;
    const CliError error = failure_of([&] { Api::connect(cli); });
    EXPECT_EQ(error.code(), Exit::Usage) << base;
    EXPECT_THAT(error.message(), HasSubstr(base));
  }
  for (const char* base :
       {"http://127.0.0.1:8080", "http://127.3.4.5", "http://localhost:1", "http://[::1]:2", "https://api.example"}) {
    GlobalOptions cli;
    cli.api = base;
    EXPECT_NO_THROW(Api::connect(cli)) << base;
  }
}

}  // namespace
}  // namespace tovak::auth
