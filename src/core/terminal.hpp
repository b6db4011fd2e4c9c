// What the user's terminal can show. The one place that decides whether
// human output may use UTF-8 marks (✓ ✗ → ⚠ ·) and the braille spinner, or
// must spell them in ASCII.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovak {

// The locale's character set as the C library picks it: LC_ALL, else
// LC_CTYPE, else LANG, the first one set to a non-empty value; none at all
// is the C locale, which is ASCII. UTF-8 when the chosen name's code set
// (after the ".", before any "@") or the whole name is "UTF-8" or "utf8" in
// any letter case: "en_US.UTF-8", "C.utf8", "UTF-8".
bool locale_is_utf8(const std::optional<std::string>& lc_all, const std::optional<std::string>& lc_ctype,
                    const std::optional<std::string>& lang);

// locale_is_utf8 of this process's environment, read once.
bool terminal_is_utf8();

// The marks of human output spelled in ASCII: "✓" as "OK", "✗" as "X",
// "→" as "->", "⚠" as "!" and "·" as "-". Every other character stays.
std::string ascii_marks(std::string_view text);

}  // namespace tovak
