#include "core/json.hpp"

namespace tovak {

namespace {

std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

// Depth of the deepest array/object nesting, counting only brackets outside
// strings; stops counting once the limit is passed.
bool nesting_exceeds(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string compact_json(const Json& value) { return dump(value, -1); }

std::string pretty_json(const Json& value) { return dump(value, 2); }

JsonParse parse_json(std::string_view text) {
  if (nesting_exceeds(text, kMaxJsonDepth)) {
    return {std::nullopt, "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
  }
  // nlohmann takes a NUL byte for the end of the input and would accept
  // "[]\0anything". JSON text never holds a raw NUL, not even in strings.
  if (text.find('\0') != std::string_view::npos) return {std::nullopt, "a NUL byte is not allowed in JSON text"};
  try {
    return {Json::parse(text), {}};
  } catch (const Json::exception& error) {
    return {std::nullopt, error.what()};
  }
}

}  // namespace tovak
