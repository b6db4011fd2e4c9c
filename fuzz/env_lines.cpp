// `secrets import`: KEY=VALUE lines of a .env file the user points at.
#include <string>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "resources/secrets.hpp"

using tovak::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tovak::fuzz::as_text(data, size);
  const auto pairs = tovak::resources::parse_env_lines(text);

  std::size_t lines_with_equals = 0;
  // Lines are counted with the same take_line split that the checks rely on, so a last line
  // without a newline counts too; an input of "A=1\nB" allows at most one pair.
  for (std::string_view rest = text; !rest.empty();) {
    if (tovak::fuzz::take_line(rest).find('=') != std::string_view::npos) ++lines_with_equals;
  }
  expect(pairs.size() <= lines_with_equals, "at most one pair per line with '='");

  for (const auto& [key, value] : pairs) {
    expect(key.find_first_of("=\n") == std::string::npos, "a key holds no '=' or line break");
    expect(value.find('\n') == std::string::npos, "a value holds no line break");
    // Whatever white space the line had around the key, a kept key never starts or ends with any.
    expect(tovak::trim(key) == key, "keys are trimmed");
    // No kept value starts or ends with a double quote, whatever quoting the line used.
    expect(value.empty() || (value.front() != '"' && value.back() != '"'), "values lose surrounding quotes");
  }
  return 0;
}
