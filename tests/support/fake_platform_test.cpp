/*
 * Tests FakePlatform from outside by sending it real requests with the curl command and checking
 * both what curl received and what the platform recorded. The curl helper parses curl's output
 * into exit code, status, head and body, so transport failures and HTTP answers can be told apart.
 * The cases cover exact recording of path, query, headers and binary bodies, routing by method,
 * answer sequences, the 404 for unrouted requests, computed and throwing handlers, concurrent
 * clients, delays that shutdown cuts short, dropped connections under both schemes, and trust
 * through the platform's own CA.
 */
#include "support/fake_platform.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tovak::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

struct CurlReply {
  int exit_code = -1;
  int status = 0;  // 0: no HTTP status line arrived
  std::string head;
  std::string body;
};

// curl stands in for the client: it shows exactly what went over the wire
// and tells transport failures (its exit code) apart from HTTP statuses.
CurlReply curl(const std::vector<std::string>& args) {
  // -q must come first for curl to skip any .curlrc; --include writes the response head before the
  // body; 30 seconds caps a hung request, and a later --max-time in args overrides it.
  std::vector<std::string> argv{"-q", "--silent", "--include", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessOptions no_proxy_no_curlrc;
  const ProcessResult result = run_process("/usr/bin/curl", argv, no_proxy_no_curlrc);

  CurlReply reply;
  reply.exit_code = result.exit_code;
  // The head ends at the first blank line and keeps the CRLF of its last header, so every header
  // can be matched as "\r\nName: value\r\n".
  const auto head_end = result.out.find("\r\n\r\n");
  if (head_end != std::string::npos) {
    reply.head = result.out.substr(0, head_end + 2);
    reply.body = result.out.substr(head_end + 4);
  }
  // The status is the number after the first space: "HTTP/1.1 201 Created" gives 201; without a
  // head it stays 0.
  if (reply.head.starts_with("HTTP/")) reply.status = std::stoi(reply.head.substr(reply.head.find(' ') + 1));
  return reply;
}

std::vector<int> statuses_of(const std::vector<CurlReply>& replies) {
  std::vector<int> statuses;
  for (const auto& reply : replies) statuses.push_back(reply.status);
  return statuses;
}

TEST(FakePlatform, RecordsRequestsExactlyAsSentAndAnswersAsScripted) {
  FakePlatform platform;
  // The %2F and .. segments must reach the platform untouched; --path-as-is stops curl from
  // collapsing them, and the recorded path must match byte for byte.
  const std::string path = "/v1/apps/a%2F..%2Fb";
  platform.on("POST", path,
              CannedResponse{.status = 201, .body = R"({"ok":true})", .headers = {{"Link", "</p2>; rel=\"next\""}}});

  const TempDir dir;
  // Thirteen bytes: "first", a NUL, "second" and 0xff, so the body has to be kept as binary.
  const std::string body("first\0second\xff", 13);
  std::ofstream(dir.path() / "body", std::ios::binary) << body;
  // Two headers that differ only in case check that both survive, in order, under one lower-cased
  // name.
  const CurlReply reply = curl({"--path-as-is", "-X", "POST", "-H", "X-Trace: one", "-H", "x-trace: two", "-H",
                                "Content-Type: application/octet-stream", "--data-binary",
                                "@" + (dir.path() / "body").string(), platform.base_url() + path + "?name=a%20b&flag"});

  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_THAT(reply.head, HasSubstr("\r\nLink: </p2>; rel=\"next\"\r\n"));
  EXPECT_THAT(reply.head, HasSubstr("\r\nContent-Type: application/json\r\n"));

  const auto requests = platform.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, path);
  EXPECT_EQ(request.query, "name=a%20b&flag");
  EXPECT_EQ(request.body, body);
  EXPECT_EQ(request.header("X-TRACE"), "one");
  EXPECT_EQ(request.header("absent"), "");
  EXPECT_THAT(request.headers, Contains(Pair("content-type", "application/octet-stream")));
  std::vector<std::string> traces;
  for (const auto& [name, value] : request.headers) {
    if (name == "x-trace") traces.push_back(value);
  }
  EXPECT_THAT(traces, ElementsAre("one", "two"));
  // The library's connection pseudo headers must not appear among the recorded ones.
  EXPECT_THAT(request.headers, Not(Contains(Pair("remote_addr", _))));

  EXPECT_EQ(platform.requests_to("POST", path).size(), 1u);
  EXPECT_THAT(platform.requests_to("GET", path), IsEmpty());
}

