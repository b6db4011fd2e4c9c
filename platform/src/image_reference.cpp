/*
 * Parses and validates container image references into registry, repository, tag and digest,
 * filling in defaults. parse_image_reference first strips a digest after '@', then a tag after the
 * last ':' that follows the last '/'. It then decides whether the first path part names a registry
 * host and checks each remaining part with the helper predicates. Without a registry it uses
 * docker.io and prefixes single-part names with "library/". Without a tag or digest the tag
 * becomes "latest", and qualified() joins the parts back into one string.
 */
#include "image_reference.hpp"

#include <algorithm>

#include "router.hpp"

namespace platform {

namespace {

constexpr std::size_t kMaxNameLength = 255;
constexpr std::size_t kMaxTagLength = 128;

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) { return is_lower_alnum(c) || (c >= 'A' && c <= 'Z'); }

// Lower-case letters and digits in runs joined by one `.`, one or two `_`,
// or any number of `-`.
bool is_path_component(std::string_view part) {
  // Separators may not lead or trail, so "a__b" and "a---b" pass, while "a___b", "a.-b" and "-a"
  // fail.
  if (part.empty() || !is_lower_alnum(part.front()) || !is_lower_alnum(part.back())) return false;
  std::size_t i = 0;
  while (i < part.size()) {
    if (is_lower_alnum(part[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < part.size() && !is_lower_alnum(part[i])) ++i;
    const std::string_view separator = part.substr(start, i - start);
    const bool dashes = std::all_of(separator.begin(), separator.end(), [](char c) { return c == '-'; });
    if (!(separator == "." || separator == "_" || separator == "__" || dashes)) return false;
  }
  return true;
}

// host[:port], the host's labels of letters, digits and inner dashes.
bool is_registry(std::string_view text) {
  // The port must be 1 to 5 digits; only its length is checked, not its numeric range.
  const std::size_t colon = text.find(':');
  const std::string_view host = text.substr(0, colon);
  if (colon != std::string_view::npos) {
    const std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
  }
  for (const std::string_view label : split_path(host, '.')) {
    if (label.empty() || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; }))
      return false;
  }
  return true;
}

bool is_tag(std::string_view tag) {
  // A tag starts with a letter, digit or '_' and is at most 128 characters; "v1.2-rc" passes,
  // ".v1" fails.
  if (tag.empty() || tag.size() > kMaxTagLength || tag.front() == '.' || tag.front() == '-') return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool is_digest(std::string_view digest) {
  constexpr std::string_view kAlgorithm = "sha256:";
  // Only sha256 is accepted: exactly 64 lower-case hex digits after the prefix.
  if (!digest.starts_with(kAlgorithm) || digest.size() != kAlgorithm.size() + 64) return false;
  return std::all_of(digest.begin() + kAlgorithm.size(), digest.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// An empty tag or digest is left out; when both are set, both appear, as
// "registry/repo:tag@digest".
std::string ImageReference::qualified() const {
  std::string text = registry + "/" + repository;
  if (!tag.empty()) text += ":" + tag;
  if (!digest.empty()) text += "@" + digest;
  return text;
}

std::optional<ImageReference> parse_image_reference(std::string_view text) {
  ImageReference reference;
  std::string_view name = text;
  if (const std::size_t at = name.find('@'); at != std::string_view::npos) {
    reference.digest = std::string(name.substr(at + 1));
    if (!is_digest(reference.digest)) return std::nullopt;
    name = name.substr(0, at);
  }
  const std::size_t last_slash = name.rfind('/');
  // A ':' before the last '/' belongs to a registry port, so "localhost:5000/app" keeps no tag
  // here.
  if (const std::size_t colon = name.rfind(':');
      colon != std::string_view::npos && (last_slash == std::string_view::npos || colon > last_slash)) {
    reference.tag = std::string(name.substr(colon + 1));
    if (!is_tag(reference.tag)) return std::nullopt;
    name = name.substr(0, colon);
  }
  // The length limit covers the registry and path after the tag and digest are removed.
  if (name.empty() || name.size() > kMaxNameLength) return std::nullopt;
  // The first part names a registry when it looks like a host: a dot, a
  // port, or localhost.
  std::string_view path = name;
  const std::size_t first_slash = name.find('/');
  if (first_slash != std::string_view::npos) {
    const std::string_view first = name.substr(0, first_slash);
    // For example, "ghcr.io/org/app" takes "ghcr.io" as its registry, while "org/app" has no
    // registry and keeps "org" as a path part.
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
      if (!is_registry(first)) return std::nullopt;
      reference.registry = std::string(first);
      path = name.substr(first_slash + 1);
    }
  }
  for (const std::string_view part : split_path(path)) {
    if (!is_path_component(part)) return std::nullopt;
  }
  // "nginx" becomes docker.io/library/nginx, while "org/app" stays docker.io/org/app.
  if (reference.registry.empty()) {
    reference.registry = "docker.io";
    reference.repository =
        path.find('/') == std::string_view::npos ? "library/" + std::string(path) : std::string(path);
  } else {
    reference.repository = std::string(path);
  }
  // With a digest but no tag, no tag is added, and the reference stays pinned by digest alone.
  if (reference.tag.empty() && reference.digest.empty()) reference.tag = "latest";
  return reference;
}

}  // namespace platform
