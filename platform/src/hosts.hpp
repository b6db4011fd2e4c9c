// The names the platform answers to. Its own — the API and the sign-in
// pages — are 127.0.0.1, localhost and [::1] at its port (and the host of
// --public-base). Each app has one of its own, <app>.<project>.localhost at
// the same port (every *.localhost name resolves to loopback), so a browser
// gives it an origin of its own and its scripts cannot act on the API.
// Loopback is no boundary: a page elsewhere can point a name of its own at
// 127.0.0.1, so a request naming any other host is refused.
#pragma once

#include <string>
#include <string_view>

#include "common.hpp"

namespace platform {

struct HostTarget {
  enum class Kind { platform, app, foreign };
  Kind kind = Kind::foreign;
  // For an app's name; both empty for a *.localhost name that cannot be
  // one (a single label, three labels, not DNS labels).
  std::string project;
  std::string app;
};

// What a request's Host header names (empty: foreign).
HostTarget classify_host(const Settings& settings, std::string_view host);
// Whether an Origin header is one of the platform's own.
bool is_platform_origin(const Settings& settings, std::string_view origin);
// The URL an app is served under.
std::string app_url(const Settings& settings, std::string_view project, std::string_view app);

}  // namespace platform
