#include "core/text.hpp"

#include <gtest/gtest.h>

#include "core/next_command.hpp"

namespace tovak {
namespace {

TEST(Utf8, ValidityFollowsTheStandardTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"em — dash, ü, 日本, 🚀", true},
      {"\xC3\x28", false},          // bad continuation
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong three-byte
      {"\xED\xA0\x80", false},      // UTF-16 surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF0\x9F\x9A", false},      // truncated at the end
      {"\xFF", false},
      {std::string("nul\0inside", 10), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, SanitizeReplacesOnlyTheBadBytes) {
  EXPECT_EQ(sanitize_utf8("a\xFF"
                          "b\xC3\x28"
                          "c"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD(c");
  EXPECT_EQ(sanitize_utf8("ok — fine"), "ok — fine");
  EXPECT_TRUE(is_valid_utf8(sanitize_utf8("\xF0\x9F\x9A")));
}

TEST(TerminalSafe, ShowsEveryControlVisiblyAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain — ü 日本 🚀", "plain — ü 日本 🚀"},
      {"tab\tand\nnewline", "tab\tand\nnewline"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x1b]52;c;aGVsbG8=\x07", "\\x1b]52;c;aGVsbG8=\\x07"},  // OSC 52 writes the clipboard
      {"safe\roverwritten", "safe\\x0doverwritten"},
      {"bell\a", "bell\\x07"},
      {"del\x7f", "del\\x7f"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"\x1f\x0b\x0c", "\\x1f\\x0b\\x0c"},
      {"\xC2\x9B"
       "2J",
       "\\u009b2J"},  // CSI as UTF-8
      {"\xC2\x80\xC2\x9D\xC2\x9F", "\\u0080\\u009d\\u009f"},
      {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},            // U+00A0 is no control
      {"raw \x9B byte", "raw \xEF\xBF\xBD byte"},  // a lone C1 byte is invalid UTF-8
      {"cut \xE2\x80", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(terminal_safe(text), shown) << text;
    EXPECT_EQ(terminal_safe(shown), shown) << "escaping twice changes nothing: " << text;
  }
}

// Runs of printable ASCII are passed over eight bytes at a time, so every
// sequence that matters is tried at every position within and across those
// words: the answer must be the one the sequence gets on its own.
TEST(TerminalSafe, ASequenceIsFoundWhereverItStandsInTheText) {
  const std::string sequences[] = {"\x1b",     "\x7f", "\x01",     "\t", "\n", "\xC2\x9B",
                                   "\xC2\xA0", "\xFF", "\xE2\x80", "é",  "🚀"};
  for (const std::string& sequence : sequences) {
    for (std::size_t before = 0; before <= 17; ++before) {
      const std::string prefix(before, 'a');
      const std::string suffix = "0123456789abcdef";
      const std::string text = prefix + sequence + suffix;
      SCOPED_TRACE(::testing::Message() << before << " bytes before " << ::testing::PrintToString(sequence));
      EXPECT_EQ(is_valid_utf8(text), is_valid_utf8(sequence));
      EXPECT_EQ(terminal_safe(text), prefix + terminal_safe(sequence) + suffix);
      std::string in_place = text;
      make_terminal_safe_from(in_place, 0);
      EXPECT_EQ(in_place, terminal_safe(text));
    }
  }
}

TEST(TerminalSafe, InPlaceLeavesTheTextBeforeTheStartAlone) {
  std::string line = "\x1b[31mERROR\x1b[0m ";
  const std::size_t start = line.size();
  line += "boom\x1b]52;c;eA==\x07";
  make_terminal_safe_from(line, start);
  EXPECT_EQ(line, "\x1b[31mERROR\x1b[0m boom\\x1b]52;c;eA==\\x07");
  std::string clean = "\x1b[33mok";
  make_terminal_safe_from(clean, 5);
  EXPECT_EQ(clean, "\x1b[33mok");
}

TEST(WebUrl, OnlyHttpAndHttpsWithAHostAreOpened) {
  for (const char* url : {"https://web.example", "http://127.0.0.1:8080/x?y=1#z", "HTTPS://Web.Example/ü"}) {
    EXPECT_TRUE(is_web_url(url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "/usr/bin/xcalc", "--help", "smb://host/share", "javascript:alert(1)",
                          "https://", "https:///path", "http:/host", "https://a b", "https://host\n--help",
                          "https://host\x1b]52", "ftp://host", ""}) {
    EXPECT_FALSE(is_web_url(url)) << url;
  }
}

TEST(Trim, StripsAsciiWhitespaceAtBothEnds) {
  EXPECT_EQ(trim(" \t\r\n value \n"), "value");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("a b"), "a b");
}

TEST(Integers, OnlyWholeDecimalNumbersInRange) {
  EXPECT_EQ(parse_int64("42"), 42);
  EXPECT_EQ(parse_int64("+7"), 7);
  EXPECT_EQ(parse_int64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_int64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_uint64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_uint64("+0"), 0u);
  for (const char* bad : {"", "+", "-", "1.5", "1e3", " 1", "1 ", "0x10", "9223372036854775808", "+-1", "--1", "abc"}) {
    EXPECT_FALSE(parse_int64(bad)) << bad;
  }
  for (const char* bad : {"-1", "-0", "18446744073709551616", "1.0", ""}) {
    EXPECT_FALSE(parse_uint64(bad)) << bad;
  }
}

}  // namespace
}  // namespace tovak

namespace tovak {
namespace {

TEST(PercentEncoding, EncodesEveryByteButTheUnreservedSet) {
  EXPECT_EQ(urlencode("a b/ü"), "a%20b%2F%C3%BC");
  EXPECT_EQ(urlencode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(urlencode("a/../b?x=1&y#"), "a%2F..%2Fb%3Fx%3D1%26y%23");
  EXPECT_EQ(urlencode("a+b"), "a%2Bb");
  EXPECT_EQ(urlencode(""), "");
}

// As a path segment, "." and ".." would be resolved away by the server or
// any proxy; only a whole dot segment is spelled out, other dots stay.
TEST(PercentEncoding, ADotSegmentIsEncodedWhole) {
  const std::pair<std::string, std::string> cases[] = {
      {".", "%2E"}, {"..", "%2E%2E"}, {"...", "..."}, {".a", ".a"}, {"a..", "a.."}, {". ", ".%20"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(urlencode(text), encoded) << text;
  EXPECT_EQ(urldecode(urlencode("..")), "..");
}

TEST(ShellWord, QuotesOnlyWhatAShellWouldReadOtherwise) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"run-7", "run-7"},
      {"eyJhIjoxfQ==/x+y:z,@%_.", "eyJhIjoxfQ==/x+y:z,@%_."},
      {"", "''"},
      {"a b", "'a b'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"it's", "'it'\\''s'"},
      {"ü", "'ü'"},
  };
  for (const auto& [text, word] : cases) EXPECT_EQ(shell_word(text), word) << text;
}

// A suggested command acts on what this run acted on: the flags that chose
// it come along, quoted for the shell.
TEST(NextCommand, CarriesTheFlagsThatChoseWhatThisRunActedOn) {
  EXPECT_EQ(next_command({}, "status"), "`tovak status`");
  const GlobalOptions options{.api = "https://api.example", .project = "my shop", .app = "web"};
  EXPECT_EQ(next_command(options, "events -f"), "`tovak events -f --project 'my shop' --api https://api.example`");
  EXPECT_EQ(next_command(options, "runs", true), "`tovak runs --project 'my shop' -a web --api https://api.example`");
}

TEST(PercentEncoding, DecodesPlusAndValidEscapesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"me%20too", "me too"},
      {"a+b", "a b"},
      {"%2f%2F", "//"},
      {"%zz", "%zz"},
      {"trail%4", "trail%4"},
      {"%", "%"},
      {"%%41", "%A"},
      {"%C3%BC", "ü"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%\xC3\xBC"
       "1",
       "%ü1"},
  };
  for (const auto& [encoded, decoded] : cases) EXPECT_EQ(urldecode(encoded), decoded) << encoded;
}

}  // namespace
}  // namespace tovak

namespace tovak {
namespace {

TEST(ClosestMatch, FindsSlipsOfTheKeyboardAndNothingFarther) {
  const std::vector<std::string> commands = {"deploy", "destroy", "diff", "docs", "logs", "login", "run", "runs"};
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"deplyo", "deploy"},   // a swap of neighbours is one edit
      {"dploy", "deploy"},    // a missing letter
      {"deployy", "deploy"},  // an extra one
      {"logz", "logs"},       // the nearest wins over login
      {"rn", "run"},          // short words allow one edit
      {"xyz", std::nullopt},  // ... and not two
      {"destory", "destroy"}, {"dfif", "diff"}, {"status", std::nullopt},
      {"", std::nullopt},     {"rus", "run"},  // run and runs are equally near: the first wins
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(closest_match(word, commands), expected) << word;
  // Distance counts characters, not bytes: one accented letter is one edit.
  EXPECT_EQ(closest_match("déploy", commands), "deploy");
  EXPECT_EQ(closest_match("imgae", {"image", "name"}), "image");
  EXPECT_EQ(closest_match("anything", {}), std::nullopt);
}

}  // namespace
}  // namespace tovak
