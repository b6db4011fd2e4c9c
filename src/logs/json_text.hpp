// Log pages as JSON text. A page can carry many thousands of rows, and a DOM
// of it costs several times the page in memory and most of the time spent on
// it. So a page body is checked once, as strictly as parse_json would check
// it, and afterwards rows are read and re-printed straight from spans of the
// text. Small answers (metadata, errors, analytics) still go through
// parse_json and json_read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovak::logs::json_text {

// The texts of the elements of `text` when it is one JSON array (surrounded
// by JSON white space at most), nesting no deeper than kMaxJsonDepth; nothing
// otherwise. Stray bytes that are not UTF-8 inside strings are accepted, as
// the body is read as lossy text; they print as U+FFFD.
std::optional<std::vector<std::string_view>> array_elements(std::string_view text);

// Walks the members of one checked JSON value; a value that is not an
// object has none. Keys and values are raw JSON texts (keys with quotes).
class ObjectMembers {
 public:
  explicit ObjectMembers(std::string_view value);
  bool next(std::string_view& key, std::string_view& member_value);

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

// The characters of a checked string token (quotes included): escapes
// decoded, bytes that are not UTF-8 replaced by U+FFFD.
void append_string_value(std::string& out, std::string_view token);
std::string string_value(std::string_view token);

// A checked string token whose raw text already is its value, so callers
// can use the span without decoding.
bool is_plain_string(std::string_view token);

// A checked number token that is an integer within 64 bits, signed.
std::optional<std::int64_t> integer_value(std::string_view token);

// `value` (a checked JSON text) exactly as compact_json prints it once
// parsed: no white space, keys in ascending byte order (the last of
// duplicate keys wins), UTF-8 kept, only quotes, backslashes and control
// characters escaped.
void append_compact(std::string& out, std::string_view value);

}  // namespace tovak::logs::json_text
