// `logs stats` and `logs sql`: the request body and the renderings.
#include "logs/analytics.hpp"

#include <gtest/gtest.h>

namespace tovak::logs {
namespace {

// Dereferences the parse result unchecked, so every text passed here must be valid JSON.
Json parsed(std::string_view text) { return *parse_json(text).value; }

std::string spaces(std::size_t count) { return std::string(count, ' '); }

// Repeats multi-byte pieces such as ─, which std::string(count, ch) cannot do since it repeats a
// single byte.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// Only scope, since, until and the SQL text reach the body, the SQL verbatim with its spaces;
// level, q, node_id, cursor and limit are dropped, and compact_json prints keys sorted.
TEST(SqlBody, CarriesScopeAndWindowButNoOtherFilter) {
  Filters filters;
  filters.since_ns = 10;
  filters.level = "error";
  filters.q = "x";
  filters.node_id = "n";
  filters.cursor = "c";
  filters.limit = 7;
  EXPECT_EQ(compact_json(sql_body(scope::App{"acme", "web"}, filters, "SELECT 1")),
            R"({"app":"web","scopeId":"acme","since":10,"sql":"SELECT 1"})");
  EXPECT_EQ(compact_json(sql_body(scope::Project{"acme"}, filters, "WITH a AS (SELECT 1) SELECT * FROM a")),
            R"({"scopeId":"acme","since":10,"sql":"WITH a AS (SELECT 1) SELECT * FROM a"})");
  filters.until_ns = -3;
  EXPECT_EQ(compact_json(sql_body(scope::Resource{"acme", "pod-1"}, filters, " select 2 ")),
            R"({"resource":"pod-1","scopeId":"acme","since":10,"sql":" select 2 ","until":-3})");
  // Platform scope is named by a scope member and carries no scopeId.
  EXPECT_EQ(compact_json(sql_body(scope::Platform{}, filters, "SELECT 3")),
            R"({"scope":"platform","since":10,"sql":"SELECT 3","until":-3})");
}

TEST(RenderStats, DrawsTheBarWindowTotalAndFacets) {
  const Json answer = parsed(R"({"buckets":[{"total":0},{"total":5},{"total":10},{"total":2}],
      "since":1709283600000000000,"until":1709287200000000000,"total":17,
      "facets":{"level":{"error":2,"info":15}}})");
  // Heights scale to the peak of 10: 0 is blank, 2 is ▂, 5 is ▅ and 10 a full block; the
  // nanosecond bounds print as UTC with milliseconds, and facet values go largest first.
  EXPECT_EQ(render_stats(answer),
            " ▅█▂\n2024-03-01T09:00:00.000Z  →  2024-03-01T10:00:00.000Z   (peak 10/bucket)\n17 rows\n"
            "  level      info 15 · error 2\n");
}

TEST(RenderStats, OddBucketsAreBlankAndWithoutAPeakOnlyTotalsRemain) {
  const Json odd = parsed(R"({"buckets":[{"total":7},{"total":"7"},3,{},{"total":-1},{"total":1}],"total":"8"})");
  // Only object buckets with a non-negative integer total draw, so the string, the bare 3, the
  // empty object and -1 are blanks and 1 against a peak of 7 is ▂; a string total counts as 0
  // rows.
  EXPECT_EQ(render_stats(odd), "█    ▂\n  →     (peak 7/bucket)\n0 rows\n");

  const Json flat = parsed(R"({"buckets":[{"total":0},{"total":0}],"total":4,"facets":{"stream":{"stdout":4}}})");
  // With every bucket at 0 there is no peak, so the bar and window lines are left out.
  EXPECT_EQ(render_stats(flat), "4 rows\n  stream     stdout 4\n");
  EXPECT_EQ(render_stats(Json(nullptr)), "0 rows\n");
  EXPECT_EQ(render_stats(parsed("[1,2]")), "0 rows\n");
}

TEST(RenderStats, FacetsKeepTheSixLargestWithTiesInKeyOrder) {
  const Json answer = parsed(R"({"facets":{
      "z_source":{"h":0,"g":3,"f":1,"e":9,"d":2,"c":5,"b":5,"a":1},
      "empty":{},
      "not_an_object":[1],
      "a_facet_with_a_long_name":{"x":"many"}}})");
  // Names pad to ten characters plus a space; e 9 leads, b and c tie at 5 in key order, a beats f
  // for sixth place and h 0 is cut; a non-integer count prints 0 and the non-object facet is
  // skipped.
  EXPECT_EQ(render_stats(answer),
            "0 rows\n"
            "  a_facet_with_a_long_name x 0\n"
            "  empty      \n"
            "  z_source   e 9 · b 5 · c 5 · g 3 · d 2 · a 1\n");
}

