// Where a request goes: straight to its host or through a proxy, and whether
// that host is this machine. Pure functions of their arguments, so the rules
// are tested without a network; the transport reads the environment once per
// request and hands libcurl the decision, keeping libcurl from applying its
// own, slightly different reading of the same variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovak::net {

// A proxy setting as the environment may spell it. The lower-case spelling
// wins when both are set, as in curl and most other tools; an empty or blank
// value counts as unset, so `https_proxy=` does not hide HTTPS_PROXY.
struct ProxyVariable {
  std::string lower_case{};  // e.g. https_proxy
  std::string upper_case{};  // e.g. HTTPS_PROXY
};

// Every member has an initializer, so designated initializers naming only some
// members stay clear of -Wmissing-field-initializers.
struct ProxyEnvironment {
  // Unlike libcurl we honour HTTP_PROXY too: libcurl refuses it because a CGI
  // program gets a request's "Proxy:" header under that name, which cannot
  // happen to a command-line client.
  ProxyVariable http_proxy{};
  ProxyVariable https_proxy{};
  ProxyVariable all_proxy{};  // for either scheme when its own variable is unset
  ProxyVariable no_proxy{};

  static ProxyEnvironment from_process();
};

// The proxy URL for a request to scheme://host:port, or nothing to connect
// directly. `host` is as libcurl's URL parser gives it (IPv6 in brackets,
// IPv4 as a dotted quad). Only "http" and "https" are ever proxied.
//
// NO_PROXY is a list separated by commas or white space; an entry matches
//   - "*": every host;
//   - a name, with or without a leading "." or "*.": that host and every host
//     below it ("example.com" matches "api.example.com", not "badexample.com"),
//     case-insensitively and ignoring a trailing dot; never an IP address;
//   - an IP address ("10.1.2.3", "::1", "[::1]"): that address in any spelling;
//   - a CIDR block ("10.0.0.0/8", "fd00::/8"): any address inside it;
// each optionally followed by ":port" to match only that port. Entries that
// cannot be read are skipped.
//
// A loopback host is always reached directly, whatever the variables say:
// through a proxy elsewhere it would name the proxy's own machine, and a
// plain-HTTP request to it (the one kind allowed to carry a token in the
// clear) would hand the token to every hop on the way.
std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host, int port,
                                     const ProxyEnvironment& environment);

// localhost (any case, optionally with a trailing dot), 127.0.0.0/8 or ::1,
// with `host` as libcurl's URL parser gives it. Any other spelling of an
// address counts as remote: libcurl already rewrites "127.1" or "0x7f000001"
// to a dotted quad, so something else would go to the name resolver.
bool is_loopback_host(std::string_view host);

}  // namespace tovak::net
