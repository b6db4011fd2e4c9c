/*
 * Pins down the JSON helpers the program prints and reads with. compact_json and pretty_json sort
 * keys at every depth, escape only what JSON requires, and swap invalid UTF-8 for a replacement
 * rather than throwing. parse_json returns either a value or an error text, and it refuses deep
 * nesting and text with a NUL byte in it. The json_read functions follow JSON Pointers through a
 * parsed answer and give a fallback, or nothing, when the path is absent or its value has the
 * wrong type or range.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "core/json.hpp"
#include "core/json_read.hpp"

namespace tovak {
namespace {

TEST(JsonText, CompactSortsKeysAtEveryLevelAndKeepsUtf8) {
  const Json value = Json::parse(R"({"url":"u","phase":"Running","id":"a1","nested":{"z":1,"b":[{"y":0,"x":0}]}})");
  EXPECT_EQ(compact_json(value), R"({"id":"a1","nested":{"b":[{"x":0,"y":0}],"z":1},"phase":"Running","url":"u"})");
  EXPECT_EQ(compact_json(Json("not logged in — run `tovak login`")), "\"not logged in — run `tovak login`\"");
}

TEST(JsonText, EscapesOnlyQuotesBackslashesAndControls) {
  EXPECT_EQ(compact_json(Json("q\" b\\ n\n t\t bell\x07 slash/ del\x7F")), R"("q\" b\\ n\n t\t bell\u0007 slash/ del)"
                                                                           "\x7F\"");
}

// "\xC3" is a lead byte with no continuation byte, so on its own it is as invalid as 0xFF; both
// come out as EF BF BD, the UTF-8 bytes of U+FFFD.
TEST(JsonText, InvalidUtf8IsReplacedNotThrown) {
  EXPECT_EQ(compact_json(Json("bad\xFFtext")), "\"bad\xEF\xBF\xBDtext\"");
  EXPECT_EQ(pretty_json(Json::object({{"k", "\xC3"}})), "{\n  \"k\": \"\xEF\xBF\xBD\"\n}");
}

TEST(JsonText, PrettyUsesTwoSpacesAndNoTrailingNewline) {
  EXPECT_EQ(pretty_json(Json::parse(R"({"project":"acme","a":[1]})")),
            "{\n  \"a\": [\n    1\n  ],\n  \"project\": \"acme\"\n}");
}

// 100000 open brackets must be refused by a depth check whose error names "nesting", not by
// recursing that deep.
TEST(JsonParse, ReportsErrorsAndRefusesDeepNesting) {
  EXPECT_EQ(parse_json(R"({"a":[1,2]})").value, Json::parse(R"({"a":[1,2]})"));
  const auto broken = parse_json("{\"a\":");
  EXPECT_FALSE(broken.value);
  EXPECT_FALSE(broken.error.empty());
  const auto deep = parse_json(std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_FALSE(deep.value);
  EXPECT_NE(deep.error.find("nesting"), std::string::npos);
  // Brackets inside strings do not count towards the depth.
  const std::string brackets_in_string = "[\"" + std::string(1000, '[') + "\\\"\"]";
  // The escaped quote inside the string means the parser has to find where the string really ends;
  // a depth count that ignored strings would refuse this.
  EXPECT_TRUE(parse_json(brackets_in_string).value);
}

TEST(JsonParse, RefusesTextWithANulByte) {
  using namespace std::string_view_literals;
  // The sv literals keep the NUL and the bytes after it; as a plain const char* the first text
  // would stop at "[]" and parse.
  EXPECT_FALSE(parse_json("[]\0{garbage"sv).value);
  EXPECT_FALSE(parse_json("{\"a\":1}\0"sv).value);
}

class JsonReadTest : public ::testing::Test {
 protected:
  // Each member probes one edge: "huge" fits only an unsigned 64-bit integer, "beyond" fits no
  // integer, "whole_float" is integral but stored as a float, and "text_number" is digits inside a
  // string.
  const Json answer = Json::parse(R"({
    "metadata": {"id": "app-1", "a/b": "slash", "t~n": "tilde"},
    "status": {"phase": "Running", "replicasReady": 2, "negative": -3, "fraction": 2.5, "whole_float": 3.0,
               "huge": 18446744073709551615, "beyond": 1e300, "flag": true, "text_number": "2"},
    "items": [{"name": "first"}, {"name": "second"}]
  })");
};

// ~1 reads as '/' and ~0 as '~'. An empty pointer is the whole document. An index must be plain
// decimal with no leading zero, sign or '-'. A pointer without a leading '/', an unknown ~ escape,
// or one that steps into a string all find nothing.
TEST_F(JsonReadTest, FindsByPointerIncludingEscapesAndIndexes) {
  using json_read::string_at;
  EXPECT_EQ(string_at(answer, "/metadata/id"), "app-1");
  EXPECT_EQ(string_at(answer, "/metadata/a~1b"), "slash");
  EXPECT_EQ(string_at(answer, "/metadata/t~0n"), "tilde");
  EXPECT_EQ(string_at(answer, "/items/1/name"), "second");
  EXPECT_EQ(json_read::find(answer, ""), &answer);
  for (const char* missing : {"/items/2/name", "/items/01/name", "/items/-/name", "/items/+1/name", "/metadata/~2",
                              "metadata/id", "/status/phase/deeper", "/nope"}) {
    EXPECT_EQ(json_read::find(answer, missing), nullptr) << missing;
  }
}

// No read converts between types: string_at will not print a number and int_at will not parse a
// string. uint_at refuses negatives. array_at and object_at give an empty value of the asked type
// when the value is the other kind.
TEST_F(JsonReadTest, TypedReadsFallBackOnMissingOrMistyped) {
  using namespace json_read;
  EXPECT_EQ(string_at(answer, "/status/phase", "Unknown"), "Running");
  EXPECT_EQ(string_at(answer, "/status/replicasReady", "Unknown"), "Unknown");
  EXPECT_EQ(int_at(answer, "/status/replicasReady", 0), 2);
  EXPECT_EQ(int_at(answer, "/status/negative", 0), -3);
  EXPECT_EQ(int_at(answer, "/status/text_number", 7), 7);
  EXPECT_EQ(uint_at(answer, "/status/huge", 0), UINT64_MAX);
  EXPECT_EQ(uint_at(answer, "/status/negative", 5), 5u);
  EXPECT_EQ(bool_at(answer, "/status/flag", false), true);
  EXPECT_EQ(bool_at(answer, "/status/phase", false), false);
  EXPECT_EQ(array_at(answer, "/items").size(), 2u);
  EXPECT_TRUE(array_at(answer, "/status").is_array());
  EXPECT_TRUE(object_at(answer, "/items").empty());
  EXPECT_TRUE(object_at(answer, "/status").contains("phase"));
  EXPECT_EQ(id_at(answer, "/status/phase"), "Running");
  // id_at accepts only a non-empty string.
  EXPECT_EQ(id_at(Json{{"id", ""}}, "/id"), std::nullopt);  // would name the collection
  EXPECT_EQ(id_at(answer, "/status/replicasReady"), std::nullopt);
}

TEST_F(JsonReadTest, IntegersWithFractionsOrOutOfRangeCountAsMissing) {
  using namespace json_read;
  for (const char* pointer : {"/status/fraction", "/status/whole_float", "/status/beyond", "/status/huge"}) {
    // whole_float counts as missing too: the stored type decides, not whether the value happens to
    // be integral. huge fits uint_at but not int_at.
    EXPECT_FALSE(int_at(answer, pointer)) << pointer;
  }
  for (const char* pointer : {"/status/fraction", "/status/whole_float", "/status/beyond"}) {
    EXPECT_FALSE(uint_at(answer, pointer)) << pointer;
  }
  // 10^23 is beyond any 64-bit integer, so even the root pointer yields nothing.
  EXPECT_FALSE(int_at(Json::parse("100000000000000000000000"), ""));
}

}  // namespace
}  // namespace tovak
