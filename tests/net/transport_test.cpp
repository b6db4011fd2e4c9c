#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "net/forward_proxy.hpp"
#include "net/http.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace tovak::net {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAreArray;
using tovak::testing::CannedResponse;
using tovak::testing::FakePlatform;
using tovak::testing::ForwardProxy;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::array kSettingsFromTheEnvironment{"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                 "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY",
                                                 "SSL_CERT_FILE", "SSL_CERT_DIR"};

// Whatever proxy or trust store the developer running the tests uses must not
// decide their outcome.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kSettingsFromTheEnvironment) unsetenv(name);
  }
};

HttpRequest request(std::string method, std::string url, std::string body = {}, Headers headers = {}) {
  HttpRequest built;
  built.method = std::move(method);
  built.url = std::move(url);
  built.body = std::move(body);
  built.headers = std::move(headers);
  return built;
}

std::string host_header(const FakePlatform& platform) { return "127.0.0.1:" + std::to_string(platform.port()); }

TEST_F(Transport, MethodsAndBodiesArriveAsSent) {
  struct Case {
    std::string method;
    std::string body;
    bool announces_body;
  };
  const Case cases[] = {
      {"GET", "", false},
      {"HEAD", "", false},
      {"DELETE", "", false},
      {"DELETE", R"({"force":true})", true},
      {"POST", R"({"name":"web"})", true},
      {"POST", "", true},
      {"PUT", std::string("\0binary\r\n\xff", 10), true},
      {"PATCH", "", true},
  };
  FakePlatform platform;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " body bytes");
    platform.on(c.method, "/v1/things", CannedResponse{.status = 200, .body = "answer"});
    // The same body owned by the request and borrowed from the caller must
    // give the very same request on the wire.
    HttpRequest borrowing = request(c.method, platform.base_url() + "/v1/things");
    borrowing.borrowed_body = c.body;
    for (const HttpRequest& sent : {request(c.method, platform.base_url() + "/v1/things", c.body), borrowing}) {
      const HttpResponse response = send(sent);

      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, c.method == "HEAD" ? "" : "answer");
      const auto received = platform.requests().back();
      EXPECT_EQ(received.method, c.method);
      EXPECT_EQ(received.body, c.body);
      EXPECT_EQ(received.header("content-length"), c.announces_body ? std::to_string(c.body.size()) : "");
    }
    const auto requests = platform.requests();
    EXPECT_EQ(requests[requests.size() - 1].headers, requests[requests.size() - 2].headers);
  }
  EXPECT_EQ(platform.requests().size(), 2 * std::size(cases));
}

TEST_F(Transport, SendsExactlyTheCallersHeaders) {
  FakePlatform platform;
  platform.on("GET", "/h", CannedResponse{});
  platform.on("POST", "/h", CannedResponse{});
  platform.on("PUT", "/h", CannedResponse{});
  const std::string host = host_header(platform);
  // Over 1 MiB: libcurl would otherwise announce "Expect: 100-continue".
  const std::string blob(3 * 1024 * 1024 + 7, 'b');
  struct Case {
    const char* what;
    HttpRequest sent;
    Headers arrived;
  };
  const Case cases[] = {
      {"no headers at all", request("GET", platform.base_url() + "/h"), {{"host", host}}},
      {"the caller's own Accept",
       request("GET", platform.base_url() + "/h", "", {{"Accept", "application/json"}, {"X-Trace", "abc"}}),
       {{"host", host}, {"accept", "application/json"}, {"x-trace", "abc"}}},
      {"large body, no Content-Type given, credentials to loopback",
       request("POST", platform.base_url() + "/h", blob, {{"Authorization", "Bearer t0ken"}}),
       {{"host", host}, {"authorization", "Bearer t0ken"}, {"content-length", std::to_string(blob.size())}}},
      {"the caller's own Content-Type",
       request("PUT", platform.base_url() + "/h", "x", {{"Content-Type", "application/octet-stream"}}),
       {{"host", host}, {"content-type", "application/octet-stream"}, {"content-length", "1"}}},
  };
  for (const Case& c : cases) {
    send(c.sent);
    const auto received = platform.requests().back();
    EXPECT_THAT(received.headers, UnorderedElementsAreArray(c.arrived)) << c.what;
    EXPECT_EQ(received.body.size(), c.sent.body.size()) << c.what;
  }
}

TEST_F(Transport, AnyStatusIsAnAnswer) {
  FakePlatform platform;
  const CannedResponse cases[] = {
      {.status = 204, .content_type = ""},
      {.status = 404, .body = R"({"detail":"no such app"})"},
      {.status = 503, .body = "down for maintenance", .content_type = "text/plain"},
  };
  for (const CannedResponse& canned : cases) {
    platform.on("GET", "/s", canned);
    const HttpResponse response = send(request("GET", platform.base_url() + "/s"));
    EXPECT_EQ(response.status, canned.status);
    EXPECT_EQ(response.body, canned.body);
  }
}

