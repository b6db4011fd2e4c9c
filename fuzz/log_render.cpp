// Rendering whatever JSON the platform sends: log rows as human lines and as
// NDJSON, and the analytic answers as a histogram and as a table. Rendering
// never fails, never prints broken UTF-8 and never lets the platform's text
// drive the terminal.
#include <string>

#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "logs/analytics.hpp"
#include "logs/render.hpp"

using namespace tovak::logs;
using tovak::fuzz::expect;

namespace {

constexpr std::size_t kNdjsonKeyCount = 18;

void expect_row_renders(const tovak::Json& row_value) {
  const std::string row = tovak::compact_json(row_value);
  for (const bool color : {false, true}) {
    for (const bool utc : {false, true}) {
      std::string line;
      render_row(row, RenderOpts{color, utc}, line);
      expect(tovak::is_valid_utf8(line), "a human row line is UTF-8");
      if (!color) expect(!tovak::fuzz::has_terminal_control(line), "a human row line drives no terminal");
    }
  }
  std::string ndjson;
  json_row(row, ndjson);
  const tovak::JsonParse reparsed = tovak::parse_json(ndjson);
  expect(reparsed.value && reparsed.value->is_object() && reparsed.value->size() == kNdjsonKeyCount,
         "an NDJSON row is an object of all its keys");
  expect(tovak::is_valid_utf8(ndjson), "an NDJSON row is UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tovak::JsonParse parsed = tovak::parse_json(tovak::fuzz::as_text(data, size));
  if (!parsed.value) return 0;
  const tovak::Json& answer = *parsed.value;

  expect_row_renders(answer);
  if (answer.is_array()) {
    for (const tovak::Json& row : answer) expect_row_renders(row);
  }

  for (const std::string& analytic : {render_stats(answer), render_table(answer)}) {
    expect(tovak::is_valid_utf8(analytic), "an analytic rendering is UTF-8");
    expect(!tovak::fuzz::has_terminal_control(analytic), "an analytic rendering drives no terminal");
  }
  if (const auto cost = analytic_cost_line(answer)) expect(tovak::is_valid_utf8(*cost), "the cost line is UTF-8");
  return 0;
}
