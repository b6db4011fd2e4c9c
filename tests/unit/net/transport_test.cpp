#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/http.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "unit/net/forward_proxy.hpp"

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

constexpr std::array kSettingsFromTheEnvironment{"http_proxy",    "HTTP_PROXY",  "https_proxy", "HTTPS_PROXY",
                                                 "all_proxy",     "ALL_PROXY",   "no_proxy",    "NO_PROXY",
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

// The platform under a name that only the forward proxy resolves, since a
// loopback address is never proxied.
std::string proxied_authority(const FakePlatform& platform) {
  return std::string(tovak::testing::kProxiedPlatformHost) + ":" + std::to_string(platform.port());
}

std::string proxied_url(const FakePlatform& platform, std::string_view path) {
  const std::string scheme = platform.base_url().substr(0, platform.base_url().find(':'));
  return scheme + "://" + proxied_authority(platform) + std::string(path);
}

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
  const std::string host = "127.0.0.1:" + std::to_string(platform.port());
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

// Each message names the URL with its port, and says the cause once.
TEST_F(Transport, NoAnswerIsATransportError) {
  FakePlatform platform;
  const std::string url = platform.base_url() + "/slow";
  struct Case {
    const char* what;
    CannedResponse canned;
    std::chrono::seconds timeout;
    std::string message;
  };
  const Case cases[] = {
      {"answer slower than the timeout",
       {.delay = std::chrono::seconds(3)},
       std::chrono::seconds(1),
       "no answer from " + url + " within 1 s"},
      {"connection dropped",
       {.drop_connection = true},
       std::chrono::seconds(30),
       "the connection to " + url + " closed without an answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform.on("GET", "/slow", c.canned);
    HttpRequest sent = request("GET", url + "?q=not-shown");
    sent.timeout = c.timeout;
    try {
      send(sent);
      ADD_FAILURE() << "expected a TransportError";
    } catch (const TransportError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
  try {
    send(request("GET", "http://127.0.0.1:1/v1/orgs"));
    ADD_FAILURE() << "expected a TransportError";
  } catch (const TransportError& error) {
    EXPECT_STREQ(error.what(), "cannot connect to http://127.0.0.1:1/v1/orgs (Connection refused)");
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
      send(request("GET", proxied_url(platform, "/tls"), "", {{"Authorization", "Bearer t0ken"}}));

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "secure");
  // Only the final response's headers, not the proxy's "200 Connection established".
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_THAT(response.headers, Not(Contains(Key("proxy-agent"))));
  const auto tunnels = proxy.requests();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].method, "CONNECT");
  EXPECT_EQ(tunnels[0].target, proxied_authority(platform));
  EXPECT_THAT(tunnels[0].headers, ElementsAre(Pair("host", proxied_authority(platform))));
  EXPECT_EQ(platform.requests().at(0).header("authorization"), "Bearer t0ken");

  // Once the server's certificate is no longer trusted, nothing kept from
  // the requests before (a TLS session, the parsed trust store) lets a later
  // one through.
  EXPECT_EQ(send(request("GET", proxied_url(platform, "/tls"))).body, "secure");
  unsetenv("SSL_CERT_FILE");
  EXPECT_THROW(send(request("GET", proxied_url(platform, "/tls"))), TransportError);
  EXPECT_EQ(proxy.requests().size(), 3u);
  EXPECT_EQ(platform.requests().size(), 2u);
}

TEST_F(Transport, UpperCaseHttpProxyIsHonouredForHttp) {
  FakePlatform platform;
  platform.on("GET", "/v1/apps", CannedResponse{.body = "[]"});
  const ForwardProxy proxy;
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);

  const HttpResponse response = send(request("GET", proxied_url(platform, "/v1/apps?page=2")));

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "[]");
  const auto forwarded = proxy.requests();
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].method, "GET");
  EXPECT_EQ(forwarded[0].target, proxied_url(platform, "/v1/apps?page=2"));
  EXPECT_THAT(forwarded[0].headers, ElementsAre(Pair("host", proxied_authority(platform))));
  EXPECT_EQ(platform.requests().at(0).query, "page=2");
}

// libcurl reads "Name:" as "delete this header". The fake platform's HTTP
// library drops empty headers on arrival, so the proxy is the witness here.
TEST_F(Transport, AnEmptyHeaderValueIsSentNotDropped) {
  FakePlatform platform;
  const ForwardProxy proxy;
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);

  send(request("GET", proxied_url(platform, "/"), "", {{"X-Empty", ""}}));

  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_THAT(proxy.requests()[0].headers, Contains(Pair("x-empty", "")));
}

