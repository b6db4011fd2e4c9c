#include "logs/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>

#include "core/byte_scan.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "logs/unicode.hpp"

namespace tovak::logs::json_text {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hex digits at `at`, or -1.
int hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

bool is_integer_token(std::string_view token) {
  return std::none_of(token.begin(), token.end(), [](char c) { return c == '.' || c == 'e' || c == 'E'; });
}

// What ends a run of plain string bytes: the closing quote, an escape, or a
// control character (which JSON does not allow raw).
bool ends_string_run(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

byte_scan::Word string_run_ends(byte_scan::Word word) {
  return byte_scan::bytes_equal(word, '"') | byte_scan::bytes_equal(word, '\\') | byte_scan::bytes_below(word, 0x20);
}

// The first escape or non-ASCII byte of a string token's inside.
std::size_t skip_plain_ascii(std::string_view inner) {
  return byte_scan::skip_until(
      inner, 0, [](byte_scan::Word word) { return byte_scan::high_bytes(word) | byte_scan::bytes_equal(word, '\\'); },
      [](unsigned char c) { return c == '\\' || c >= 0x80; });
}

// Integer tokens within 64 bits, signed or not, stay integers to the JSON
// library; every other number is a double to it.
bool fits_64_bits(std::string_view token) {
  // Checked tokens have no leading zeros: nineteen digits always fit in 64
  // bits unsigned, and eighteen after a minus sign fit signed.
  if (token.size() <= 19) return true;
  const char* const end = token.data() + token.size();
  if (token.front() == '-') {
    std::int64_t value = 0;
    const auto result = std::from_chars(token.data(), end, value);
    return result.ec == std::errc{} && result.ptr == end;
  }
  std::uint64_t value = 0;
  const auto result = std::from_chars(token.data(), end, value);
  return result.ec == std::errc{} && result.ptr == end;
}

// A number that overflows a double is refused by the JSON library, so here too.
bool is_finite_number(std::string_view token) {
  if (is_integer_token(token) && fits_64_bits(token)) return true;
  const std::string copy(token);
  return std::isfinite(std::strtod(copy.c_str(), nullptr));
}

// A recursive-descent check of JSON text with the same nesting limit as
// parse_json, so a hostile page is refused rather than followed down.
class Checker {
 public:
  explicit Checker(std::string_view text) : text_(text) {}

  void skip_space() {
    while (position_ < text_.size() && is_space(text_[position_])) ++position_;
  }
  bool at(char c) const { return position_ < text_.size() && text_[position_] == c; }
  bool at_end() const { return position_ == text_.size(); }

  // A value whose enclosing containers are `depth` deep.
  bool value(int depth) {
    if (position_ >= text_.size()) return false;
    switch (text_[position_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1, nullptr);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // The array at the current position, `depth` deep counting itself; the
  // texts of its elements go to `elements` when given.
  bool array(int depth, std::vector<std::string_view>* elements) {
    if (depth > kMaxJsonDepth) return false;
    ++position_;
    skip_space();
    if (at(']')) {
      ++position_;
      return true;
    }
    while (true) {
      skip_space();
      const std::size_t start = position_;
      if (!value(depth)) return false;
      if (elements != nullptr) elements->push_back(text_.substr(start, position_ - start));
      skip_space();
      if (at(']')) {
        ++position_;
        return true;
      }
      if (!at(',')) return false;
      ++position_;
    }
  }

 private:
  bool object(int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++position_;
    skip_space();
    if (at('}')) {
      ++position_;
      return true;
    }
    while (true) {
      skip_space();
      if (!at('"') || !string()) return false;
      skip_space();
      if (!at(':')) return false;
      ++position_;
      skip_space();
      if (!value(depth)) return false;
      skip_space();
      if (at('}')) {
        ++position_;
        return true;
      }
      if (!at(',')) return false;
      ++position_;
    }
  }

  bool string() {
    ++position_;
    while ((position_ = byte_scan::skip_until(text_, position_, string_run_ends, ends_string_run)) < text_.size()) {
      const char c = text_[position_];
      if (c == '"') {
        ++position_;
        return true;
      }
      if (c != '\\' || !escape()) return false;
    }
    return false;
  }

  // Surrogates must come in pairs, as the JSON library demands.
  bool escape() {
    if (position_ + 1 >= text_.size()) return false;
    const char kind = text_[position_ + 1];
    if (kind != 'u') {
      position_ += 2;
      return std::string_view("\"\\/bfnrt").find(kind) != std::string_view::npos;
    }
    const int unit = hex4(text_, position_ + 2);
    position_ += 6;
    if (unit < 0 || is_low_surrogate(unit)) return false;
    if (!is_high_surrogate(unit)) return true;
    if (!text_.substr(position_).starts_with("\\u")) return false;
    const int low = hex4(text_, position_ + 2);
    position_ += 6;
    return is_low_surrogate(low);
  }

  bool literal(std::string_view word) {
    if (!text_.substr(position_).starts_with(word)) return false;
    position_ += word.size();
    return true;
  }

  bool digits() {
    const std::size_t start = position_;
    while (position_ < text_.size() && is_digit(text_[position_])) ++position_;
    return position_ > start;
  }

  bool number() {
    const std::size_t start = position_;
    if (at('-')) ++position_;
    if (at('0')) {
      ++position_;
    } else if (!digits()) {
      return false;
    }
    bool integer = true;
    if (at('.')) {
      integer = false;
      ++position_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      integer = false;
      ++position_;
      if (at('+') || at('-')) ++position_;
      if (!digits()) return false;
    }
    const std::string_view token = text_.substr(start, position_ - start);
    return (integer && fits_64_bits(token)) || is_finite_number(token);
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

// One past the closing quote of the checked string token at `start`: the
// first quote that is not part of an escape.
std::size_t string_end(std::string_view text, std::size_t start) {
  const auto ends = [](byte_scan::Word word) {
    return byte_scan::bytes_equal(word, '"') | byte_scan::bytes_equal(word, '\\');
  };
  const auto stops = [](unsigned char c) { return c == '"' || c == '\\'; };
  for (std::size_t at = byte_scan::skip_until(text, start + 1, ends, stops); at < text.size();
       at = byte_scan::skip_until(text, at + 2, ends, stops)) {
    if (text[at] == '"') return at + 1;
  }
  return text.size();
}

bool ends_scalar(char c) { return c == ',' || c == ']' || c == '}' || is_space(c); }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

char escape_letter(char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

// The end of the checked JSON value that starts at `start`.
std::size_t value_end(std::string_view text, std::size_t start) {
  if (start >= text.size()) return text.size();
  const char first = text[start];
  if (first == '"') return string_end(text, start);
  if (first != '{' && first != '[') {
    std::size_t end = start;
    while (end < text.size() && !ends_scalar(text[end])) ++end;
    return end;
  }
  int depth = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

// `text` (UTF-8) as a JSON string token, escaped as compact_json escapes.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(copied, i - copied));
    copied = i + 1;
    out += '\\';
    if (const char letter = escape_letter(static_cast<char>(c))) {
      out += letter;
    } else {
      out += "u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  out.append(text.substr(copied));
  out += '"';
}

void append_compact_object(std::string& out, std::string_view object);
void append_compact_array(std::string& out, std::string_view array);

}  // namespace

std::optional<std::vector<std::string_view>> array_elements(std::string_view text) {
  Checker checker(text);
  checker.skip_space();
  if (!checker.at('[')) return std::nullopt;
  std::vector<std::string_view> elements;
  if (!checker.array(1, &elements)) return std::nullopt;
  checker.skip_space();
  if (!checker.at_end()) return std::nullopt;
  return elements;
}

ObjectMembers::ObjectMembers(std::string_view value) {
  const std::size_t start = skip_space(value, 0);
  if (start < value.size() && value[start] == '{') {
    text_ = value;
    position_ = start + 1;
  }
}

bool ObjectMembers::next(std::string_view& key, std::string_view& member_value) {
  position_ = skip_space(text_, position_);
  if (position_ < text_.size() && text_[position_] == ',') position_ = skip_space(text_, position_ + 1);
  if (position_ >= text_.size() || text_[position_] != '"') return false;
  const std::size_t key_end = string_end(text_, position_);
  key = text_.substr(position_, key_end - position_);
  const std::size_t value_start = skip_space(text_, skip_space(text_, key_end) + 1);  // past the colon
  const std::size_t end = value_end(text_, value_start);
  member_value = text_.substr(value_start, end - value_start);
  position_ = end;
  return true;
}

bool is_plain_string(std::string_view token) {
  const std::string_view inner = token.substr(1, token.size() - 2);
  const std::size_t first = skip_plain_ascii(inner);
  if (first == inner.size()) return true;
  const std::string_view rest = inner.substr(first);
  return rest.find('\\') == std::string_view::npos && is_valid_utf8(rest);
}

void append_string_value(std::string& out, std::string_view token) {
  const std::string_view inner = token.substr(1, token.size() - 2);
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const std::size_t backslash = inner.find('\\', i);
    out.append(inner.substr(i, backslash - i));
    if (backslash == std::string_view::npos) break;
    i = backslash + 1;
    if (inner[i] != 'u') {
      const char kind = inner[i];
      out += kind == 'b'   ? '\b'
             : kind == 'f' ? '\f'
             : kind == 'n' ? '\n'
             : kind == 'r' ? '\r'
             : kind == 't' ? '\t'
                           : kind;
      continue;
    }
    auto code_point = static_cast<char32_t>(hex4(inner, i + 1));
    i += 4;
    if (is_high_surrogate(static_cast<int>(code_point))) {
      const auto low = static_cast<char32_t>(hex4(inner, i + 3));
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    }
    append_utf8(out, code_point);
  }
  const std::string_view added = std::string_view(out).substr(start);
  if (!is_valid_utf8(added)) {
    std::string clean = sanitize_utf8(added);
    out.resize(start);
    out += clean;
  }
}

std::string string_value(std::string_view token) {
  std::string value;
  append_string_value(value, token);
  return value;
}

std::optional<std::int64_t> integer_value(std::string_view token) {
  if (token.empty() || (token.front() != '-' && !is_digit(token.front())) || !is_integer_token(token)) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc{} || end != token.data() + token.size()) return std::nullopt;
  return value;
}

void append_compact(std::string& out, std::string_view value) {
  switch (value.front()) {
    case '{':
      append_compact_object(out, value);
      return;
    case '[':
      append_compact_array(out, value);
      return;
    case '"':
      if (is_plain_string(value)) {
        out.append(value);
      } else {
        append_quoted(out, string_value(value));
      }
      return;
    case 't':
    case 'f':
    case 'n':
      out.append(value);
      return;
    default:
      break;
  }
  // Numbers: a 64-bit integer prints as written (but "-0" as "0"); anything
  // else is left to the JSON library, so doubles print exactly as it prints them.
  if (is_integer_token(value) && fits_64_bits(value) && value != "-0") {
    out.append(value);
    return;
  }
  const JsonParse parsed = parse_json(value);
  out += parsed.value ? compact_json(*parsed.value) : std::string(value);
}

namespace {

void append_compact_array(std::string& out, std::string_view array) {
  out += '[';
  std::size_t at = skip_space(array, 1);
  bool first = true;
  while (at < array.size() && array[at] != ']') {
    if (array[at] == ',') {
      at = skip_space(array, at + 1);
      continue;
    }
    if (!first) out += ',';
    first = false;
    const std::size_t end = value_end(array, at);
    append_compact(out, array.substr(at, end - at));
    at = skip_space(array, end);
  }
  out += ']';
}

// Objects arriving with plain keys already in order (the common case) are
// copied member by member; others are sorted first.
bool has_ordered_plain_keys(std::string_view object) {
  ObjectMembers members(object);
  std::string_view key, value, previous;
  bool first = true;
  while (members.next(key, value)) {
    if (!is_plain_string(key)) return false;
    const std::string_view name = key.substr(1, key.size() - 2);
    if (!first && name <= previous) return false;
    first = false;
    previous = name;
  }
  return true;
}

// `plain`: the name is a plain key's text, which needs no escapes.
void append_member(std::string& out, std::string_view name, bool plain, std::string_view value, bool& first) {
  if (!first) out += ',';
  first = false;
  if (plain) {
    out += '"';
    out += name;
    out += '"';
  } else {
    append_quoted(out, name);
  }
  out += ':';
  append_compact(out, value);
}

void append_compact_object(std::string& out, std::string_view object) {
  out += '{';
  bool first = true;
  std::string_view key, value;
  ObjectMembers members(object);
  if (has_ordered_plain_keys(object)) {
    while (members.next(key, value)) append_member(out, key.substr(1, key.size() - 2), true, value, first);
    out += '}';
    return;
  }
  // A plain key is its own name; only a key with escapes or stray bytes is
  // decoded (into a deque, which never moves what it holds).
  struct Member {
    std::string_view name;
    bool plain;
    std::string_view value;
    std::size_t position;  // ties keep the order of arrival
  };
  std::vector<Member> sorted;
  std::deque<std::string> decoded_names;
  while (members.next(key, value)) {
    const bool plain = is_plain_string(key);
    const std::string_view name = plain ? key.substr(1, key.size() - 2) : decoded_names.emplace_back(string_value(key));
    sorted.push_back({name, plain, value, sorted.size()});
  }
  std::sort(sorted.begin(), sorted.end(), [](const Member& a, const Member& b) {
    return a.name != b.name ? a.name < b.name : a.position < b.position;
  });
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Of repeated names the last one counts, as when the JSON library parses it.
    if (i + 1 < sorted.size() && sorted[i + 1].name == sorted[i].name) continue;
    append_member(out, sorted[i].name, sorted[i].plain, sorted[i].value, first);
  }
  out += '}';
}

}  // namespace

}  // namespace tovak::logs::json_text
