// JSON vocabulary shared by every subsystem. Objects keep their keys sorted in
// byte order, which is the order the client prints and sends them in.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tovak {

using Json = nlohmann::json;

// One line, no whitespace between tokens, UTF-8 printed as UTF-8; only quotes,
// backslashes and control characters are escaped. Invalid UTF-8 inside strings
// is replaced by U+FFFD instead of failing.
std::string compact_json(const Json& value);

// Two-space indentation, same escaping; no trailing newline.
std::string pretty_json(const Json& value);

struct JsonParse {
  std::optional<Json> value;  // absent when the text is not JSON
  std::string error;          // the reason, when absent
};

// Parses outside input without throwing. Nesting deeper than
// kMaxJsonDepth is refused so a hostile answer cannot exhaust the stack.
inline constexpr int kMaxJsonDepth = 256;
JsonParse parse_json(std::string_view text);

}  // namespace tovak