TEST_F(Transport, NoProxyBypassesTheProxy) {
  FakePlatform platform;
  platform.on("GET", "/direct", CannedResponse{.body = "ok"});
  const ForwardProxy proxy;
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  setenv("no_proxy", "example.com, platform.test", 1);

  // The proxy would resolve this name; going direct, nobody does.
  EXPECT_THROW(send(request("GET", proxied_url(platform, "/direct"))), TransportError);
  EXPECT_EQ(proxy.connections(), 0);
  unsetenv("no_proxy");
  EXPECT_EQ(send(request("GET", proxied_url(platform, "/direct"))).body, "ok");
  EXPECT_EQ(proxy.connections(), 1);
}

// A token sent in the clear to a loopback API must not cross the network to
// a proxy on another machine; a loopback target is always reached directly.
TEST_F(Transport, LoopbackIsReachedDirectlyWhateverProxyIsSet) {
  FakePlatform platform;
  platform.on("GET", "/v1/me", CannedResponse{.body = "{}"});
  const ForwardProxy proxy;
  for (const char* variable : {"http_proxy", "HTTP_PROXY", "all_proxy"}) setenv(variable, proxy.url().c_str(), 1);

  for (const std::string& base : {platform.base_url(), "http://localhost:" + std::to_string(platform.port())}) {
    EXPECT_EQ(send(request("GET", base + "/v1/me", "", {{"Authorization", "Bearer t0ken"}})).status, 200) << base;
  }
  EXPECT_EQ(proxy.connections(), 0);
  ASSERT_EQ(platform.requests().size(), 2u);
  EXPECT_EQ(platform.requests()[1].header("authorization"), "Bearer t0ken");
}

// ---- Paths

TEST_F(Transport, PathsAreSentAsBuiltWithoutResolvingDotSegments) {
  FakePlatform platform;
  for (const char* path :
       {"/v1/projects/%2E%2E/apps", "/v1/projects/acme/apps/%2E", "/v1/projects/../apps", "/v1/projects/acme/./apps"}) {
    send(request("DELETE", platform.base_url() + path));
    EXPECT_EQ(platform.requests().back().path, path);
  }
}

// ---- Incomplete and oversized answers

TEST_F(Transport, AnAnswerIsCompleteOrAFailure) {
  struct Case {
    const char* what;
    std::string raw_reply;
    int status;  // 0: a TransportError naming `cause`
    const char* cause;
  };
  const Case cases[] = {
      {"cut inside the status line", "HTTP/1.1 20", 0, ""},
      {"cut after the status line", "HTTP/1.1 200 OK\r\n", 0, "ended inside its headers"},
      {"cut inside the headers", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Le", 0,
       "ended inside its headers"},
      {"interim answer, final one cut", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-A: 1\r\n", 0,
       "ended inside its headers"},
      {"2xx body shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[1,2,3,4]", 0,
       "broke off before its end"},
      {"2xx chunked body without its last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n[1]\r\n",
       0, ""},
      // A refusal keeps its status; its unreadable explanation counts as none.
      {"404 body shorter than announced", "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n{\"detail\"", 404, ""},
      {"409 chunked body cut", "HTTP/1.1 409 Conflict\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n{\"de", 409, ""},
      // Without a length the body ends with the connection: complete.
      {"body delimited by close", "HTTP/1.1 200 OK\r\n\r\n[1]", 200, ""},
  };
  FakePlatform platform;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform.on("GET", "/cut", CannedResponse{.raw_reply = c.raw_reply});
    try {
      const HttpResponse response = send(request("GET", platform.base_url() + "/cut"));
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.body, c.status == 200 ? "[1]" : "");
    } catch (const TransportError& error) {
      EXPECT_EQ(c.status, 0) << error.what();
      EXPECT_THAT(error.what(), HasSubstr(platform.base_url() + "/cut"));
      EXPECT_THAT(error.what(), HasSubstr(c.cause));
    }
  }
}

// A socket listening on 127.0.0.1, on a port the system picks, for the
// servers below that speak raw bytes.
class LoopbackListener {
 public:
  LoopbackListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }

  // The next connection, or -1 when none comes within `timeout_ms`.
  int accept_within(int timeout_ms) const {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, timeout_ms) != 1) return -1;
    return ::accept(fd_, nullptr, nullptr);
  }

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port_ = 0;
};