TEST(RenderTable, PadsEveryCellCutsAtSixtyAndMarksMissingValues) {
  const std::string long_text(70, 'x');
  const Json answer = parsed(R"({"columns":["route","n",5,"obj"],"rows":[
      {"route":"/a","n":12,"obj":{"b":1,"a":2}},
      {"route":null,"n":1.5},
      "not an object",
      {"route":")" + long_text +
                             R"(","n":true,"obj":[1,"é"]}]})");
  const std::string rule = "─";
  // Widths: route is capped at 60 though the long cell has 70, n is 4 for true, obj is 13 for the
  // sorted object, and é counts as one character; the numeric column name 5 is skipped and null,
  // absent or non-object cells show —.
  const std::string expected = "route" + spaces(55) + "  n     obj" + spaces(10) + "\n" + repeated(rule, 60) + "  " +
                               repeated(rule, 4) + "  " + repeated(rule, 13) + "\n" + "/a" + spaces(58) +
                               "  12    {\"a\":2,\"b\":1}\n" + "—" + spaces(59) + "  1.5   —" + spaces(12) + "\n" +
                               "—" + spaces(59) + "  —     —" + spaces(12) + "\n" + std::string(60, 'x') +
                               "  true  [1,\"é\"]" + spaces(6) + "\n";
  EXPECT_EQ(render_table(answer), expected);
}

// Names, values and cells come from the platform: shown escaped, and the
// columns measured on what is shown.
TEST(Analytics, OutsideTextIsEscapedBeforeItIsMeasured) {
  // The escaped header is eight characters wide, so the rule has eight ─ and the four-character
  // cell \x07 pads with four spaces.
  EXPECT_EQ(render_table(parsed(R"({"columns":["a\u001b[2J"],"rows":[{"a\u001b[2J":"\u0007"},{"a\u001b[2J":"x"}]})")),
            "a\\x1b[2J\n" + repeated("─", 8) + "\n\\x07" + spaces(4) + "\nx" + spaces(7) + "\n");
  EXPECT_EQ(render_stats(parsed(R"({"total":2,"facets":{"\u001b]52;c;eA==\u0007":{"\r\u009b":2}}})")),
            "2 rows\n  \\x1b]52;c;eA==\\x07 \\x0d\\u009b 2\n");
}

TEST(RenderTable, WithoutColumnsEveryLineIsEmpty) {
  // A header line and a rule line are always written, then one line per row: two rows give four
  // newlines, no answer gives two.
  EXPECT_EQ(render_table(parsed(R"({"rows":[{"a":1},{"b":2}]})")), "\n\n\n\n");
  EXPECT_EQ(render_table(Json(nullptr)), "\n\n");
}

TEST(AnalyticCostLine, NeedsAMetaMemberAndPrintsEvenAnEmptyMeter) {
  EXPECT_EQ(analytic_cost_line(parsed(R"({"total":3})")), std::nullopt);
  EXPECT_EQ(analytic_cost_line(parsed("[1]")), std::nullopt);
  EXPECT_EQ(analytic_cost_line(parsed(R"({"meta":{}})")), "scanned 0/0 segments (0 B)");
  EXPECT_EQ(analytic_cost_line(parsed(R"({"meta":"odd"})")), "scanned 0/0 segments (0 B)");
  // 1536 bytes print as 1.5 KB, a unit of 1024; a meta that is no object still prints, every
  // figure as 0.
  EXPECT_EQ(analytic_cost_line(parsed(R"({"meta":{"segmentsFetched":2,"segmentsListed":9,"bytesScanned":1536}})")),
            "scanned 2/9 segments (1.5 KB)");
  EXPECT_EQ(analytic_cost_line(parsed(R"({"meta":{"segmentsFetched":2,"segmentsListed":9,"partial":true}})")),
            "scanned 2/9 segments (0 B) · ⚠ the scan budget bit — this answer covers only part of the window");
}

}  // namespace
}  // namespace tovak::logs