TEST_F(Transport, RedirectsAreReturnedNotFollowed) {
  FakePlatform platform;
  platform.on("POST", "/old", CannedResponse{.status = 307, .headers = {{"Location", "/new"}}});
  platform.on("POST", "/new", CannedResponse{.status = 200});

  const HttpResponse response = send(request("POST", platform.base_url() + "/old", "payload"));

  EXPECT_EQ(response.status, 307);
  EXPECT_EQ(response.header("location"), "/new");
  EXPECT_EQ(platform.requests().size(), 1u);
}

TEST_F(Transport, ResponseHeadersAreLowerCasedAndRepeatsKeepTheirOrder) {
  FakePlatform platform;
  platform.on("GET", "/r",
              CannedResponse{.body = "hi",
                             .content_type = "text/plain",
                             .headers = {{"X-Request-ID", "req-1"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}});

  const HttpResponse response = send(request("GET", platform.base_url() + "/r"));

  for (const auto& [name, value] : response.headers) {
    EXPECT_TRUE(std::ranges::none_of(name, [](unsigned char c) { return std::isupper(c); })) << name;
  }
  EXPECT_EQ(response.header("X-REQUEST-ID"), "req-1");
  EXPECT_EQ(response.header("content-type"), "text/plain");
  EXPECT_EQ(response.header("x-absent"), "");
  Headers cookies;
  std::ranges::copy_if(response.headers, std::back_inserter(cookies),
                       [](const auto& header) { return header.first == "set-cookie"; });
  EXPECT_THAT(cookies, ElementsAre(Pair("set-cookie", "a=1"), Pair("set-cookie", "b=2")));
}

TEST_F(Transport, NoAnswerIsATransportError) {
  struct Case {
    const char* what;
    CannedResponse canned;
    std::chrono::seconds timeout;
    const char* cause;
  };
  const Case cases[] = {
      {"answer slower than the timeout", {.delay = std::chrono::seconds(3)}, std::chrono::seconds(1),
       "Timeout was reached"},
      {"connection dropped", {.drop_connection = true}, std::chrono::seconds(30), "Server returned nothing"},
  };
  FakePlatform platform;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform.on("GET", "/slow", c.canned);
    HttpRequest sent = request("GET", platform.base_url() + "/slow");
    sent.timeout = c.timeout;
    try {
      send(sent);
      ADD_FAILURE() << "expected a TransportError";
    } catch (const TransportError& error) {
      EXPECT_THAT(error.what(), HasSubstr("request to 127.0.0.1 failed"));
      EXPECT_THAT(error.what(), HasSubstr(c.cause));
    }
  }
}

TEST_F(Transport, CallerMistakesAreRejectedBeforeSending) {
  FakePlatform platform;
  HttpRequest no_timeout = request("GET", platform.base_url() + "/");
  no_timeout.timeout = std::chrono::seconds(0);
  HttpRequest borrowed_head = request("HEAD", platform.base_url() + "/");
  borrowed_head.borrowed_body = "body";
  HttpRequest two_bodies = request("PUT", platform.base_url() + "/", "owned");
  two_bodies.borrowed_body = "borrowed";
  const HttpRequest cases[] = {
      request("get", platform.base_url() + "/"),
      request("OPTIONS", platform.base_url() + "/"),
      request("HEAD", platform.base_url() + "/", "body"),
      request("GET", platform.base_url() + "/", "", {{"X-Token", "a\r\nX-Injected: yes"}}),
      request("GET", platform.base_url() + "/", "", {{"Bad Name", "v"}}),
      request("GET", platform.base_url() + "/", "", {{"", "v"}}),
      no_timeout,
      borrowed_head,
      two_bodies,
  };
  for (const HttpRequest& sent : cases) {
    EXPECT_THROW(send(sent), std::invalid_argument) << sent.method << " " << sent.url;
  }
  EXPECT_THROW(send(request("GET", "ftp://127.0.0.1/")), TransportError);
  EXPECT_THAT(platform.requests(), IsEmpty());
}

// ---- TLS

// OpenSSL looks a CA up in a directory by the hash of its subject name.
void install_as_hashed_ca(const std::filesystem::path& ca_file, const std::filesystem::path& directory) {
  const std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(ca_file.c_str(), "r"), &std::fclose);
  ASSERT_NE(file, nullptr);
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr),
                                                                 &X509_free);
  ASSERT_NE(certificate, nullptr);
  std::array<char, 16> name{};
  std::snprintf(name.data(), name.size(), "%08lx.0", X509_subject_name_hash(certificate.get()));
  std::filesystem::copy_file(ca_file, directory / name.data());
}

TEST_F(Transport, HttpsIsTrustedThroughSslCertFile) {
  FakePlatform platform(FakePlatform::Scheme::https);
  platform.on("GET", "/tls", CannedResponse{.body = "secure"});
  setenv("SSL_CERT_FILE", platform.ca_cert_file().c_str(), 1);

  const HttpResponse response = send(request("GET", platform.base_url() + "/tls"));

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "secure");
}

TEST_F(Transport, HttpsIsTrustedThroughSslCertDir) {
  FakePlatform platform(FakePlatform::Scheme::https);
  platform.on("GET", "/tls", CannedResponse{.body = "secure"});
  const tovak::testing::TempDir trusted;
  install_as_hashed_ca(platform.ca_cert_file(), trusted.path());
  setenv("SSL_CERT_DIR", trusted.path().c_str(), 1);

  const HttpResponse response = send(request("GET", platform.base_url() + "/tls"));

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "secure");
}

