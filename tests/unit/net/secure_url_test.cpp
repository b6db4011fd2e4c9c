#include <gtest/gtest.h>

#include "net/http.hpp"

namespace tovak::net {
namespace {

TEST(CredentialUrls, OnlyHttpsOrPlainHttpToLoopback) {
  struct Case {
    const char* url;
    bool secure;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/apps", true},
      {"HTTPS://API.EXAMPLE.COM/", true},
      {"http://api.example.com/", false},
      {"http://127.0.0.1:8080/", true},
      {"http://127.255.255.254/", true},
      {"http://128.0.0.1/", false},
      {"http://126.255.255.255/", false},
      {"http://10.0.0.1/", false},
      // libcurl rewrites these to 127.0.0.1 before connecting.
      {"http://127.1/", true},
      {"http://2130706433/", true},
      {"http://0x7f.1/", true},
      {"http://localhost:8080/", true},
      {"http://LocalHost./", true},
      {"http://%6cocalhost/", true},
      {"http://[::1]:8080/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://[::2]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      // Look-alikes whose real host is elsewhere.
      {"http://127.0.0.1@evil.example/", false},
      {"http://localhost:80@evil.example/", false},
      {"http://localhost.evil.example/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://evil.example/127.0.0.1", false},
      {"http://evil.example/?host=localhost", false},
      {"http://127.0.0.1./", false},  // a name for the resolver, not the address
      // Not an http(s) URL at all.
      {"ftp://localhost/", false},
      {"localhost:8080", false},
      {"//localhost/", false},
      {"http://", false},
      {"https://bad host/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_secure_for_credentials(c.url), c.secure) << c.url;
}

}  // namespace
}  // namespace tovak::net
