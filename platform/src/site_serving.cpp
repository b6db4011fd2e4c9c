/*
 * Maps a decoded URL path to a file under a site root and works out the HTTP details for serving
 * it. resolve_site_path splits the path into segments, resolves each candidate against the
 * canonical root with symbolic links followed, and falls back first to the SPA index and then to
 * the notFound page. The other functions each answer one header question on their own: the
 * Content-Type, whether If-None-Match names the tag, and which byte range to send.
 */
#include "site_serving.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "router.hpp"

namespace platform {

namespace {

namespace fs = std::filesystem;

enum class Found { nothing, file, directory };

struct Lookup {
  Found found = Found::nothing;
  std::string relative;
};

// Compares whole path components, not characters, so /srv/site2/a is not inside /srv/site. Both
// paths must already be canonical for this to mean anything.
bool is_inside(const fs::path& path, const fs::path& root) {
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

// The URL path's segments, empty ones left out; nothing when one of them is
// `.` or `..`.
std::optional<std::vector<std::string>> url_segments(std::string_view url_path) {
  // A path with a `.` or `..` segment gets no direct lookup, but resolve_site_path still tries the
  // SPA and notFound fallbacks for it.
  std::vector<std::string> parts;
  for (const std::string_view part : split_path(url_path)) {
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) parts.emplace_back(part);
  }
  return parts;
}

Lookup look_up(const fs::path& real_root, const std::string& relative) {
  std::error_code failed;
  // canonical follows every symbolic link and fails on a missing path, so a link pointing out of
  // the root, or one that resolves to nothing, becomes Found::nothing here.
  const fs::path real = fs::canonical(real_root / relative, failed);
  if (failed || !is_inside(real, real_root)) return {};
  const fs::file_status status = fs::status(real, failed);
  if (failed) return {};
  const fs::path inside = real.lexically_relative(real_root);
  // lexically_relative gives "." for the root itself, which is stored as "" so that callers can
  // tell the root apart and build "index.html" without a "./" prefix.
  Lookup lookup{Found::nothing, inside == "." ? "" : inside.generic_string()};
  // Anything that is neither a directory nor a regular file, such as a socket or fifo, stays
  // Found::nothing.
  if (fs::is_directory(status)) lookup.found = Found::directory;
  if (fs::is_regular_file(status)) lookup.found = Found::file;
  return lookup;
}

// The file a looked-up path names: itself, or a directory's index.html.
std::optional<std::string> file_at(const fs::path& real_root, const Lookup& lookup) {
  if (lookup.found == Found::file) return lookup.relative;
  if (lookup.found != Found::directory) return std::nullopt;
  // The index is looked up again through look_up, so an index.html that is a link leaving the root
  // is refused just like any other path.
  const Lookup index = look_up(real_root, lookup.relative.empty() ? "index.html" : lookup.relative + "/index.html");
  if (index.found == Found::file) return index.relative;
  return std::nullopt;
}

// A decimal byte position; a number too large for 64 bits saturates, which
// places it past the end of any file.
std::optional<std::uint64_t> byte_position(std::string_view digits) {
  // Digits only. A sign, a space or an empty string is malformed, and plan_range then answers with
  // the whole file.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // For example, "99999999999999999999" becomes UINT64_MAX. As a first position it is then
  // unsatisfiable, and as a suffix length it clamps to the file size.
  if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  return value;
}

}  // namespace

StaticSettings static_settings(const Json& spec) {
  StaticSettings settings;
  if (!spec.is_object() || !spec.contains("staticConfig") || !spec["staticConfig"].is_object()) return settings;
  const Json& config = spec["staticConfig"];
  if (config.contains("spa") && config["spa"].is_boolean()) settings.spa = config["spa"].get<bool>();
  if (config.contains("notFound") && config["notFound"].is_string())
    settings.not_found = config["notFound"].get<std::string>();
  if (config.contains("immutable") && config["immutable"].is_array()) {
    for (const Json& pattern : config["immutable"]) {
      if (!pattern.is_string()) continue;
      const std::string text = pattern.get<std::string>();
      settings.immutable.push_back(text.starts_with('/') ? text : "/" + text);
    }
  }
  return settings;
}

SiteAnswer resolve_site_path(const fs::path& root, const StaticSettings& settings, std::string_view url_path) {
  std::error_code failed;
  const fs::path real_root = fs::canonical(root, failed);
  if (failed) return {};
  if (const auto segments = url_segments(url_path)) {
    const Lookup found = look_up(real_root, join_path(*segments));
    // A directory reached without a trailing slash is redirected rather than served, so that
    // relative links inside its index.html resolve against the directory.
    if (found.found == Found::directory && !url_path.ends_with('/')) return SiteAnswer{301, "", true, false};
    if (auto file = file_at(real_root, found)) {
      // The URL as requested, not the resolved file, is matched against the patterns, so "/docs/"
      // is tested as "/docs/" and not as "docs/index.html".
      const std::string path = url_path.starts_with('/') ? std::string(url_path) : "/" + std::string(url_path);
      const bool immutable = std::any_of(settings.immutable.begin(), settings.immutable.end(),
                                         [&](const std::string& pattern) { return glob_match(pattern, path); });
      return SiteAnswer{200, std::move(*file), false, immutable};
    }
  }
  if (settings.spa) {
    if (auto index = file_at(real_root, Lookup{Found::directory, ""}))
      return SiteAnswer{200, std::move(*index), false, false};
  }
  if (settings.not_found) {
    if (const auto segments = url_segments(*settings.not_found)) {
      const Lookup page = look_up(real_root, join_path(*segments));
      // The notFound page must be a regular file itself; a directory named here is not searched
      // for an index.html.
      if (page.found == Found::file) return SiteAnswer{404, page.relative, false, false};
    }
  }
  // The default answer is status 404 with no file.
  return {};
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: linear in practice, never
  // exponential in the number of stars.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string content_type_for(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
  }};
  const std::size_t slash = file_name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  // Only the last dot of the final path component counts. "app.tar.gz" gives ".gz", which is
  // unlisted and so falls to octet-stream, and a bare ".html" still counts as HTML.
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(base.substr(dot));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return std::string(type);
  }
  return "application/octet-stream";
}

bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  while (!if_none_match.empty()) {
    const std::size_t comma = if_none_match.find(',');
    // Each comma-separated entry is trimmed, and a missing comma takes the rest of the header,
    // which also ends the loop at the bottom.
    std::string_view tag = trim_spaces(if_none_match.substr(0, comma));
    if (tag == "*") return true;
    // Dropping "W/" lets a weak tag match our strong tag by its value alone.
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
    if_none_match = comma == std::string_view::npos ? std::string_view() : if_none_match.substr(comma + 1);
  }
  return false;
}

RangeAnswer plan_range(std::string_view range, std::string_view if_range, std::string_view etag, std::uint64_t size) {
  using Kind = RangeAnswer::Kind;
  // If-Range carries a date or a tag; only our strong tag, unchanged, keeps
  // the range (no Last-Modified is sent, so no date can match).
  if (!if_range.empty() && trim_spaces(if_range) != etag) return {};
  range = trim_spaces(range);
  constexpr std::string_view kUnit = "bytes=";
  if (range.size() < kUnit.size() || !same_letters(range.substr(0, kUnit.size()), kUnit)) return {};
  range.remove_prefix(kUnit.size());
  // Several ranges give the whole file rather than an error.
  if (range.find(',') != std::string_view::npos) return {};
  range = trim_spaces(range);
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view first_text = range.substr(0, dash);
  const std::string_view last_text = range.substr(dash + 1);
  if (first_text.empty()) {
    // "-N": the last N bytes.
    const auto suffix = byte_position(last_text);
    if (!suffix) return {};
    // "-0" asks for no bytes, and an empty file has none to give, so both are unsatisfiable. With
    // size 1000, "-200" gives first 800 and length 200, while "-5000" clamps to first 0 and length
    // 1000.
    if (*suffix == 0 || size == 0) return {Kind::unsatisfiable};
    const std::uint64_t length = std::min(*suffix, size);
    return {Kind::part, size - length, length};
  }
  const auto first = byte_position(first_text);
  // An open end such as "500-" means up to the last byte. With size 1000 this gives min(MAX, 999)
  // - 500 + 1 = 500 bytes.
  const auto last =
      last_text.empty() ? std::optional(std::numeric_limits<std::uint64_t>::max()) : byte_position(last_text);
  // A reversed range such as "100-50" is malformed and yields the whole file, not an unsatisfiable
  // answer.
  if (!first || !last || *last < *first) return {};
  if (*first >= size) return {Kind::unsatisfiable};
  return {Kind::part, *first, std::min(*last, size - 1) - *first + 1};
}

}  // namespace platform
