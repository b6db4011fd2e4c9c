/*
 * Builds the request body for analytic log queries and turns the platform's answers into terminal
 * text. render_stats scales each histogram bucket against the largest one to pick a block
 * character, then adds the window, the row total and one line per facet. render_table makes every
 * header and cell terminal safe, measures them, and lays them out under a shared width per column.
 * Missing or mistyped members of an answer fall back to defaults or dashes rather than failing.
 */
#include "logs/analytics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "logs/render.hpp"
#include "logs/unicode.hpp"

namespace tovak::logs {

namespace {

// U+2581 "▁" … U+2588 "█", lowest first.
constexpr std::string_view kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
constexpr std::size_t kTopFacetValues = 6;
constexpr std::size_t kFacetNameWidth = 10;
constexpr std::size_t kMaxColumnWidth = 60;
constexpr std::string_view kNoValue = "—";

// A bucket that is not an object, or has no unsigned total, yields nullopt; callers count it as
// zero.
std::optional<std::uint64_t> bucket_total(const Json& bucket) {
  if (!bucket.is_object()) return std::nullopt;
  return json_read::uint_at(bucket, "/total");
}

// Empty text when the instant is missing, so the window line still prints with a blank side.
std::string window_stamp(const Json& answer, std::string_view pointer) {
  const auto instant = json_read::int_at(answer, pointer);
  return instant ? rfc3339(*instant) : "";
}

// Names, values and cells come from the platform; they are made terminal safe
// before they are measured, so the columns still line up.
std::string facet_line(const std::string& name, const Json& values) {
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  for (const auto& [value, count] : values.items()) {
    counts.emplace_back(terminal_safe(value), json_read::uint_at(count, "", 0));
  }
  // The stable sort keeps the platform's order among values with equal counts before the list is
  // cut to the top six.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (counts.size() > kTopFacetValues) counts.resize(kTopFacetValues);
  std::string line = "  ";
  append_padded(line, terminal_safe(name), kFacetNameWidth);
  line += ' ';
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) line += " · ";
    line += counts[i].first + " " + std::to_string(counts[i].second);
  }
  return line + "\n";
}

std::string cell(const Json& row, const std::string& column) {
  // A row that is not an object, a missing column and a JSON null all show as a dash.
  if (!row.is_object()) return std::string(kNoValue);
  const auto member = row.find(column);
  if (member == row.end() || member->is_null()) return std::string(kNoValue);
  // Strings print unquoted; numbers, booleans and nested values print as compact JSON.
  return terminal_safe(member->is_string() ? member->get<std::string>() : compact_json(*member));
}

std::string table_line(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += "  ";
    line += fit(cells[i], widths[i]);
  }
  return line + "\n";
}

}  // namespace

Json sql_body(const Scope& scope, const Filters& filters, std::string_view statement) {
  Json body{{"sql", statement}};
  std::visit(Overloaded{
                 [&](const scope::Resource& resource) {
                   body["scopeId"] = resource.project;
                   body["resource"] = resource.id;
                 },
                 [&](const scope::App& app) {
                   body["scopeId"] = app.project;
                   body["app"] = app.app;
                 },
                 [&](const scope::Project& project) { body["scopeId"] = project.project; },
                 [&](const scope::Platform&) { body["scope"] = "platform"; },
             },
             scope);
  // Only the window travels as filters; other Filters members are not sent.
  if (filters.since_ns) body["since"] = *filters.since_ns;
  if (filters.until_ns) body["until"] = *filters.until_ns;
  return body;
}

std::string render_stats(const Json& answer) {
  const Json& buckets = json_read::array_at(answer, "/buckets");
  std::uint64_t peak = 0;
  // The peak is the largest bucket total; when every bucket is zero or missing, the bar and window
  // line are skipped entirely.
  for (const Json& bucket : buckets) peak = std::max(peak, bucket_total(bucket).value_or(0));

  std::string text;
  if (peak > 0) {
    for (const Json& bucket : buckets) {
      const std::uint64_t total = bucket_total(bucket).value_or(0);
      // An empty bucket is a space, so a bucket that counts anything always shows at least the
      // lowest block.
      if (total == 0) {
        text += ' ';
        continue;
      }
      // For example, total 3 against peak 10 gives round(0.3 × 7) = 2, the block "▃". A total of 1
      // against peak 100 rounds to 0, "▁". The peak itself gives 7, "█".
      const double scaled = std::round(static_cast<double>(total) / static_cast<double>(peak) * 7.0);
      // Because every total is at most the peak, the clamp only keeps the index inside the eight
      // blocks.
      text += kBlocks[std::min<std::size_t>(static_cast<std::size_t>(scaled), 7)];
    }
    text += '\n';
    text += window_stamp(answer, "/since") + "  →  " + window_stamp(answer, "/until") + "   (peak " +
            std::to_string(peak) + "/bucket)\n";
  }
  text += std::to_string(json_read::uint_at(answer, "/total", 0)) + " rows\n";
  for (const auto& [name, values] : json_read::object_at(answer, "/facets").items()) {
    if (values.is_object()) text += facet_line(name, values);
  }
  return text;
}

std::string render_table(const Json& answer) {
  std::vector<std::string> columns;
  // Non-string column names are dropped, and so are their values, since cells are looked up by
  // name.
  for (const Json& column : json_read::array_at(answer, "/columns")) {
    if (column.is_string()) columns.push_back(column.get<std::string>());
  }
  std::vector<std::vector<std::string>> rows;
  for (const Json& row : json_read::array_at(answer, "/rows")) {
    std::vector<std::string> cells;
    cells.reserve(columns.size());
    for (const std::string& column : columns) cells.push_back(cell(row, column));
    rows.push_back(std::move(cells));
  }
  std::vector<std::string> headers;
  for (const std::string& column : columns) headers.push_back(terminal_safe(column));

  std::vector<std::size_t> widths;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    std::size_t width = char_count(headers[i]);
    // Widths count characters of the safe text, not bytes, so multi-byte cells align. Each is
    // capped at kMaxColumnWidth before fit sizes the cell.
    for (const auto& cells : rows) width = std::max(width, char_count(cells[i]));
    widths.push_back(std::min(width, kMaxColumnWidth));
  }

  std::string text = table_line(headers, widths);
  std::vector<std::string> rule;
  for (const std::size_t width : widths) {
    std::string segment;
    // The rule is as wide as its column, in box-drawing characters.
    for (std::size_t i = 0; i < width; ++i) segment += "─";
    rule.push_back(std::move(segment));
  }
  text += table_line(rule, widths);
  for (const auto& cells : rows) text += table_line(cells, widths);
  return text;
}

std::optional<std::string> analytic_cost_line(const Json& answer) {
  // Without a meta member there is no cost line at all, rather than a line of zeros.
  if (!answer.is_object() || !answer.contains("meta")) return std::nullopt;
  const std::uint64_t fetched = json_read::uint_at(answer, "/meta/segmentsFetched", 0);
  const std::uint64_t listed = json_read::uint_at(answer, "/meta/segmentsListed", 0);
  const std::uint64_t bytes = json_read::uint_at(answer, "/meta/bytesScanned", 0);
  std::string line =
      "scanned " + std::to_string(fetched) + "/" + std::to_string(listed) + " segments (" + human_bytes(bytes) + ")";
  if (json_read::bool_at(answer, "/meta/partial", false)) {
    line += " · ⚠ the scan budget bit — this answer covers only part of the window";
  }
  return line;
}

}  // namespace tovak::logs
