/*
 * Picks the proxy a request goes through, if any, from the usual proxy environment variables, and
 * tells loopback hosts apart. proxy_for takes the scheme's own variable and falls back to
 * all_proxy. It then walks no_proxy, whose entries may each carry a port and match as a wildcard,
 * a CIDR network, a single address or a domain suffix. A host written as an IP address is compared
 * only against address entries, and a host name only against domain entries. Loopback hosts never
 * go through a proxy.
 */
#include "net/proxy.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "core/environment.hpp"
#include "core/text.hpp"

namespace tovak::net {
namespace {

// Commas and any whitespace split entries; a run of separators yields empty entries, which are
// skipped.
constexpr std::string_view kNoProxySeparators = ", \t\r\n";

// IPv4 fills only the first four bytes, so the rest stay zero; family stays AF_UNSPEC until
// parse_ip sets it.
struct IpAddress {
  int family = AF_UNSPEC;
  std::array<unsigned char, 16> bytes{};

  // The longest prefix this family allows, which bounds a CIDR length.
  int bits() const { return family == AF_INET ? 32 : 128; }
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The lower-case spelling wins unless it is blank, so http_proxy="  " with HTTP_PROXY set yields
// HTTP_PROXY; the result is trimmed.
std::string_view value_of(const ProxyVariable& variable) {
  const std::string_view lower_case = trim(variable.lower_case);
  return lower_case.empty() ? trim(variable.upper_case) : lower_case;
}

// An unset variable reads the same as one set to "".
std::string read_variable(const char* name) { return env_text(name).value_or(""); }

ProxyVariable read_variable_pair(const char* lower_case, const char* upper_case) {
  return {.lower_case = read_variable(lower_case), .upper_case = read_variable(upper_case)};
}

// Brackets are optional so that NO_PROXY may spell IPv6 either way.
std::optional<IpAddress> parse_ip(std::string_view text) {
  // One pair of brackets is stripped, so "[::1]" parses as "::1".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // inet_pton needs a NUL-terminated string, which a string_view does not provide.
  const std::string terminated(text);
  IpAddress address;
  for (const int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, terminated.c_str(), address.bytes.data()) == 1) {
      address.family = family;
      return address;
    }
  }
  return std::nullopt;
}

// `prefix_bits` is within 0..network.bits().
bool in_network(const IpAddress& address, const IpAddress& network, int prefix_bits) {
  if (address.family != network.family) return false;
  // For a 20-bit prefix: two whole bytes are compared, then the top 4 bits of the third under mask
  // 0xF0.
  const auto whole_bytes = static_cast<std::size_t>(prefix_bits / 8);
  if (!std::equal(address.bytes.begin(), address.bytes.begin() + whole_bytes, network.bytes.begin())) return false;
  const int rest = prefix_bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (address.bytes[whole_bytes] & mask) == (network.bytes[whole_bytes] & mask);
}

struct NoProxyEntry {
  std::string_view pattern{};
  std::optional<int> port{};
};

// "name:port", "10.0.0.1:port", "[::1]:port". A bare IPv6 address has
// several colons and therefore never a port.
std::optional<NoProxyEntry> split_port(std::string_view entry) {
  std::string_view pattern = entry;
  std::string_view port_text;
  // The entry is non-empty here, because bypasses_proxy skips empty ones.
  if (entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[::1]:8080" gives pattern "::1" and port text ":8080"; anything after ']' other than a port
    // rejects the entry.
    pattern = entry.substr(1, close - 1);
    port_text = entry.substr(close + 1);
    if (!port_text.empty() && port_text.front() != ':') return std::nullopt;
  } else if (std::ranges::count(entry, ':') == 1) {
    const auto colon = entry.find(':');
    pattern = entry.substr(0, colon);
    port_text = entry.substr(colon);
  }
  if (port_text.empty()) return NoProxyEntry{.pattern = pattern};
  const auto port = parse_int64(port_text.substr(1));
  // An entry whose port is malformed or outside 1..65535 is dropped, not matched without its port.
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return NoProxyEntry{.pattern = pattern, .port = static_cast<int>(*port)};
}

// True when host equals domain or ends in "." plus domain, ignoring case and one trailing dot on
// each. "*.example.com", ".example.com" and "example.com" all match both "api.example.com" and
// "example.com", but none of them matches "notexample.com".
bool is_within_domain(std::string_view host, std::string_view domain) {
  if (domain.starts_with("*")) domain.remove_prefix(1);
  if (domain.starts_with(".")) domain.remove_prefix(1);
  if (domain.ends_with(".")) domain.remove_suffix(1);
  if (host.ends_with(".")) host.remove_suffix(1);
  // A pattern such as "." or "*." reduces to nothing and matches no host.
  if (domain.empty()) return false;
  if (equals_ignoring_case(host, domain)) return true;
  return host.size() > domain.size() && host[host.size() - domain.size() - 1] == '.' &&
         equals_ignoring_case(host.substr(host.size() - domain.size()), domain);
}

bool pattern_matches(std::string_view pattern, std::string_view host, const std::optional<IpAddress>& host_address) {
  if (pattern == "*") return true;
  if (const auto slash = pattern.find('/'); slash != std::string_view::npos) {
    const auto network = parse_ip(pattern.substr(0, slash));
    const auto prefix_bits = parse_int64(pattern.substr(slash + 1));
    // Unparsable parts, a prefix outside 0..bits, or a host that is a name make the entry match
    // nothing; prefix 0 matches every address of the family.
    if (!network || !host_address || !prefix_bits || *prefix_bits < 0 || *prefix_bits > network->bits()) return false;
    return in_network(*host_address, *network, static_cast<int>(*prefix_bits));
  }
  if (const auto address = parse_ip(pattern)) {
    // A bare address works as a full-length prefix, so it matches only itself.
    return host_address && in_network(*host_address, *address, address->bits());
  }
  // "0.1" must not match 127.0.0.1 as if it were a domain suffix.
  return !host_address && is_within_domain(host, pattern);
}

bool bypasses_proxy(std::string_view no_proxy, std::string_view host, int port) {
  const std::optional<IpAddress> host_address = parse_ip(host);
  while (!no_proxy.empty()) {
    // The last entry has no separator, so npos is clamped to the remaining length.
    const auto end = std::min(no_proxy.find_first_of(kNoProxySeparators), no_proxy.size());
    const std::string_view entry = no_proxy.substr(0, end);
    no_proxy.remove_prefix(std::min(end + 1, no_proxy.size()));
    if (entry.empty()) continue;
    const auto parsed = split_port(entry);
    // An entry with a port applies only to that port; one without a port applies to every port.
    if (!parsed || (parsed->port && *parsed->port != port)) continue;
    if (pattern_matches(parsed->pattern, host, host_address)) return true;
  }
  return false;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::from_process() {
  return {.http_proxy = read_variable_pair("http_proxy", "HTTP_PROXY"),
          .https_proxy = read_variable_pair("https_proxy", "HTTPS_PROXY"),
          .all_proxy = read_variable_pair("all_proxy", "ALL_PROXY"),
          .no_proxy = read_variable_pair("no_proxy", "NO_PROXY")};
}

std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host, int port,
                                     const ProxyEnvironment& environment) {
  // This holds whatever the variables say, even with an empty no_proxy.
  if (is_loopback_host(host)) return std::nullopt;
  std::string_view proxy;
  if (scheme == "https") {
    proxy = value_of(environment.https_proxy);
  } else if (scheme == "http") {
    proxy = value_of(environment.http_proxy);
  } else {
    // Other schemes get no proxy, even with all_proxy set.
    return std::nullopt;
  }
  if (proxy.empty()) proxy = value_of(environment.all_proxy);
  if (proxy.empty() || bypasses_proxy(value_of(environment.no_proxy), host, port)) return std::nullopt;
  return std::string(proxy);
}

bool is_loopback_host(std::string_view host) {
  // Subdomains of localhost do not count as loopback.
  if (equals_ignoring_case(host, "localhost") || equals_ignoring_case(host, "localhost.")) return true;
  const auto address = parse_ip(host);
  if (!address) return false;
  // Every 127.x.x.x address counts.
  if (address->family == AF_INET) return address->bytes[0] == 127;
  IpAddress loopback{.family = AF_INET6};
  loopback.bytes[15] = 1;
  // Only ::1 itself counts; an IPv4-mapped 127 address has other bytes and does not.
  return address->bytes == loopback.bytes;
}

}  // namespace tovak::net
