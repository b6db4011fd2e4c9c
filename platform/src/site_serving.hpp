// How a deployed static site answers a request: which file a URL path
// names, with the site's settings from the deploy spec (`spa`, `notFound`,
// `immutable`), its content type, and the cache headers a browser needs.
#pragma once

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

}  // namespace platform
