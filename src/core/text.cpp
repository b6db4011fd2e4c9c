/*
 * Byte-level text tools: UTF-8 validation and repair, terminal-safe escaping, ASCII case and
 * padding, strict integer parsing, URL and shell quoting, and near-word suggestions.
 * utf8_sequence_length is the shared well-formedness rule that validation, repair and escaping
 * build on. byte_scan skips runs of plain bytes a word at a time before the slower checks of each
 * sequence.
 */
#include "core/text.hpp"

#include <algorithm>
#include <charconv>

#include "core/byte_scan.hpp"

namespace tovak {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  // Bytes below 0x80 are single-byte sequences. C0, C1 and F5 to FF never lead a sequence, so they
  // reach the final else and give 0, as do stray continuation bytes 80 to BF.
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Only the second byte's range depends on the lead; later bytes may be any continuation byte
  // from 80 to BF. Example: E0 9F 80 is refused because 9F is below A0.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The first position from `at` on that is not ASCII.
std::size_t skip_ascii(std::string_view text, std::size_t at) {
  return byte_scan::skip_until(text, at, byte_scan::high_bytes, [](unsigned char c) { return c >= 0x80; });
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = skip_ascii(text, 0); at < text.size(); at = skip_ascii(text, at)) {
    const std::size_t length = utf8_sequence_length(text.substr(at));
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // The length comes from the lead byte alone and is clipped to what remains; callers pass text
  // already made valid, as code_points does with sanitize_utf8.
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  length = std::min(length, text.size() - at);
  // The lead's payload mask shrinks with the length: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. Example: E2 86 92 gives 0x2, then 0x86, then 0x2192.
  char32_t value = length == 1 ? lead : lead & (0x3F >> (length - 1));
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return {value, length};
}

std::string sanitize_utf8(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) {
      // Each byte that starts no well-formed sequence becomes one U+FFFD, and scanning resumes at
      // the next byte, so a cut-off E2 86 followed by ASCII yields two replacements.
      clean += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      clean.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return clean;
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Whether the well-formed sequence of `length` bytes at the start of `text`
// is one a terminal acts on.
bool is_control_sequence(std::string_view text, std::size_t length) {
  const auto lead = static_cast<unsigned char>(text[0]);
  // Tab and newline pass, while every other C0 control and DEL is acted on. For two-byte
  // sequences, C2 80 to C2 9F are the C1 controls U+0080 to U+009F.
  if (length == 1) return (lead < 0x20 && lead != '\t' && lead != '\n') || lead == 0x7F;
  return length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F;
}

// Printable ASCII, the bulk of most text, needs no closer look.
bool is_printable_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

byte_scan::Word other_than_printable_ascii(byte_scan::Word word) {
  // Flags each byte of the word that is 0x80 or above, below 0x20, or 0x7F, the same set
  // is_printable_ascii rejects, so the skip stops exactly where a closer look is needed.
  return byte_scan::high_bytes(word) | byte_scan::bytes_below(word, 0x20) | byte_scan::bytes_equal(word, 0x7F);
}

bool is_terminal_safe(std::string_view text) {
  const auto stops = [](unsigned char c) { return !is_printable_ascii(c); };
  for (std::size_t at = byte_scan::skip_until(text, 0, other_than_printable_ascii, stops); at < text.size();
       at = byte_scan::skip_until(text, at, other_than_printable_ascii, stops)) {
    const std::string_view rest = text.substr(at);
    const std::size_t length = utf8_sequence_length(rest);
    if (length == 0 || is_control_sequence(rest, length)) return false;
    at += length;
  }
  return true;
}

void append_terminal_safe(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
      continue;
    }
    if (is_control_sequence(text, length)) {
      const auto code = static_cast<unsigned char>(length == 1 ? text[0] : text[1]);
      out += length == 1 ? "\\x" : "\\u00";
      out += kHexDigits[code >> 4];
      out += kHexDigits[code & 0x0F];
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
}

}  // namespace

std::string terminal_safe(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  append_terminal_safe(safe, text);
  return safe;
}

void make_terminal_safe_from(std::string& out, std::size_t from) {
  if (is_terminal_safe(std::string_view(out).substr(from))) return;
  // The tail is copied out before resizing because append_terminal_safe appends to the same string
  // it would otherwise be reading.
  const std::string raw = out.substr(from);
  out.resize(from);
  append_terminal_safe(out, raw);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

namespace {

// Every byte in [first, first + 25] moved to the same place from `to`.
std::string with_letters_moved(std::string_view text, char first, char to) {
  std::string moved(text);
  for (char& c : moved) {
    // Bytes are compared as char, so only the 26 ASCII letters of the chosen case move and the
    // bytes of UTF-8 sequences are left alone.
    if (c >= first && c <= first + 25) c = static_cast<char>(c - first + to);
  }
  return moved;
}

}  // namespace

std::string ascii_lower(std::string_view text) { return with_letters_moved(text, 'A', 'a'); }

std::string ascii_upper(std::string_view text) { return with_letters_moved(text, 'a', 'A'); }

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += separator;
    joined += items[i];
  }
  return joined;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // Counts every byte that is not a continuation byte, which equals the code point count for valid
  // UTF-8; widths are in code points, not terminal columns.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string pad_end(std::string_view text, std::size_t width) {
  std::string padded(text);
  const std::size_t count = char_count(text);
  if (count < width) padded.append(width - count, ' ');
  return padded;
}

