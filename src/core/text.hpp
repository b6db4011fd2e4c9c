// Small text helpers shared by every subsystem. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovak {

bool is_valid_utf8(std::string_view text);

// Replaces every invalid UTF-8 sequence by U+FFFD, so text from outside can
// always be printed.
std::string sanitize_utf8(std::string_view text);

// Strips ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view trim(std::string_view text);

// Decimal integers as a command line writes them: an optional sign, then
// digits only. Anything else, or a value out of range, gives nothing.
std::optional<std::int64_t> parse_int64(std::string_view text);
std::optional<std::uint64_t> parse_uint64(std::string_view text);

}  // namespace tovak