TEST(FakePlatform, RoutesEachMethodSeparately) {
  FakePlatform platform;
  const std::vector<std::string> methods{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
  for (const auto& method : methods) platform.on(method, "/thing", CannedResponse{.headers = {{"x-route", method}}});

  // `-X` without data sends no Content-Length: a body-less POST, PUT or PATCH
  // must be answered at once, like any other request.
  for (const auto& method : methods) {
    const std::vector<std::string> verb =
        method == "HEAD" ? std::vector<std::string>{"--head"} : std::vector<std::string>{"-X", method};
    std::vector<std::string> args = verb;
    args.push_back(platform.base_url() + "/thing");
    const CurlReply reply = curl(args);
    EXPECT_EQ(reply.status, 200) << method;
    EXPECT_THAT(reply.head, HasSubstr("\r\nx-route: " + method + "\r\n")) << method;
  }
  std::vector<std::string> recorded;
  for (const auto& request : platform.requests()) recorded.push_back(request.method);
  // Requests go one after another, so the recorded order equals the list.
  EXPECT_EQ(recorded, methods);
}

TEST(FakePlatform, SequenceRepeatsItsLastAnswerUntilReplaced) {
  FakePlatform platform;
  const std::string url = platform.base_url() + "/operations/7";
  platform.on_sequence(
      "GET", "/operations/7",
      {CannedResponse{.status = 202}, CannedResponse{.status = 503}, CannedResponse{.status = 200, .body = "done"}});
  std::vector<CurlReply> replies;
  for (int i = 0; i < 4; ++i) replies.push_back(curl({url}));
  // Four calls against three answers: the last one repeats.
  EXPECT_THAT(statuses_of(replies), ElementsAre(202, 503, 200, 200));
  EXPECT_EQ(replies.back().body, "done");

  // Registering the path again replaces the sequence.
  platform.on("GET", "/operations/7", CannedResponse{.status = 410});
  EXPECT_EQ(curl({url}).status, 410);
  EXPECT_THROW(platform.on_sequence("GET", "/empty", {}), std::invalid_argument);
}

TEST(FakePlatform, UnroutedRequestIsRecordedAndAnswered404) {
  FakePlatform platform;
  platform.on("POST", "/missing", CannedResponse{.status = 201});
  // The route is for POST, so a GET finds none; the 404 body leaves out the query, yet the query
  // is still recorded.
  const CurlReply reply = curl({platform.base_url() + "/missing?page=2"});
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"detail":"fake platform: no route for GET /missing"})");
  ASSERT_EQ(platform.requests().size(), 1u);
  EXPECT_EQ(platform.requests()[0].query, "page=2");
}

TEST(FakePlatform, HandlerComputesAnswersFromTheRequest) {
  FakePlatform platform;
  platform.on("GET", "/items", [](const RecordedRequest& request) {
    if (request.query == "page=2") return CannedResponse{.body = "[3]"};
    return CannedResponse{.body = "[1,2]", .headers = {{"link", "</items?page=2>; rel=\"next\""}}};
  });
  // The throw reaches the server's exception handler, which turns it into a 500 whose body names
  // it.
  platform.on("GET", "/broken", [](const RecordedRequest&) -> CannedResponse { throw std::runtime_error("boom"); });

  const CurlReply first = curl({platform.base_url() + "/items"});
  EXPECT_EQ(first.body, "[1,2]");
  EXPECT_THAT(first.head, HasSubstr("\r\nlink: </items?page=2>"));
  EXPECT_EQ(curl({platform.base_url() + "/items?page=2"}).body, "[3]");

  const CurlReply broken = curl({platform.base_url() + "/broken"});
  EXPECT_EQ(broken.status, 500);
  EXPECT_THAT(broken.body, HasSubstr("boom"));
}

