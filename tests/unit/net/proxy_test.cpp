#include "net/proxy.hpp"

#include <gtest/gtest.h>

namespace tovak::net {
namespace {

constexpr const char* kProxy = "http://proxy.test:3128";

TEST(ProxySelection, EachSchemeReadsItsOwnVariableThenAllProxy) {
  struct Case {
    const char* what;
    std::string scheme;
    ProxyEnvironment environment;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {"nothing set", "https", {}, std::nullopt},
      {"https_proxy for https", "https", {.https_proxy = {.lower_case = kProxy}}, kProxy},
      {"HTTPS_PROXY for https", "https", {.https_proxy = {.upper_case = kProxy}}, kProxy},
      {"http_proxy is not for https", "https", {.http_proxy = {.lower_case = kProxy}}, std::nullopt},
      {"HTTP_PROXY for http", "http", {.http_proxy = {.upper_case = kProxy}}, kProxy},
      {"https_proxy is not for http", "http", {.https_proxy = {.lower_case = kProxy}}, std::nullopt},
      {"lower case wins",
       "https",
       {.https_proxy = {.lower_case = "http://lower:1", .upper_case = "http://upper:2"}},
       "http://lower:1"},
      {"blank lower case counts as unset", "http", {.http_proxy = {.lower_case = " ", .upper_case = kProxy}}, kProxy},
      {"value is trimmed", "http", {.http_proxy = {.lower_case = " http://p:1\n"}}, "http://p:1"},
      {"all_proxy as fallback", "https", {.all_proxy = {.upper_case = "socks5h://s:1080"}}, "socks5h://s:1080"},
      {"all_proxy lower case wins",
       "http",
       {.all_proxy = {.lower_case = "http://a:1", .upper_case = "http://b:2"}},
       "http://a:1"},
      {"own variable before all_proxy",
       "https",
       {.https_proxy = {.upper_case = kProxy}, .all_proxy = {.lower_case = "http://all:1"}},
       kProxy},
      {"other schemes go direct", "ftp", {.all_proxy = {.lower_case = kProxy}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proxy_for(c.scheme, "api.example.com", 443, c.environment), c.proxy) << c.what;
  }
}

// A proxy elsewhere would reach its own loopback, and a plain-HTTP request
// (which may carry a token only to loopback) would cross the network.
TEST(ProxySelection, LoopbackIsAlwaysReachedDirectly) {
  const ProxyEnvironment every_proxy{
      .http_proxy = {.lower_case = kProxy}, .https_proxy = {.upper_case = kProxy}, .all_proxy = {.lower_case = kProxy}};
  for (const char* scheme : {"http", "https"}) {
    for (const char* host : {"127.0.0.1", "127.9.8.7", "localhost", "LocalHost.", "[::1]"}) {
      EXPECT_EQ(proxy_for(scheme, host, 8080, every_proxy), std::nullopt) << scheme << "://" << host;
    }
  }
  // Only loopback: its neighbours and look-alikes still use the proxy.
  for (const char* host : {"128.0.0.1", "[::2]", "localhost.example.com", "mylocalhost"}) {
    EXPECT_EQ(proxy_for("http", host, 8080, every_proxy), kProxy) << host;
  }
}

TEST(ProxySelection, NoProxyForms) {
  struct Case {
    const char* no_proxy;
    const char* host;  // as libcurl's URL parser gives it
    int port;
    bool bypassed;
  };
  const Case cases[] = {
      {"*", "anything.example", 443, true},
      {"other.test,*", "anything.example", 443, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {"example.com", "API.Example.COM.", 443, true},
      {"EXAMPLE.com.", "api.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {"example.com", "example.com.evil.test", 443, false},
      {".example.com", "example.com", 443, true},
      {".example.com", "deep.api.example.com", 443, true},
      {"*.example.com", "api.example.com", 443, true},
      {"a.test, b.test\texample.com", "example.com", 443, true},
      {" , ,", "example.com", 443, false},
      {"10.1.2.3", "10.1.2.3", 443, true},
      {"10.1.2.3", "10.1.2.30", 443, false},
      {"0.1", "10.0.0.1", 443, false},  // an IP is never a domain suffix
      {"printer", "10.0.0.9", 443, false},
      {"10.0.0.9", "printer", 443, false},
      {"fd00::5", "[fd00::5]", 443, true},
      {"[fd00::5]", "[fd00::5]", 443, true},
      {"fd00:0::5", "[fd00::5]", 443, true},
      {"fd00::5", "[fd00::6]", 443, false},
      {"10.0.0.0/8", "10.200.3.4", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"192.168.4.0/22", "192.168.7.255", 443, true},
      {"192.168.4.0/22", "192.168.8.0", 443, false},
      {"fd00::/8", "[fd12:3456::1]", 443, true},
      {"fd00::/8", "[fe80::1]", 443, false},
      {"10.0.0.0/8", "[::ffff:10.0.0.1]", 443, false},
      {"10.0.0.0/33", "10.0.0.1", 443, false},
      {"10.0.0.0/4294967304", "10.0.0.1", 443, false},  // 2^32 + 8 must not wrap to /8
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {"10.1.2.3:80", "10.1.2.3", 80, true},
      {"[fd00::5]:8080", "[fd00::5]", 8080, true},
      {"[fd00::5]:8080", "[fd00::5]", 8081, false},
      {"example.com:99999", "example.com", 443, false},
      {"example.com:x, example.org", "example.org", 443, true},  // a bad entry spoils nothing else
  };
  for (const Case& c : cases) {
    const ProxyEnvironment environment{.https_proxy = {.lower_case = kProxy}, .no_proxy = {.lower_case = c.no_proxy}};
    const bool bypassed = !proxy_for("https", c.host, c.port, environment).has_value();
    EXPECT_EQ(bypassed, c.bypassed) << "NO_PROXY=\"" << c.no_proxy << "\" host " << c.host << " port " << c.port;
  }
}

TEST(ProxySelection, NoProxyLowerCaseWinsAndAppliesToAllProxy) {
  const ProxyEnvironment both{.all_proxy = {.lower_case = kProxy},
                              .no_proxy = {.lower_case = "other.test", .upper_case = "example.com"}};
  EXPECT_EQ(proxy_for("https", "example.com", 443, both), kProxy);
  const ProxyEnvironment upper_only{.all_proxy = {.lower_case = kProxy}, .no_proxy = {.upper_case = "example.com"}};
  EXPECT_EQ(proxy_for("https", "example.com", 443, upper_only), std::nullopt);
}

}  // namespace
}  // namespace tovak::net
