// Small text helpers shared by every subsystem. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovak {

bool is_valid_utf8(std::string_view text);

// The code point at `at` in valid UTF-8 and the length of its sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at);

// Replaces every invalid UTF-8 sequence by U+FFFD, so text from outside can
// always be printed.
std::string sanitize_utf8(std::string_view text);

// Text from outside made harmless for a terminal: invalid UTF-8 becomes
// U+FFFD, every C0 control except TAB and LF and DEL become "\x1b"-style
// escapes, and the C1 controls U+0080-U+009F (CSI, OSC, ... spelled as UTF-8)
// become "\u009b"-style escapes. Nothing left can move the cursor, start an
// escape sequence, write the clipboard or ring the bell.
std::string terminal_safe(std::string_view text);
// Makes out[from, end) terminal safe in place; untouched when it already is.
void make_terminal_safe_from(std::string& out, std::size_t from);

// Strips ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view trim(std::string_view text);

// A-Z become a-z, or a-z become A-Z; every other byte stays.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// The items with `separator` between each two: {"a", "b"} and ", " give "a, b".
std::string join(const std::vector<std::string>& items, std::string_view separator);

// Number of Unicode code points (continuation bytes are not counted).
std::size_t char_count(std::string_view text);

// Blanks after (pad_end) or before (pad_start) the text up to `width`
// characters; longer text is returned whole.
std::string pad_end(std::string_view text, std::size_t width);
std::string pad_start(std::string_view text, std::size_t width);

// Decimal integers as a command line writes them: an optional sign, then
// digits only. Anything else, or a value out of range, gives nothing.
std::optional<std::int64_t> parse_int64(std::string_view text);
std::optional<std::uint64_t> parse_uint64(std::string_view text);

// An absolute http:// or https:// URL (scheme in any letter case) with a
// host part and no white space or control characters: the only kind handed
// to a desktop opener, which would also run programs and open local files.
bool is_web_url(std::string_view url);

// Percent-encoding of every byte except ASCII letters, digits and "-._~":
// a space is "%20", "/" is "%2F", "ü" is "%C3%BC". Used for every query value
// and every path segment built from user input or platform ids. A text that
// is exactly "." or ".." becomes "%2E" or "%2E%2E": as a path segment it
// would otherwise mean "this folder" or "the folder above" and move the
// request off the resource it names.
std::string urlencode(std::string_view text);

// The text as one word for a POSIX shell: as it stands when it holds only
// letters, digits and "@%+=:,./_-", else in single quotes (a quote inside
// becomes '\''); the empty text is ''. For commands the user is told to run.
std::string shell_word(std::string_view text);

// "+" is a space, "%XX" with two hex digits is that byte, anything else is
// copied; the result is made valid UTF-8.
std::string urldecode(std::string_view text);

// The candidate nearest to `word` when it is near enough to be a slip of the
// keyboard: edit distance over code points, counting an insertion, a
// deletion, a substitution or a swap of two neighbours as one edit, and at
// most 1 edit for words of up to 3 characters, 2 up to 5, 3 beyond. Of
// equally near candidates the first wins; nothing when none is near.
std::optional<std::string> closest_match(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace tovak
