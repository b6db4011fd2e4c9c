// The page reader must accept exactly the pages parse_json accepts and print
// every value exactly as compact_json prints it, so both are checked against
// the JSON library itself.
#include "logs/json_text.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace tovak::logs::json_text {
namespace {

std::string compact(std::string_view value) {
  std::string out;
  append_compact(out, value);
  return out;
}

void expect_same_as_json_library(const std::string& body) {
  const JsonParse reference = parse_json(body);
  const bool is_array = reference.value && reference.value->is_array();
  const auto elements = array_elements(body);
  ASSERT_EQ(elements.has_value(), is_array) << body;
  if (!is_array) return;
  ASSERT_EQ(elements->size(), reference.value->size()) << body;
  for (std::size_t i = 0; i < elements->size(); ++i) {
    EXPECT_EQ(compact((*elements)[i]), compact_json((*reference.value)[i])) << body << " [" << i << "]";
  }
}

TEST(ArrayElements, AcceptsExactlyTheArraysTheJsonLibraryAccepts) {
  const std::string bodies[] = {
      "[]",
      " \t\r\n[ ]\n",
      "[1,2]",
      "[1,]",
      "[,1]",
      "[1 2]",
      "[",
      "]",
      "[1]x",
      "[1][2]",
      "{}",
      "",
      "1",
      "\"[]\"",
      R"(["\x"])",
      R"(["\ud800"])",
      R"(["\udc00"])",
      R"(["\ud800\u0041"])",
      R"(["\ud83d\ude80"])",
      R"(["\u12"])",
      "[01]",
      "[1.]",
      "[.5]",
      "[-]",
      "[1e]",
      "[+1]",
      "[tru]",
      "[nul]",
      "[True]",
      "[\"a\nb\"]",
      "[\"a\x01\"]",
      "[1e400]",
      "[-1e400]",
      "[1e-400]",
      "[NaN]",
      "[1]\v",
      "[{\"a\" 1}]",
      "[{\"a\":1,}]",
      "[{1:1}]",
      "[{\"a\":}]",
      "[{\"a\":1}}]",
      "[[1]",
      "[\"unterminated]",
      std::string(256, '[') + std::string(256, ']'),
      std::string(257, '[') + std::string(257, ']'),
  };
  for (const std::string& body : bodies) expect_same_as_json_library(body);
}

TEST(AppendCompact, PrintsEveryValueAsCompactJsonDoes) {
  const std::string values[] = {
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2,"b":3,"a":4})",
      R"({ "z" : [ 1 , 2 , { "y" : null , "x" : true } ] , "\u0061" : "\u00e9\n\"\\\/" })",
      R"({"é":1,"e":2,"\u00e9":3,"":0})",
      R"({"ordered":{"a":[],"b":{},"c":"x"}})",
      R"(["plain","tab\tx","\u0001\u001f","\u007f","\ud83d\ude80","\/","\b\f\r","—"])",
      R"([0,-0,1.0,1.5e3,1E2,-1.25e-5,0.1,1e-400,100000000000000000000.5])",
      R"([12345678901234567890,18446744073709551616,-9223372036854775808,-9223372036854775809])",
      R"([123456789012345678901234567890,9007199254740993])",
      R"([[[]],{},true,false,null])",
  };
  for (const std::string& value : values) expect_same_as_json_library("[" + value + "]");
}

// Strings are scanned eight bytes at a time, so each character that ends a
// run of plain bytes (a quote, an escape, a control, a byte that is not
// ASCII) is tried at every position within and across those words, in
// values and in keys.
TEST(ArrayElements, StringsAreReadAlikeWhereverTheirSpecialBytesStand) {
  const std::string specials[] = {"\\\"", "\\\\", "\\n", "\\u001b", "\\ud83d\\ude80", "é", "\x01", "\x7f", "\"x"};
  const std::string after = "0123456789abcdef";
  for (std::size_t before = 0; before <= 17; ++before) {
    const std::string prefix(before, 'a');
    for (const std::string& special : specials) {
      const std::string text = prefix + special + after;
      SCOPED_TRACE(::testing::Message() << before << " bytes before " << ::testing::PrintToString(special));
      expect_same_as_json_library("[\"" + text + "\"]");
      expect_same_as_json_library("[{\"" + text + "\":1,\"b\":\"" + text + "\"}]");
    }
    // A byte that is no UTF-8 is refused by the JSON library but read here.
    const std::string lossy = "[\"" + prefix + "\xFF" + after + "\"]";
    const auto elements = array_elements(lossy);
    ASSERT_TRUE(elements) << before;
    EXPECT_EQ(compact(elements->front()), "\"" + prefix + "\xEF\xBF\xBD" + after + "\"") << before;
  }
}

TEST(AppendCompact, BytesThatAreNotUtf8PrintAsReplacementCharacters) {
  // The body is read as lossy text: one bad byte must not cost the page.
  const auto elements = array_elements(
      "[\"a\xFF"
      "b\",{\"k\xC3\":\"v\"}]");
  ASSERT_TRUE(elements);
  ASSERT_EQ(elements->size(), 2u);
  EXPECT_EQ(compact((*elements)[0]),
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_EQ(compact((*elements)[1]), "{\"k\xEF\xBF\xBD\":\"v\"}");
  EXPECT_EQ(string_value("\"\\u00e9\xFF\""), "é\xEF\xBF\xBD");
}

TEST(Values, IntegersAndStringsReadFromTokens) {
  EXPECT_EQ(integer_value("42"), 42);
  EXPECT_EQ(integer_value("-0"), 0);
  EXPECT_EQ(integer_value("-9223372036854775808"), INT64_MIN);
  for (const char* not_int64 : {"9223372036854775808", "1.0", "1e3", "\"1\"", "true", "null", ""}) {
    EXPECT_FALSE(integer_value(not_int64)) << not_int64;
  }
  EXPECT_EQ(string_value(R"("a\"b\\c\/d\te\u0000f")"), std::string("a\"b\\c/d\te\0f", 11));
  EXPECT_TRUE(is_plain_string(R"("pod-1 — ü")"));
  EXPECT_FALSE(is_plain_string(R"("a\nb")"));
}

TEST(ObjectMembers, WalksRawMembersAndNothingOfOtherValues) {
  ObjectMembers members(R"( { "a" : [1, "]"] , "b\"" : {"c": "}"} } )");
  std::string_view key, value;
  ASSERT_TRUE(members.next(key, value));
  EXPECT_EQ(key, R"("a")");
  EXPECT_EQ(value, R"([1, "]"])");
  ASSERT_TRUE(members.next(key, value));
  EXPECT_EQ(key, R"("b\"")");
  EXPECT_EQ(value, R"({"c": "}"})");
  EXPECT_FALSE(members.next(key, value));

  ObjectMembers not_an_object("[1]");
  EXPECT_FALSE(not_an_object.next(key, value));
}

}  // namespace
}  // namespace tovak::logs::json_text
