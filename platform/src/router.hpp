// Request paths as segments: split before decoding, so an escaped slash
// (%2F) stays inside its segment, then matched against route patterns. Also
// the one splitter and joiner of `/`-separated paths (site files, layer
// entries), whose callers drop the parts they do not want.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Every part between slashes, empty and `.` ones included: "/a//b" gives
// "", "a", "", "b", and "" gives one empty part. The parts view `path`.
// Another separator splits the same way ("a.b" at '.').
std::vector<std::string_view> split_path(std::string_view path, char separator = '/');
// The parts with a `/` between each two.
std::string join_path(const std::vector<std::string>& parts);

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
