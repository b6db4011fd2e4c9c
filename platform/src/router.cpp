#include "router.hpp"

namespace platform {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // An escape needs two characters after '%': "a%4" fails, while "%41" decodes to one byte.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char byte = static_cast<char>(high * 16 + low);
    if (byte == '\0') return std::nullopt;
    decoded += byte;
    i += 2;
  }
  return decoded;
}

}  // namespace

// Empty parts are kept: "a//b" gives ["a", "", "b"], "a/" gives ["a", ""] and "" gives one empty
// part.
std::vector<std::string_view> split_path(std::string_view path, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find(separator, start), path.size());
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string join_path(const std::vector<std::string>& parts) {
  std::string path;
  for (const std::string& part : parts) path += (path.empty() ? "" : "/") + part;
  return path;
}

std::optional<std::vector<std::string>> path_segments(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<std::string> segments;
  for (const std::string_view part : split_path(path.substr(1))) {
    auto decoded = percent_decode(part);
    if (!decoded) return std::nullopt;
    segments.push_back(std::move(*decoded));
  }
  return segments;
}

bool match_route(std::string_view pattern, const std::vector<std::string>& segments,
                 std::map<std::string, std::string>& captures) {
  // substr(1) skips the pattern's leading '/'.
  const std::vector<std::string_view> parts = split_path(pattern.substr(1));
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "*") {
      std::string rest;
      for (std::size_t j = i; j < segments.size(); ++j) rest += "/" + segments[j];
      // Rebuilds the rest with a '/' before each remaining segment: ["x", "y"] gives "/x/y", and
      // no segments give "/".
      found["rest"] = rest.empty() ? "/" : rest;
      captures = std::move(found);
      return true;
    }
    if (i >= segments.size()) return false;
    if (parts[i].starts_with('{') && parts[i].ends_with('}')) {
      // An empty segment never fills a {name}.
      if (segments[i].empty()) return false;
      found[std::string(parts[i].substr(1, parts[i].size() - 2))] = segments[i];
    } else if (parts[i] != segments[i]) {
      return false;
    }
  }
  // One extra empty segment, from a trailing slash, still matches: "/apps/{id}" accepts "/apps/7/"
  // but not "/apps/7/logs".
  const std::size_t extra = segments.size() - std::min(segments.size(), parts.size());
  if (extra > 1 || (extra == 1 && !segments.back().empty())) return false;
  captures = std::move(found);
  return true;
}

}  // namespace platform