TEST(FakePlatform, ServesConcurrentClients) {
  FakePlatform platform;
  platform.on("GET", "/ping", CannedResponse{.body = "pong"});
  constexpr int kClients = 8;
  std::vector<CurlReply> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // Each thread writes only its own slot, so the vector needs no lock.
    clients.emplace_back([&, i] { replies[static_cast<std::size_t>(i)] = curl({platform.base_url() + "/ping"}); });
  }
  for (auto& client : clients) client.join();
  for (const auto& reply : replies) EXPECT_EQ(reply.body, "pong");
  EXPECT_EQ(platform.requests_to("GET", "/ping").size(), static_cast<std::size_t>(kClients));
}

TEST(FakePlatform, DelaysAnswersWithoutHangingShutdown) {
  FakePlatform platform;
  platform.on("GET", "/slow", CannedResponse{.body = "late", .delay = 200ms});
  platform.on("GET", "/stuck", CannedResponse{.delay = 10min});

  EXPECT_EQ(curl({platform.base_url() + "/slow"}).body, "late");
  // The later --max-time 1 overrides the helper's 30, so curl gives up long before the ten-minute
  // delay.
  const CurlReply gave_up = curl({"--max-time", "1", platform.base_url() + "/stuck"});
  EXPECT_EQ(gave_up.exit_code, 28);  // curl's "operation timed out"
  EXPECT_EQ(gave_up.status, 0);
  // The stuck handler is still waiting; destroying the platform must cut it
  // short (a hang here trips the test timeout).
}

class FakePlatformSchemes : public ::testing::TestWithParam<FakePlatform::Scheme> {};

TEST_P(FakePlatformSchemes, DroppedConnectionIsATransportErrorNotAStatus) {
  FakePlatform platform(GetParam());
  // The first call is dropped and the second answered, as a client retry would see it.
  platform.on_sequence("POST", "/flaky", {CannedResponse{.drop_connection = true}, CannedResponse{.body = "ok"}});
  std::vector<std::string> args{"-X", "POST", "--data", "payload", platform.base_url() + "/flaky"};
  // For https curl must be told to trust the platform's CA.
  if (GetParam() == FakePlatform::Scheme::https) args.insert(args.begin(), {"--cacert", platform.ca_cert_file()});

  const CurlReply dropped = curl(args);
  EXPECT_NE(dropped.exit_code, 0);
  EXPECT_EQ(dropped.status, 0);
  // Not a byte came back: no head and no status.
  EXPECT_EQ(dropped.head, "");

  const CurlReply retried = curl(args);
  EXPECT_EQ(retried.exit_code, 0);
  EXPECT_EQ(retried.body, "ok");
  // Both attempts were recorded, the dropped one included.
  EXPECT_EQ(platform.requests_to("POST", "/flaky").size(), 2u);
}

// The empty prefix leaves the instance names to PrintTo, giving http and https.
INSTANTIATE_TEST_SUITE_P(, FakePlatformSchemes,
                         ::testing::Values(FakePlatform::Scheme::http, FakePlatform::Scheme::https),
                         ::testing::PrintToStringParamName());

TEST(FakePlatform, HttpsIsTrustedOnlyThroughItsOwnCa) {
  FakePlatform platform(FakePlatform::Scheme::https);
  platform.on("GET", "/secure", CannedResponse{.body = "tls"});
  const std::string port = std::to_string(platform.port());
  EXPECT_EQ(platform.base_url(), "https://127.0.0.1:" + port);

  const std::string ca = platform.ca_cert_file();
  EXPECT_EQ(curl({"--cacert", ca, platform.base_url() + "/secure"}).body, "tls");
  // The server certificate covers the name localhost as well as 127.0.0.1.
  EXPECT_EQ(curl({"--cacert", ca, "https://localhost:" + port + "/secure"}).body, "tls");
  // Without the CA curl rejects the certificate, with exit code 60.
  EXPECT_EQ(curl({platform.base_url() + "/secure"}).exit_code,
            60);  // curl's "peer certificate cannot be authenticated"
}

}  // namespace
}  // namespace tovak::testing
