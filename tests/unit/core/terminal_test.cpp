// Whether human output may use UTF-8 marks, and how they read in ASCII.
#include "core/terminal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovak {
namespace {

TEST(Locale, TheFirstSetVariableNamesTheCharacterSet) {
  using Var = std::optional<std::string>;
  struct Case {
    Var lc_all, lc_ctype, lang;
    bool utf8;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "en_US.UTF-8", true},
      {std::nullopt, std::nullopt, "C.utf8", true},
      {std::nullopt, std::nullopt, "de_DE.UTF-8@euro", true},
      {std::nullopt, "UTF-8", std::nullopt, true},  // macOS sets the code set alone
      {std::nullopt, std::nullopt, "C", false},
      {std::nullopt, std::nullopt, "POSIX", false},
      {std::nullopt, std::nullopt, "en_US.ISO-8859-1", false},
      {std::nullopt, std::nullopt, "en_US", false},
      {std::nullopt, std::nullopt, std::nullopt, false},  // nothing set is the C locale
      {"C", std::nullopt, "en_US.UTF-8", false},          // LC_ALL wins over LANG
      {std::nullopt, "C", "en_US.UTF-8", false},          // and so does LC_CTYPE
      {"", "", "en_US.UTF-8", true},                      // a variable set to nothing does not count
      {"en_US.UTF-8", "C", "C", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(locale_is_utf8(c.lc_all, c.lc_ctype, c.lang), c.utf8)
        << c.lc_all.value_or("-") << " " << c.lc_ctype.value_or("-") << " " << c.lang.value_or("-");
  }
}

TEST(Locale, MarksSpelledInAsciiLeaveEverythingElse) {
  EXPECT_EQ(ascii_marks("✓ web is Running."), "OK web is Running.");
  EXPECT_EQ(ascii_marks("✗ [http].port is required"), "X [http].port is required");
  EXPECT_EQ(ascii_marks("→ deploying web v3 …"), "-> deploying web v3 …");
  EXPECT_EQ(ascii_marks("2 rows · scanned 1/2 segments · ⚠ truncated — pass --cursor"),
            "2 rows - scanned 1/2 segments - ! truncated — pass --cursor");
  EXPECT_EQ(ascii_marks("~ image: local=\"a\" ü"), "~ image: local=\"a\" ü");
}

}  // namespace
}  // namespace tovak
