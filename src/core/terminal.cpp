/*
 * Decides from the locale variables whether the terminal takes UTF-8, caching the answer for the
 * process. When it does not, rewrites the UTF-8 marks of human output into ASCII.
 */
#include "core/terminal.hpp"

#include <array>
#include <utility>

#include "core/environment.hpp"
#include "core/text.hpp"

namespace tovak {

namespace {

bool names_utf8(std::string_view codeset) {
  const std::string lowered = ascii_lower(codeset);
  return lowered == "utf-8" || lowered == "utf8";
}

}  // namespace

bool locale_is_utf8(const std::optional<std::string>& lc_all, const std::optional<std::string>& lc_ctype,
                    const std::optional<std::string>& lang) {
  for (const auto* variable : {&lc_all, &lc_ctype, &lang}) {
    // Unset and empty variables are skipped alike, and the first non-empty one decides even when
    // it names no code set: LC_ALL="C" gives false without looking at LANG.
    if (!*variable || (*variable)->empty()) continue;
    std::string_view name = **variable;
    name = name.substr(0, name.find('@'));
    const std::size_t dot = name.find('.');
    return names_utf8(dot == std::string_view::npos ? name : name.substr(dot + 1));
  }
  return false;
}

bool terminal_is_utf8() {
  static const bool utf8 = locale_is_utf8(env_text("LC_ALL"), env_text("LC_CTYPE"), env_text("LANG"));
  return utf8;
}

std::string ascii_marks(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kMarks{{
      {"✓", "OK"},
      {"✗", "X"},
      {"→", "->"},
      {"⚠", "!"},
      {"·", "-"},
  }};
  std::string spelled;
  spelled.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    bool replaced = false;
    for (const auto& [mark, ascii] : kMarks) {
      // Marks are compared as byte strings at each position, so a multi-byte mark is matched whole
      // and every other byte is copied one at a time.
      if (text.substr(at, mark.size()) == mark) {
        spelled += ascii;
        at += mark.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) spelled += text[at++];
  }
  return spelled;
}

}  // namespace tovak