std::string pad_start(std::string_view text, std::size_t width) {
  const std::size_t count = char_count(text);
  std::string padded(count < width ? width - count : 0, ' ');
  return padded.append(text);
}

namespace {

template <typename Integer>
std::optional<Integer> parse_integer(std::string_view text) {
  // from_chars takes a leading '-' (for signed types only) but not '+'.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Once one '+' is removed, a sign that follows is refused, so "+-5" and "++5" fail instead of
    // parsing as -5 or 5.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  Integer value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
  // Empty text, overflow and any trailing byte all fail: "12x" and "99999999999999999999" give
  // nothing.
  if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int64_t> parse_int64(std::string_view text) { return parse_integer<std::int64_t>(text); }

std::optional<std::uint64_t> parse_uint64(std::string_view text) { return parse_integer<std::uint64_t>(text); }

bool is_web_url(std::string_view url) {
  const std::string lowered = ascii_lower(url.substr(0, 8));
  std::string_view rest;
  if (lowered.starts_with("https://")) {
    rest = url.substr(8);
  } else if (lowered.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  // Something other than a path, query or fragment must follow the scheme, and the whole URL may
  // hold no space, control byte or DEL.
  const bool has_host = !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
  const bool plain = std::none_of(url.begin(), url.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
  return has_host && plain && is_valid_utf8(url);
}

std::string urlencode(std::string_view text) {
  // Dot segments are encoded whole, since "." and ".." as path segments would be resolved away;
  // dots inside longer text stay as they are.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string shell_word(std::string_view text) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  };
  // Text made only of letters, digits and these punctuation marks is left bare; anything else,
  // including the empty word, is quoted so it stays one word.
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing is special inside single quotes, so a quote ends the string, adds an escaped quote
      // and reopens it: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string urldecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A '+' decodes to a space, as in form encoding.
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      decoded += c;
    }
  }
  // Percent escapes can produce any byte, so the result is repaired to valid UTF-8 before it is
  // returned.
  return sanitize_utf8(decoded);
}

namespace {

// Code points; each byte that starts no valid sequence counts as one U+FFFD.
std::vector<char32_t> code_points(std::string_view text) {
  const std::string valid = sanitize_utf8(text);
  std::vector<char32_t> points;
  for (std::size_t at = 0; at < valid.size();) {
    const auto [point, length] = decode_at(valid, at);
    points.push_back(point);
    at += length;
  }
  return points;
}

// Optimal string alignment distance: Levenshtein plus adjacent swaps.
std::size_t edit_distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  // d[i][j] is the distance between the first i points of a and the first j points of b; the first
  // row and column count pure insertions or deletions.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + substitution});
      // An adjacent swap costs one: "ab" to "ba" is 1, not the 2 that two substitutions would
      // cost.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> closest_match(std::string_view word, const std::vector<std::string>& candidates) {
  const auto typed = code_points(word);
  if (typed.empty()) return std::nullopt;
  // The allowed distance grows with the typed length: 1 for up to 3 points, 2 for up to 5, and 3
  // beyond that.
  const std::size_t allowed = typed.size() <= 3 ? 1 : typed.size() <= 5 ? 2 : 3;
  std::optional<std::string> nearest;
  std::size_t nearest_distance = allowed + 1;
  for (const std::string& candidate : candidates) {
    const std::size_t distance = edit_distance(typed, code_points(candidate));
    // Strictly less, so among equally near candidates the first one listed wins, and no candidate
    // past the allowed distance is taken: "stauts" is 1 from "status".
    if (distance < nearest_distance) {
      nearest = candidate;
      nearest_distance = distance;
    }
  }
  return nearest;
}

}  // namespace tovak
