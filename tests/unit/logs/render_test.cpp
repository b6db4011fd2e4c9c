// Human lines, NDJSON rows, timestamps, the cost meter and byte sizes.
#include "logs/render.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tovak::logs {
namespace {

constexpr Nanos k100405 = 1'709'287'445'000'000'000;  // 2024-03-01T10:04:05Z

// Renders one row into a fresh string with render_row, using plain, local-time options unless told
// otherwise.
std::string human(std::string_view row, RenderOpts opts = {}) {
  std::string line;
  render_row(row, opts, line);
  return line;
}

std::string ndjson(std::string_view row) {
  std::string line;
  json_row(row, line);
  return line;
}

// Floor division puts negative instants in the previous second, so -1 is 23:59:59. Milliseconds
// are cut, not rounded: 123'999'999 ns prints as .123.
TEST(Timestamps, UtcWithFloorDivisionAndTruncatedMilliseconds) {
  EXPECT_EQ(hms(k100405), "10:04:05");
  EXPECT_EQ(hms(-1), "23:59:59");
  EXPECT_EQ(rfc3339(k100405 + 123'999'999), "2024-03-01T10:04:05.123Z");
  EXPECT_EQ(rfc3339(1'999'999'999), "1970-01-01T00:00:01.999Z");
  EXPECT_EQ(rfc3339(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(rfc3339(std::numeric_limits<Nanos>::min()), "1677-09-21T00:12:43.145Z");
  EXPECT_EQ(rfc3339(std::numeric_limits<Nanos>::max()), "2262-04-11T23:47:16.854Z");
}

TEST(RenderRow, FillsColumnsWithFallbacksForMissingOrMistypedMembers) {
  struct Case {
    std::string row;
    std::string line;
  };
  // The column layout is: time and a space, the upper-cased level padded to 6 and a space, a
  // 14-wide "who" column and a space, then the message. Input that isn't an object renders like
  // "{}". createdAt must be an integer, and a non-string level gives INFO. Who is process/instance
  // when instance is an integer, otherwise process, then component, then resourceId, then "-".
  // Unlike parse_level, upper-casing reaches non-ASCII: "größe" becomes "GRÖSSE". Values that are
  // too long overflow their column instead of being cut.
  const Case cases[] = {
      {"{}", "00:00:00 INFO   -              "},
      {"[1,2]", "00:00:00 INFO   -              "},
      {R"({"createdAt":1709287445000000000,"level":"warn","process":"web","instance":2,"message":"slow request"})",
       "10:04:05 WARN   web/2          slow request"},
      {R"({"level":"critical","createdAt":"1709287445000000000"})", "00:00:00 CRITICAL -              "},
      {R"({"level":5,"message":7})", "00:00:00 INFO   -              "},
      {R"({"level":"größe"})", "00:00:00 GRÖSSE -              "},
      {R"({"process":"web","instance":"2"})", "00:00:00 INFO   web            "},
      {R"({"process":"web","instance":-1,"component":"vmm"})", "00:00:00 INFO   web/-1         "},
      {R"({"instance":2,"component":"vmm","resourceId":"pod-1"})", "00:00:00 INFO   vmm            "},
      {R"({"process":3,"resourceId":"pod-1"})", "00:00:00 INFO   pod-1          "},
      {R"({"process":"prozeß"})", "00:00:00 INFO   prozeß         "},
      {R"({"process":"a-very-long-process-name","message":"m"})", "00:00:00 INFO   a-very-long-process-name m"},
      {R"({"message":"tab\there \"quoted\" \u00e9\nnext"})",
       "00:00:00 INFO   -              tab\there \"quoted\" é\nnext"},
  };
  for (const auto& c : cases) EXPECT_EQ(human(c.row), c.line) << c.row;
  // 9 time characters, 7 for "INFO   " and 15 for "-" padded, giving 31.
  EXPECT_EQ(human("{}").size(), 31u);
}

TEST(RenderRow, ColourWrapsThePaddedLevelAndResetsEvenWithoutOne) {
  // The colour start is chosen from the raw level, so "ERROR" gets no start. The reset follows the
  // padded level in every case, even when no colour was started.
  const RenderOpts color{.color = true, .utc = false};
  EXPECT_EQ(human(R"({"level":"error"})", color), "00:00:00 \x1b[31mERROR \x1b[0m -              ");
  EXPECT_EQ(human(R"({"level":"warn"})", color), "00:00:00 \x1b[33mWARN  \x1b[0m -              ");
  EXPECT_EQ(human(R"({"level":"event"})", color), "00:00:00 \x1b[36mEVENT \x1b[0m -              ");
  EXPECT_EQ(human(R"({"level":"ERROR"})", color), "00:00:00 ERROR \x1b[0m -              ");
  EXPECT_EQ(human("{}", color), "00:00:00 INFO  \x1b[0m -              ");
  EXPECT_EQ(human(R"({"level":"error"})"), "00:00:00 ERROR  -              ");
}

// Every field the platform supplies is made terminal safe before the
// renderer adds its own colour, and measured afterwards so the columns hold.
TEST(RenderRow, OutsideFieldsCannotDriveTheTerminal) {
  const RenderOpts color{.color = true, .utc = false};
  EXPECT_EQ(human(R"({"level":"error","process":"w\u001b[8m","message":"a\u001b]52;c;eA==\u0007\rb\u009b2J"})", color),
            "00:00:00 \x1b[31mERROR \x1b[0m w\\x1b[8m" + std::string(7, ' ') + "a\\x1b]52;c;eA==\\x07\\x0db\\u009b2J");
  EXPECT_EQ(human(R"({"level":"\u001b[5m","component":"\u007f"})"), "00:00:00 \\x1b[5M \\x7f" + std::string(11, ' '));
}

TEST(RenderRow, UtcModePrintsTheFullInstant) {
  // UTC mode replaces HH:MM:SS with the full rfc3339 form, which uses the same floor division for
  // negative instants.
  const RenderOpts utc{.color = false, .utc = true};
  EXPECT_EQ(human(R"({"createdAt":1709287445123456789,"message":"m"})", utc),
            "2024-03-01T10:04:05.123Z INFO   -              m");
  EXPECT_EQ(human(R"({"createdAt":-1})", utc), "1969-12-31T23:59:59.999Z INFO   -              ");
}

TEST(JsonRow, EighteenKeysWithSourceValuesKeptAsTheyCame) {
  // Exactly these 18 keys appear, always in sorted order, and each is null when its source member
  // is absent.
  EXPECT_EQ(ndjson("{}"),
            R"({"attributes":null,"component":null,"id":null,"instance":null,"level":null,"message":null,)"
            R"("node":null,"process":null,"resource":null,"severity":null,"source":null,"span_id":null,)"
            R"("stream":null,"time":null,"trace_id":null,"ts":null,"ts_observed":null,"ts_origin":null})");
  // Source members are renamed (createdAt to ts, severityNumber to severity, resourceId to
  // resource) and unknown ones such as "extra" are dropped. Object keys inside attributes are
  // sorted at every depth, and `time` is derived from createdAt.
  EXPECT_EQ(ndjson(R"({"id":"r1","createdAt":1709287445123456789,"tsOrigin":1,"tsObserved":2,"level":"error",)"
                   R"("severityNumber":17,"source":"container","stream":"stderr","process":"web","instance":2,)"
                   R"("resourceId":"pod-1","component":"vmm","nodeId":"n1","message":"boom",)"
                   R"("attributes":{"z":[1,{"b":2,"a":1}],"a":null},"traceId":"t","spanId":"s","extra":true})"),
            R"({"attributes":{"a":null,"z":[1,{"a":1,"b":2}]},"component":"vmm","id":"r1","instance":2,)"
            R"("level":"error","message":"boom","node":"n1","process":"web","resource":"pod-1","severity":17,)"
            R"("source":"container","span_id":"s","stream":"stderr","time":"2024-03-01T10:04:05.123Z",)"
            R"("trace_id":"t","ts":1709287445123456789,"ts_observed":2,"ts_origin":1})");
  // Mistyped members pass through unchanged; only `time` needs an integer.
  const std::string typed = ndjson(R"({"createdAt":"123","severityNumber":"17","instance":1.5,"id":null})");
  EXPECT_NE(typed.find(R"("ts":"123")"), std::string::npos);
  EXPECT_NE(typed.find(R"("time":null)"), std::string::npos);
  EXPECT_NE(typed.find(R"("severity":"17")"), std::string::npos);
  EXPECT_NE(typed.find(R"("instance":1.5)"), std::string::npos);
  EXPECT_NE(typed.find(R"("id":null)"), std::string::npos);
  // A createdAt of 1.0 is a float, not an integer, so no time is derived from it.
  EXPECT_NE(ndjson(R"({"createdAt":1.0})").find(R"("time":null,)"), std::string::npos);
}

TEST(CostLine, NeedsSegmentCountsAndWarnsWhenTruncated) {
  // No line is produced when meta is missing, is an array, or has zero counts.
  Page page;
  EXPECT_EQ(cost_line(page, 5), std::nullopt);
  page.meta = Json::array();
  EXPECT_EQ(cost_line(page, 5), std::nullopt);
  page.meta = Json{{"segmentsFetched", 0}, {"segmentsListed", 0}, {"bytesScanned", 99}};
  EXPECT_EQ(cost_line(page, 5), std::nullopt);
  page.meta = Json{{"segmentsFetched", 3}, {"segmentsListed", 10}, {"bytesScanned", 2048}};
  EXPECT_EQ(cost_line(page, 5), "5 rows · scanned 3/10 segments (2.0 KB)");
  page.next_cursor = "c";
  // The truncation warning appears when next_cursor is set or when meta.partial is true.
  EXPECT_EQ(cost_line(page, 5), "5 rows · scanned 3/10 segments (2.0 KB) · ⚠ truncated — pass --cursor to continue");
  page.next_cursor.reset();
  // A string count shows as 0 and a negative byte count as 0 B, rather than being rejected.
  page.meta = Json{{"segmentsFetched", "3"}, {"segmentsListed", 10}, {"bytesScanned", -1}, {"partial", true}};
  EXPECT_EQ(cost_line(page, 0), "0 rows · scanned 0/10 segments (0 B) · ⚠ truncated — pass --cursor to continue");
}

TEST(HumanBytes, OneDecimalFromKilobytesOnAndNoUnitAboveMegabytes) {
  // Sizes below 1'024 are whole bytes, and below 1'048'576 they are KB with one decimal, so
  // 1'048'575 rounds to 1024.0 KB. Nothing goes above MB: 5 GiB prints as 5120.0 MB.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {1'023, "1023 B"},
      {1'024, "1.0 KB"},
      {1'536, "1.5 KB"},
      {1'048'575, "1024.0 KB"},
      {1'048'576, "1.0 MB"},
      {5ULL << 30, "5120.0 MB"},
      {std::numeric_limits<std::uint64_t>::max(), "17592186044416.0 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(human_bytes(bytes), text) << bytes;
}

}  // namespace
}  // namespace tovak::logs
