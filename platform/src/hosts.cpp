/*
 * Sorts a Host header into the platform, an app or nothing, and builds app URLs. Names are
 * compared lower-cased; the public base is matched first and whole, and any other name must carry
 * the configured port, which is stripped with one trailing dot before the loopback and .localhost
 * checks.
 */
#include "hosts.hpp"

#include <algorithm>
#include <cctype>

namespace platform {

namespace {

constexpr std::string_view kAppDomain = ".localhost";

std::string lower(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

// "name:port" of a URL such as http://127.0.0.1:8787/path; empty when the
// URL is not http:// or names no port.
std::string authority_of(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return {};
  url.remove_prefix(kScheme.size());
  return lower(url.substr(0, url.find('/')));
}

}  // namespace

HostTarget classify_host(const Settings& settings, std::string_view host) {
  const std::string port = ":" + std::to_string(settings.port);
  std::string name = lower(host);
  if (name.empty()) return {};
  // This comparison keeps whatever port the public base names, or none, so it need not be
  // settings.port.
  if (name == authority_of(settings.public_base)) return {HostTarget::Kind::platform, {}, {}};
  // Without its port a Host names port 80, another server.
  if (!name.ends_with(port)) return {};
  name.resize(name.size() - port.size());
  // localhost.:8787 thus counts as localhost.
  if (name.ends_with('.')) name.pop_back();
  if (name == "127.0.0.1" || name == "localhost" || name == "[::1]") return {HostTarget::Kind::platform, {}, {}};
  if (!name.ends_with(kAppDomain)) return {};
  // <app>.<project>: exactly two DNS labels before the domain.
  const std::string labels = name.substr(0, name.size() - kAppDomain.size());
  const std::size_t dot = labels.find('.');
  // A .localhost name failing the two-label test is still of kind app, with both fields empty.
  HostTarget target{HostTarget::Kind::app, {}, {}};
  if (dot != std::string::npos && is_dns_label(std::string_view(labels).substr(0, dot)) &&
      is_dns_label(std::string_view(labels).substr(dot + 1))) {
    target.app = labels.substr(0, dot);
    target.project = labels.substr(dot + 1);
  }
  return target;
}

bool is_platform_origin(const Settings& settings, std::string_view origin) {
  const std::string authority = authority_of(origin);
  return !authority.empty() && authority.size() == origin.size() - std::string_view("http://").size() &&
         classify_host(settings, authority).kind == HostTarget::Kind::platform;
}

std::string app_url(const Settings& settings, std::string_view project, std::string_view app) {
  return "http://" + std::string(app) + "." + std::string(project) + std::string(kAppDomain) + ":" +
         std::to_string(settings.port) + "/";
}

}  // namespace platform
