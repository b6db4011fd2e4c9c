// How a deployed static site answers a request: which file a URL path
// names, with the site's settings from the deploy spec (`spa`, `notFound`,
// `immutable`), its content type, and the cache headers a browser needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"

namespace platform {

struct StaticSettings {
  // Paths that match no file serve the root index.html.
  bool spa = false;
  // The page served with status 404 for paths that match no file.
  std::optional<std::string> not_found;
  // URL path patterns (`*` matches anything, `/` included) whose files may
  // be cached for good; each starts with `/`, added when the spec's lacks it.
  std::vector<std::string> immutable;
};

// The spec's `staticConfig`, read leniently: a missing or mistyped member
// keeps its default.
StaticSettings static_settings(const Json& spec);

struct SiteAnswer {
  int status = 404;
  // The file to send, relative to the site root; empty for none.
  std::string file;
  // Set for status 301: the path lacks the slash its directory needs.
  bool add_slash = false;
  bool immutable = false;
};

// Resolves a decoded URL path ("/", "/docs/", "/assets/app.css") under
// `root`. A file is served only when its real path, symbolic links followed,
// lies inside the root.
SiteAnswer resolve_site_path(const std::filesystem::path& root, const StaticSettings& settings,
                             std::string_view url_path);

bool glob_match(std::string_view pattern, std::string_view text);
// The Content-Type for a file name, from its extension.
std::string content_type_for(std::string_view file_name);
// Whether an If-None-Match header names `etag` (a quoted strong tag); weak
// tags compare by their value, `*` matches any.
bool etag_matches(std::string_view if_none_match, std::string_view etag);

// What a GET with a `Range` header receives for a file of `size` bytes
// whose entity tag is `etag`. One satisfiable byte range gives that part;
// a range starting at or past the end gives "unsatisfiable". Anything else
// gives the whole file: no Range, a malformed one, another unit, several
// ranges (never a multipart answer, whose size a client could multiply),
// or an `If-Range` that is not exactly the current strong tag.
struct RangeAnswer {
  enum class Kind { whole, part, unsatisfiable };
  Kind kind = Kind::whole;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};
RangeAnswer plan_range(std::string_view range, std::string_view if_range, std::string_view etag, std::uint64_t size);

}  // namespace platform
