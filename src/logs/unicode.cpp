/*
 * Upper-cases and measures UTF-8 text for the log columns. append_upper changes ASCII directly and
 * decodes other characters for append_upper_char. That function maps a character first through
 * kUpperExpansions, where one character may become up to three, then through kUpperRuns, ranges
 * shifted by a fixed delta, and re-encodes the result with append_utf8. Both tables must be sorted
 * by their first code point for the binary searches to work. fit and append_padded size text by
 * characters, not bytes.
 */
#include "logs/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/text.hpp"

namespace tovak::logs {

namespace {

// A range of code points from first to last; every stride-th one from first upper-cases by adding
// delta.
struct UpperRun {
  char32_t first, last;
  std::uint32_t stride;
  std::int32_t delta;
};
struct UpperExpansion {
  char32_t from;
  char32_t to[3];  // unused places are 0
};
#include "logs/upper_case_table.inc"

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Expansions are checked before runs, so a character that expands is never shifted by a run.
void append_upper_char(std::string& out, char32_t value) {
  const auto expansion = std::lower_bound(std::begin(kUpperExpansions), std::end(kUpperExpansions), value,
                                          [](const UpperExpansion& entry, char32_t key) { return entry.from < key; });
  if (expansion != std::end(kUpperExpansions) && expansion->from == value) {
    for (const char32_t part : expansion->to) {
      if (part != 0) append_utf8(out, part);
    }
    return;
  }
  // upper_bound finds the first run that starts after value, so the run before it is the only one
  // that can contain value. Example: a run from 100 to 110 with stride 2 maps 104, but not 105 or
  // 112.
  const auto run = std::upper_bound(std::begin(kUpperRuns), std::end(kUpperRuns), value,
                                    [](char32_t key, const UpperRun& entry) { return key < entry.first; });
  if (run != std::begin(kUpperRuns)) {
    const UpperRun& candidate = *std::prev(run);
    if (value <= candidate.last && (value - candidate.first) % candidate.stride == 0) {
      append_utf8(out, static_cast<char32_t>(static_cast<std::int64_t>(value) + candidate.delta));
      return;
    }
  }
  // A character found in neither table is copied unchanged.
  append_utf8(out, value);
}

}  // namespace

void append_padded(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  const std::size_t count = char_count(text);
  if (count < width) out.append(width - count, ' ');
}

// Counts one character per lead byte, skipping continuation bytes, until width characters are
// kept. Shorter text is then padded with spaces, so the result is always width characters.
std::string fit(std::string_view text, std::size_t width) {
  std::size_t end = 0;
  std::size_t kept = 0;
  while (end < text.size() && kept < width) {
    ++end;
    while (end < text.size() && is_continuation(text[end])) ++end;
    ++kept;
  }
  std::string fitted(text.substr(0, end));
  fitted.append(width - kept, ' ');
  return fitted;
}

void append_upper(std::string& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (static_cast<unsigned char>(c) < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      ++at;
      continue;
    }
    // decode_at yields the code point and its byte length; the length advances at.
    const auto [value, length] = decode_at(text, at);
    append_upper_char(out, value);
    at += length;
  }
}

// Encodes the code point in one to four bytes, chosen by its range.
void append_utf8(std::string& out, char32_t value) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0 | (value >> 6));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    out += static_cast<char>(0xE0 | (value >> 12));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (value >> 18));
    out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
}

}  // namespace tovak::logs
