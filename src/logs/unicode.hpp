// Character-level text work for aligned columns: widths count Unicode
// characters (scalar values), not bytes, and level names are upper-cased
// with the full Unicode mapping ("ß" becomes "SS"). Input is UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovak::logs {

// `text`, then spaces up to `width` characters; longer text is kept whole.
void append_padded(std::string& out, std::string_view text, std::size_t width);

// Exactly `width` characters: cut after `width`, or padded with spaces.
std::string fit(std::string_view text, std::size_t width);

void append_upper(std::string& out, std::string_view text);

// One scalar value as UTF-8.
void append_utf8(std::string& out, char32_t value);

}  // namespace tovak::logs
