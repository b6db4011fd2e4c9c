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
      {"lower case wins", "https", {.https_proxy = {.lower_case = "http://lower:1", .upper_case = "http://upper:2"}},
       "http://lower:1"},
      {"blank lower case counts as unset", "http", {.http_proxy = {.lower_case = " ", .upper_case = kProxy}}, kProxy},
      {"value is trimmed", "http", {.http_proxy = {.lower_case = " http://p:1\n"}}, "http://p:1"},
      {"all_proxy as fallback", "https", {.all_proxy = {.upper_case = "socks5h://s:1080"}}, "socks5h://s:1080"},
      {"all_proxy lower case wins", "http", {.all_proxy = {.lower_case = "http://a:1", .upper_case = "http://b:2"}},
       "http://a:1"},
      {"own variable before all_proxy", "https",
       {.https_proxy = {.upper_case = kProxy}, .all_proxy = {.lower_case = "http://all:1"}}, kProxy},
      {"other schemes go direct", "ftp", {.all_proxy = {.lower_case = kProxy}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proxy_for(c.scheme, "api.example.com", 443, c.environment), c.proxy) << c.what;
  }
}

TEST(ProxySelection, LoopbackIsProxiedUnlessNoProxyNamesIt) {
  const ProxyEnvironment environment{.http_proxy = {.lower_case = kProxy}};
  EXPECT_EQ(proxy_for("http", "127.0.0.1", 8080, environment), kProxy);
  EXPECT_EQ(proxy_for("http", "localhost", 8080, environment), kProxy);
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
      {"0.1", "127.0.0.1", 443, false},  // an IP is never a domain suffix
      {"localhost", "127.0.0.1", 443, false},
      {"127.0.0.1", "localhost", 443, false},
      {"::1", "[::1]", 443, true},
      {"[::1]", "[::1]", 443, true},
      {"0:0::1", "[::1]", 443, true},
      {"::1", "[::2]", 443, false},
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
      {"[::1]:8080", "[::1]", 8080, true},
      {"[::1]:8080", "[::1]", 8081, false},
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