TEST_F(Transport, AnUntrustedCertificateStopsTheRequestBeforeItIsSent) {
  FakePlatform platform(FakePlatform::Scheme::https);
  platform.on("GET", "/tls", CannedResponse{.body = "secure"});

  EXPECT_THROW(
      {
        try {
          send(request("GET", platform.base_url() + "/tls", "", {{"Authorization", "Bearer t0ken"}}));
        } catch (const TransportError& error) {
          EXPECT_THAT(error.what(), HasSubstr("certificate"));
          throw;
        }
      },
      TransportError);
  EXPECT_THAT(platform.requests(), IsEmpty());
}

// ---- Credentials

// The TEST-NET address is never contacted: the proxy stands in for the wire,
// so a request that slipped past the check would show up there instead.
TEST_F(Transport, CredentialsAreNeverSentInTheClearToARemoteHost) {
  const ForwardProxy proxy;
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  const std::string remote = "http://192.0.2.1:9/v1/session";
  HttpRequest flagged = request("POST", remote, R"({"password":"hunter2"})");
  flagged.carries_credentials = true;
  const HttpRequest cases[] = {
      flagged,
      request("GET", remote, "", {{"aUTHORIZATION", "Bearer t0ken"}}),
      request("GET", "http://user:secret@192.0.2.1:9/"),
  };
  for (const HttpRequest& sent : cases) {
    try {
      send(sent);
      ADD_FAILURE() << "sent " << sent.url;
    } catch (const TransportError& error) {
      EXPECT_STREQ(error.what(),
                   "refusing to send credentials over plain HTTP to 192.0.2.1 — use https:// "
                   "(plain http:// is allowed only for loopback hosts)");
    }
  }
  EXPECT_EQ(proxy.connections(), 0);

  // The same request without credentials does go out, so the proxy would have seen a leak.
  EXPECT_EQ(send(request("GET", remote)).status, 502);
  EXPECT_EQ(proxy.connections(), 1);
}

// ---- Proxies

TEST_F(Transport, HttpsProxyTunnelsAndTheServerIsStillVerified) {
  FakePlatform platform(FakePlatform::Scheme::https);
  platform.on("GET", "/tls", CannedResponse{.body = "secure"});
  const ForwardProxy proxy;
  setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  setenv("SSL_CERT_FILE", platform.ca_cert_file().c_str(), 1);

  const HttpResponse response =
      send(request("GET", platform.base_url() + "/tls", "", {{"Authorization", "Bearer t0ken"}}));

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "secure");
  // Only the final response's headers, not the proxy's "200 Connection established".
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_THAT(response.headers, Not(Contains(Key("proxy-agent"))));
  const auto tunnels = proxy.requests();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].method, "CONNECT");
  EXPECT_EQ(tunnels[0].target, host_header(platform));
  EXPECT_THAT(tunnels[0].headers, ElementsAre(Pair("host", host_header(platform))));
  EXPECT_EQ(platform.requests().at(0).header("authorization"), "Bearer t0ken");

  unsetenv("SSL_CERT_FILE");
  EXPECT_THROW(send(request("GET", platform.base_url() + "/tls")), TransportError);
  EXPECT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(platform.requests().size(), 1u);
}

TEST_F(Transport, UpperCaseHttpProxyIsHonouredForHttp) {
  FakePlatform platform;
  platform.on("GET", "/v1/apps", CannedResponse{.body = "[]"});
  const ForwardProxy proxy;
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);

  const HttpResponse response = send(request("GET", platform.base_url() + "/v1/apps?page=2"));

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "[]");
  const auto forwarded = proxy.requests();
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].method, "GET");
  EXPECT_EQ(forwarded[0].target, platform.base_url() + "/v1/apps?page=2");
  EXPECT_THAT(forwarded[0].headers, ElementsAre(Pair("host", host_header(platform))));
  EXPECT_EQ(platform.requests().at(0).query, "page=2");
}

// libcurl reads "Name:" as "delete this header". The fake platform's HTTP
// library drops empty headers on arrival, so the proxy is the witness here.
TEST_F(Transport, AnEmptyHeaderValueIsSentNotDropped) {
  FakePlatform platform;
  const ForwardProxy proxy;
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);

  send(request("GET", platform.base_url() + "/", "", {{"X-Empty", ""}}));

  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_THAT(proxy.requests()[0].headers, Contains(Pair("x-empty", "")));
}

TEST_F(Transport, NoProxyBypassesTheProxy) {
  FakePlatform platform;
  platform.on("GET", "/direct", CannedResponse{.body = "ok"});
  const ForwardProxy proxy;
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  setenv("no_proxy", "example.com, 127.0.0.0/8", 1);

  EXPECT_EQ(send(request("GET", platform.base_url() + "/direct")).body, "ok");
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_EQ(platform.requests().size(), 1u);
}

}  // namespace
}  // namespace tovak::net
