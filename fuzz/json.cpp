// parse_json and compact_json on outside text, and JSON pointer reads. The
// first input line is a pointer, the rest the document; the whole input is
// also tried as a document.
#include <string>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "fuzz_support.hpp"

using tovak::Json;
using tovak::fuzz::expect;
namespace json_read = tovak::json_read;

namespace {

// For accepted text, the value printed compactly and printed pretty must both parse back to an
// equal value, and compact printing must be a fixed point: the reparsed value prints to the same
// bytes.
void expect_round_trip(std::string_view text) {
  const tovak::JsonParse parsed = tovak::parse_json(text);
  // Exactly one outcome per parse: a value with an empty error, or no value with a non-empty
  // reason.
  expect(parsed.value.has_value() == parsed.error.empty(), "a parse gives a value or a reason, not both");
  if (!parsed.value) return;
  const std::string compact = tovak::compact_json(*parsed.value);
  const tovak::JsonParse reparsed = tovak::parse_json(compact);
  expect(reparsed.value && *reparsed.value == *parsed.value, "compact_json re-parses to the same value");
  expect(tovak::compact_json(*reparsed.value) == compact, "compact_json is stable");
  const tovak::JsonParse pretty = tovak::parse_json(tovak::pretty_json(*parsed.value));
  expect(pretty.value && *pretty.value == *parsed.value, "pretty_json re-parses to the same value");
}

// The typed reads agree with the value the pointer finds.
void expect_reads_agree(const Json& root, std::string_view pointer) {
  // find gives the node at the pointer, or null when the pointer names nothing; each typed read is
  // checked against that node's type.
  const Json* found = json_read::find(root, pointer);
  const auto text = json_read::string_at(root, pointer);
  expect(text.has_value() == (found && found->is_string()), "string_at reads exactly strings");
  // int_at and uint_at are checked one way only: a number they return must equal the one found,
  // but a number they decline to read is not checked.
  if (const auto number = json_read::int_at(root, pointer)) {
    expect(found && found->is_number() && *found == *number, "int_at reads the number found");
  }
  if (const auto number = json_read::uint_at(root, pointer)) {
    expect(found && found->is_number() && *found == *number, "uint_at reads the number found");
  }
  expect(json_read::bool_at(root, pointer).has_value() == (found && found->is_boolean()), "bool_at reads booleans");
  // array_at and object_at give a value of their type even when the pointer finds nothing or finds
  // another type.
  expect(json_read::array_at(root, pointer).is_array(), "array_at gives an array");
  expect(json_read::object_at(root, pointer).is_object(), "object_at gives an object");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // text is a view that take_line shortens below, so the whole input is tried as a document first.
  std::string_view text = tovak::fuzz::as_text(data, size);
  expect_round_trip(text);

  // For "/a/0\n{\"a\":[1]}" the pointer is "/a/0" and the document is {"a":[1]}; an input without
  // a newline leaves an empty document.
  const std::string_view pointer = tovak::fuzz::take_line(text);
  const tovak::JsonParse document = tovak::parse_json(text);
  // The pointer reads only run when the text after the first line is itself valid JSON.
  if (document.value) expect_reads_agree(*document.value, pointer);
  return 0;
}
