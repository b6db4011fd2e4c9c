// Health-check intervals and timeouts from app.toml: "30", "30s", "5m", "2h".
#include <string>

#include "app/spec.hpp"
#include "fuzz_support.hpp"

using tovak::app::parse_duration_secs;
using tovak::fuzz::expect;

// The check on padding runs before the early return, so text that parse_duration_secs refuses must
// be refused with the padding too, not only accepted text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(tovak::fuzz::as_text(data, size));
  const auto secs = parse_duration_secs(text);
  expect(parse_duration_secs(" " + text + "\t") == secs, "white space around does not matter");
  if (!secs) return 0;
  // Accepted text must read back from its plain decimal seconds, with or without the unit: "5m"
  // gives 300, so both "300" and "300s" must give 300 again.
  expect(parse_duration_secs(std::to_string(*secs)) == secs, "the seconds read back as a bare number");
  expect(parse_duration_secs(std::to_string(*secs) + "s") == secs, "the seconds read back with the s unit");
  return 0;
}