// Answers every request head on a connection with `200 ok` and keeps the
// connection open for the next, as HTTP/1.1 servers do; counts connections.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(int expected_connections) {
    server_ = std::thread([this, expected_connections] {
      for (int served = 0; served < expected_connections; ++served) serve_connection();
    });
  }
  ~KeepAliveServer() { server_.join(); }
  KeepAliveServer(const KeepAliveServer&) = delete;
  KeepAliveServer& operator=(const KeepAliveServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }
  int connections() const { return connections_; }
  int answers() const { return answers_; }

 private:
  void serve_connection() {
    const int client = listener_.accept_within(2'000);
    if (client < 0) return;  // no further connection came
    ++connections_;
    // A client that keeps the connection for later never closes it.
    const timeval patience{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string received;
    std::array<char, 4096> buffer{};
    for (ssize_t got; (got = ::recv(client, buffer.data(), buffer.size(), 0)) > 0;) {
      received.append(buffer.data(), static_cast<std::size_t>(got));
      for (std::size_t end; (end = received.find("\r\n\r\n")) != std::string::npos; received.erase(0, end + 4)) {
        constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        ::send(client, kReply.data(), kReply.size(), MSG_NOSIGNAL);
        ++answers_;
      }
    }
    ::close(client);
  }

  LoopbackListener listener_;
  std::atomic<int> connections_ = 0;
  std::atomic<int> answers_ = 0;
  std::thread server_;
};

// Requests share nothing on the wire: even to a server that would keep the
// connection open, each one opens a connection of its own.
TEST_F(Transport, EveryRequestOpensAConnectionOfItsOwn) {
  const KeepAliveServer server(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send(request("GET", server.url())).body, "ok");
  EXPECT_EQ(server.answers(), 3);
  EXPECT_EQ(server.connections(), 3);
}

// Serves one TLS connection: reads the request head, sends `reply`, and
// closes the TCP connection without a close_notify, as a cut network would.
class CutTlsServer {
 public:
  explicit CutTlsServer(std::string reply) : reply_(std::move(reply)) {
    certificates_ = tovak::testing::make_test_certificates(directory_.path());
    server_ = std::thread([this] { serve_one(); });
  }
  ~CutTlsServer() { server_.join(); }
  CutTlsServer(const CutTlsServer&) = delete;
  CutTlsServer& operator=(const CutTlsServer&) = delete;

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(listener_.port()) + std::string(path);
  }
  const std::filesystem::path& ca_cert_file() const { return certificates_.ca_cert; }

 private:
  void serve_one() {
    const int client = listener_.accept_within(10'000);
    if (client < 0) return;  // the client never came
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    SSL_CTX_use_certificate_file(context.get(), certificates_.server_cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context.get(), certificates_.server_key.c_str(), SSL_FILETYPE_PEM);
    const std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), &SSL_free);
    SSL_set_fd(tls.get(), client);
    SSL_set_quiet_shutdown(tls.get(), 1);
    if (SSL_accept(tls.get()) == 1) {
      std::string head;
      std::array<char, 4096> buffer{};
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int received = SSL_read(tls.get(), buffer.data(), static_cast<int>(buffer.size()));
        if (received <= 0) break;
        head.append(buffer.data(), static_cast<std::size_t>(received));
      }
      SSL_write(tls.get(), reply_.data(), static_cast<int>(reply_.size()));
    }
    ::close(client);  // no SSL_shutdown: the stream just stops
  }

  std::string reply_;
  tovak::testing::TempDir directory_;
  tovak::testing::TestCertificates certificates_;
  LoopbackListener listener_;
  std::thread server_;
};

TEST_F(Transport, ATlsStreamCutWithoutCloseNotifyIsNoAnswer) {
  struct Case {
    const char* what;
    std::string reply;
    int status;  // 0: a TransportError
  };
  const Case cases[] = {
      {"inside the head", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", 0},
      {"inside a 2xx body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n[1,", 0},
      {"inside a 404 body", "HTTP/1.1 404 Not Found\r\nContent-Length: 50\r\n\r\n{", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CutTlsServer server(c.reply);
    setenv("SSL_CERT_FILE", server.ca_cert_file().c_str(), 1);
    try {
      const HttpResponse response = send(request("GET", server.url("/v1/orgs")));
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.body, "");
    } catch (const TransportError& error) {
      EXPECT_EQ(c.status, 0) << error.what();
    }
  }
}

TEST_F(Transport, AnAnswerPastItsLimitFailsWhileStreaming) {
  FakePlatform platform;
  platform.on("GET", "/endless", CannedResponse{.endless_body = true});
  platform.on("GET", "/big", CannedResponse{.body = std::string(900 * 1024, 'x')});
  platform.on("GET", "/huge-error", CannedResponse{.status = 500, .body = std::string(2 << 20, 'x')});
  HttpRequest limited = request("GET", platform.base_url() + "/big");
  limited.max_answer_bytes = std::size_t{1} << 20;
  EXPECT_EQ(send(limited).body.size(), 900u * 1024);

  for (const char* path : {"/endless", "/huge-error"}) {
    limited.url = platform.base_url() + path;
    try {
      send(limited);
      ADD_FAILURE() << path << " was accepted";
    } catch (const AnswerTooLarge& error) {
      EXPECT_EQ(error.what(), "the answer from " + platform.base_url() + path + " is larger than 1 MiB");
      EXPECT_EQ(error.limit(), "1 MiB");
    }
  }
  limited.url = platform.base_url() + "/endless";
  limited.max_answer_bytes = 100'000;
  EXPECT_THROW(
      {
        try {
          send(limited);
        } catch (const AnswerTooLarge& error) {
          EXPECT_EQ(error.limit(), "100000 bytes");
          throw;
        }
      },
      AnswerTooLarge);
}

}  // namespace
}  // namespace tovak::net
