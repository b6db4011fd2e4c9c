// Request paths as segments: split before decoding, so an escaped slash
// (%2F) stays inside its segment, then matched against route patterns.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The percent-decoded segments of a request target's path ("/a/b%20c?x"
// gives "a", "b c"); nothing for a target that is not an absolute path or
// holds a broken escape.
std::optional<std::vector<std::string>> path_segments(std::string_view target);

// Matches segments against a pattern such as "/v1/projects/{project}/apps";
// `{name}` captures one segment, a final `*` the rest (as "rest"). A trailing
// empty segment (a final slash) is ignored except by `*`.
bool match_route(std::string_view pattern, const std::vector<std::string>& segments,
                 std::map<std::string, std::string>& captures);

}  // namespace platform
