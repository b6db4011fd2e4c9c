/*
 * Checks that classify_host sorts a request's Host value into the platform itself, an app under
 * the loopback name, or something foreign, and that is_platform_origin accepts only the platform's
 * bare origins. Each test builds its own Settings, so the port and public base it sets decide what
 * counts as ours.
 */
#include "hosts.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Hosts, TheRequestsHostNamesThePlatformAnAppOrNothingOfOurs) {
  Settings settings;
  // The loopback names must carry this port, while public_base adds one more accepted host with
  // its own port, 9000.
  settings.port = 8787;
  settings.public_base = "http://platform.test:9000";
  using Kind = HostTarget::Kind;
  // Kind::app with empty project and app marks a host under the app domain that does not form
  // exactly one app label and one project label: a single label, three labels or an underscore.
  struct Case {
    const char* host;
    Kind kind;
    const char* project;
    const char* app;
  };
  const std::vector<Case> cases{
      {"127.0.0.1:8787", Kind::platform, "", ""},
      {"localhost:8787", Kind::platform, "", ""},
      {"LocalHost.:8787", Kind::platform, "", ""},
      {"[::1]:8787", Kind::platform, "", ""},
      {"platform.test:9000", Kind::platform, "", ""},
      {"web.demo.localhost:8787", Kind::app, "demo", "web"},
      {"WEB.Demo.localhost:8787", Kind::app, "demo", "web"},
      {"demo.localhost:8787", Kind::app, "", ""},
      {"a.web.demo.localhost:8787", Kind::app, "", ""},
      {"we_b.demo.localhost:8787", Kind::app, "", ""},
      {"127.0.0.1", Kind::foreign, "", ""},
      {"127.0.0.1:8788", Kind::foreign, "", ""},
      {"127.0.0.1:08787", Kind::foreign, "", ""},
      {"web.demo.localhost:8788", Kind::foreign, "", ""},
      {"attacker.example:8787", Kind::foreign, "", ""},
      {"localhost.attacker.example:8787", Kind::foreign, "", ""},
      {"evil@127.0.0.1:8787", Kind::foreign, "", ""},
      {"platform.test:8787", Kind::foreign, "", ""},
      {"", Kind::foreign, "", ""},
  };
  // SCOPED_TRACE tags each failure with its host, since every case shares this one loop.
  for (const Case& each : cases) {
    SCOPED_TRACE(each.host);
    const HostTarget target = classify_host(settings, each.host);
    EXPECT_EQ(target.kind, each.kind);
    EXPECT_EQ(target.project, each.project);
    EXPECT_EQ(target.app, each.app);
  }
  // The app URL is built from the loopback name and settings.port, not from public_base, and ends
  // in a slash.
  EXPECT_EQ(app_url(settings, "demo", "web"), "http://web.demo.localhost:8787/");
}

TEST(Hosts, OnlyThePlatformsOwnPagesAreItsOrigin) {
  Settings settings;
  settings.port = 8787;
  settings.public_base = "http://127.0.0.1:8787";
  // Only a bare scheme, host and port can match; a path, another scheme, another port and the
  // literal null origin are each refused below.
  for (const char* own : {"http://127.0.0.1:8787", "http://localhost:8787", "http://[::1]:8787"})
    EXPECT_TRUE(is_platform_origin(settings, own)) << own;
  for (const char* foreign : {"null", "http://attacker.example", "http://web.demo.localhost:8787",
                              "https://127.0.0.1:8787", "http://127.0.0.1:8787/path", "http://127.0.0.1:1", ""})
    EXPECT_FALSE(is_platform_origin(settings, foreign)) << foreign;
}

}  // namespace
}  // namespace platform
