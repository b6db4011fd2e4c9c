// Making outside text safe for a terminal: whatever the bytes, the result is
// UTF-8 with no control a terminal acts on (only TAB and LF stay), escaping
// it again changes nothing, and escaping the tail of a line in place leaves
// the line's head as it was.
#include <string>

#include "core/text.hpp"
#include "fuzz_support.hpp"

using tovak::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = tovak::fuzz::as_text(data, size);
  const std::string safe = tovak::terminal_safe(input);
  expect(tovak::is_valid_utf8(safe), "terminal-safe text is UTF-8");
  expect(!tovak::fuzz::has_terminal_control(safe), "terminal-safe text has no control a terminal acts on");
  expect(tovak::terminal_safe(safe) == safe, "escaping twice changes nothing");

  // The first line plays the renderer's own part of a line (colour codes
  // included), the rest the outside field appended after it.
  const std::string_view head = tovak::fuzz::take_line(input);
  std::string line(head);
  line += input;
  tovak::make_terminal_safe_from(line, head.size());
  expect(line.compare(0, head.size(), head) == 0, "the head of the line is kept byte for byte");
  expect(line.substr(head.size()) == tovak::terminal_safe(input), "the tail is escaped like the whole text");
  return 0;
}
